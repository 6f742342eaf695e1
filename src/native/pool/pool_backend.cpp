#include "pool/pool_backend.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <utility>

#include "config/config.h"
#include "core/interpreter.h"
#include "core/open_mode.h"
#include "core/pool_transfer.h"
#include "core/python_globals.h"
#include "core/stream_waiter.h"
#include "workers/thread_pool.h"

namespace nb = nanobind;

namespace quillmoss {
namespace {

OpenMode parse_mode_for_path(std::string_view mode) {
    try {
        return parse_open_mode(mode);
    } catch (const std::invalid_argument &error) {
        throw nb::value_error(error.what());
    }
}

}  // namespace

PoolBackend::PoolBackend(const std::string &path, std::string_view mode) {
    OpenMode parsed = parse_mode_for_path(mode);
    int fd;
    int open_errno;
    {
        ReleasedInterpreter released;
        fd = ::open(path.c_str(), parsed.open_flags, kNewFilePermissions);
        open_errno = errno;
    }
    if (fd == -1) raise_os_error(open_errno, "Failed to open file", path.c_str());
    install_descriptor(opened_file(fd, path), parsed.append);
}

PoolBackend::PoolBackend(DescriptorShare opened, std::string_view mode) {
    install_descriptor(std::move(opened), parse_fd_mode(mode));
}

PoolBackend::PoolBackend(int fd, std::string_view mode, bool owns_fd) {
    bool append = parse_fd_mode(mode);
    install_descriptor(fd, owns_fd, append);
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
