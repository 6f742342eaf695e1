#include "pool/pool_backend.h"

#include <unistd.h>

#include <utility>

#include "config/config.h"
#include "core/pool_transfer.h"
#include "core/stream_waiter.h"
#include "workers/thread_pool.h"

namespace quillmoss {

PoolBackend::PoolBackend(const std::string &path, std::string_view mode) { open_path(path, mode); }

PoolBackend::PoolBackend(DescriptorShare opened, std::string_view mode) {
    adopt_opened(std::move(opened), mode);
}

PoolBackend::PoolBackend(int fd, std::string_view mode, bool owns_fd) {
    adopt_descriptor(fd, mode, owns_fd);
}

void PoolBackend::attach_services() { GlobalThreadPool::instance().ensure_started(worker_count_); }

bool PoolBackend::workers_busy() const noexcept { return GlobalThreadPool::instance().saturated(); }

void PoolBackend::submit_transfer(OpContext *ctx, Transfer kind) {
    // A cleanup() on another thread may have stopped the pool since this file
    // bound: the fast path is one atomic load.
    GlobalThreadPool::instance().ensure_started(worker_count_);
    // A stream read may wait for as long as the other end is quiet: it
    // waits without a worker, which takes it only once it is readable.
    bool ready = std::exchange(ctx->stream_ready, false);
    if (kind == Transfer::Read && stream_ && !ready &&
        StreamWaiter::instance().watch(ctx, StreamWaiter::Wait::ReadHere)) {
        return;
    }
    submit_pool_transfer(this, ctx, kind);
}

}  // namespace quillmoss
