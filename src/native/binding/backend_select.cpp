#include "binding/backend_select.h"

#include <liburing.h>

#include <mutex>
#include <stdexcept>

#include "core/buffer_pool.h"
#include "core/interpreter.h"
#include "pool/pool_backend.h"
#include "uring/uring_backend.h"

namespace nb = nanobind;

namespace quillmoss {
namespace {

// Builds the io_uring backend when the kernel allows it; any failure of that
// construction falls back to the worker-pool backend, whose error (if it
// fails too) is the one the caller sees.
template <typename... Args>
IOBackendBase *construct_backend(Args &&...args) {
    if (io_uring_available()) {
        try {
            return new UringBackend(Args(args)...);
        } catch (const std::exception &) {
            PyErr_Clear();
        }
    }
    return new PoolBackend(std::forward<Args>(args)...);
}

}  // namespace

bool probe_io_uring() noexcept {
    struct io_uring ring;
    if (io_uring_queue_init(8, &ring, 0) != 0) return false;
    io_uring_queue_exit(&ring);
    return true;
}

bool io_uring_available() noexcept {
    static const bool available = probe_io_uring();
    return available;
}

AsyncFileCore::AsyncFileCore(const std::string &path, const std::string &mode)
    : backend_(construct_backend(path, std::string_view(mode))) {}

AsyncFileCore::AsyncFileCore(int fd, const std::string &mode, bool owns_fd)
    : backend_(construct_backend(fd, std::string_view(mode), owns_fd)) {}

AsyncFileCore::AsyncFileCore(DescriptorShare opened, const std::string &mode)
    : backend_(construct_backend(std::move(opened), std::string_view(mode))) {}

AsyncFileCore::~AsyncFileCore() {
    // A daemon thread dropping a file while the interpreter exits leaves it
    // as it is: closing would run library code the exit hook has shut out.
    if (exiting_elsewhere()) return;
    if (backend_ != nullptr) backend_->release_owner();
}

nb::dict get_backend_info() {
    bool available = io_uring_available();
    nb::dict info;
    info["platform"] = "linux";
    info["backend"] = available ? "io_uring" : "thread_pool";
    info["is_truly_async"] = available;
    info["description"] = available ? "io_uring - native async I/O (Linux 5.1+)"
                                    : "Thread pool - fallback mode (io_uring not available)";
    return info;
}

void set_worker_count(uint32_t count) {
    if (count > 128) throw std::runtime_error("worker count must be 0 (auto) or 1-128");
}

void set_handle_pool_limits(uint64_t, uint64_t) {}

nb::tuple get_handle_pool_limits() { return nb::make_tuple(64, 2048); }

void drain_handle_pool() {}

void drain_buffer_pool() { BufferPool::drain(); }

}  // namespace quillmoss
