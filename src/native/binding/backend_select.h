// Which backend serves a file, what the module reports about it, and the
// pool controls.
//
// AsyncFileCore owns its file's backend from construction until it is
// destroyed (the backend may outlive it only while its own operations are
// still completing; see IOBackendBase).
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <string>

#include "core/backend_base.h"

namespace quillmoss {

class AsyncFileCore {
public:
    AsyncFileCore(const std::string &path, const std::string &mode);
    AsyncFileCore(int fd, const std::string &mode, bool owns_fd);
    AsyncFileCore(DescriptorShare opened, const std::string &mode);
    ~AsyncFileCore();
    AsyncFileCore(const AsyncFileCore &) = delete;
    AsyncFileCore &operator=(const AsyncFileCore &) = delete;

    IOBackendBase &backend() noexcept { return *backend_; }

private:
    IOBackendBase *backend_ = nullptr;
};

// Sets up and tears down a small ring: true when the kernel allows io_uring.
bool probe_io_uring() noexcept;
// The probe's answer, computed once per process.
bool io_uring_available() noexcept;

nanobind::dict get_backend_info();
void set_worker_count(uint32_t count);
void set_handle_pool_limits(uint64_t max_per_key, uint64_t max_total);
nanobind::tuple get_handle_pool_limits();
void drain_handle_pool();
void drain_buffer_pool();

}  // namespace quillmoss
