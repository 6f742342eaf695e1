// The worker-pool backend: every transfer is one blocking pread or pwrite on
// the process-wide worker pool; everything else finishes on the calling
// thread.
//
// Owns: its descriptor (when opened by path or adopted with ownership) and the
// number of workers it asks the pool for at binding.
// Threads: operations run on Python threads holding the interpreter; the I/O
// tasks run on pool workers without it, on the descriptor number taken at
// submission. Each task's operation holds a share of the descriptor, so the
// number stays this file's until the last task has ended and a late task
// never touches a file that reused it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/file_backend.h"

namespace quillmoss {

class PoolBackend final : public FileBackend {
public:
    // Opens `path`; throws nanobind::value_error for a bad mode and the
    // errno-mapped OSError (as nanobind::python_error) when the open fails.
    PoolBackend(const std::string &path, std::string_view mode);
    // Adopts `fd`; throws std::invalid_argument for a bad mode, leaving the
    // descriptor open.
    PoolBackend(int fd, std::string_view mode, bool owns_fd);
    // Takes over a descriptor open_async opened.
    PoolBackend(DescriptorShare opened, std::string_view mode);

protected:
    void attach_services() override;
    void submit_transfer(OpContext *ctx, Transfer kind) override;
    // Every task goes to the pool: behind a busy pool it waits for a worker,
    // and cancelling its future then keeps it from running.
    bool waits_for_a_worker(const OpContext *) const noexcept override { return true; }
    bool workers_busy() const noexcept override;
};

}  // namespace quillmoss
