/*
 * Implements the worker-pool backend. A file is opened on the calling thread with the interpreter
 * released. Each read or write is packed into an IoTask and run as one blocking call on a
 * GlobalThreadPool worker, which reports the byte count or errno back to the backend. fsync is the
 * exception: it runs inline.
 */
#include "quillmoss/thread_backend/thread_backend.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "quillmoss/bridge/python_globals.h"
#include "quillmoss/config/config.h"
#include "quillmoss/pool/thread_pool.h"
#include "quillmoss/thread_backend/open_mode.h"

namespace nb = nanobind;

namespace quillmoss {
namespace {

// One blocking transfer, run on a pool worker. The backend is pinned by the
// operation until the completion routine has run.
struct IoTask {
    ThreadIOBackend *backend;
    OpContext *context;
    int fd;  // still ours: the number is not released while this task is counted in flight
    int64_t offset;
    uint64_t count;
    Transfer kind;
    bool stream;

    // Streams use read and write at the descriptor's position. Other files use pread and pwrite at
    // offset, so tasks in flight together do not move a shared position.
    ssize_t transfer(int fd) const {
        void *data = context->data();
        if (stream) {
            return kind == Transfer::Read ? ::read(fd, data, count) : ::write(fd, data, count);
        }
        return kind == Transfer::Read ? ::pread(fd, data, count, offset)
                                      : ::pwrite(fd, data, count, offset);
    }

    void operator()() const {
        // errno is read right after the call, before delivery can change it.
        ssize_t done = transfer(fd);
        if (done >= 0) {
            backend->deliver_result(context, done);
        } else {
            backend->deliver_error(context, errno);
        }
    }
};

// A parse failure is turned into a Python ValueError.
OpenMode parse_mode_for_path(std::string_view mode) {
    try {
        return parse_open_mode(mode);
    } catch (const std::invalid_argument &error) {
        throw nb::value_error(error.what());
    }
}

}  // namespace

ThreadIOBackend::ThreadIOBackend(const std::string &path, std::string_view mode)
    : worker_count_(effective_worker_count()) {
    // The mode is parsed before the open, so a bad mode raises without creating or truncating any
    // file.
    OpenMode parsed = parse_mode_for_path(mode);
    int fd;
    int open_errno;
    {
        nb::gil_scoped_release released;
        fd = ::open(path.c_str(), parsed.open_flags, kNewFilePermissions);
        // errno is saved while the interpreter is still released, since taking the interpreter
        // back may overwrite it.
        open_errno = errno;
    }
    if (fd == -1) raise_os_error(open_errno, "Failed to open file", path.c_str());
    install_descriptor(fd, true, parsed.append);
}

ThreadIOBackend::ThreadIOBackend(int fd, std::string_view mode, bool owns_fd)
    : worker_count_(effective_worker_count()) {
    bool append = parse_fd_mode(mode);
    install_descriptor(fd, owns_fd, append);
}

LoopCache &ThreadIOBackend::loop_cache() {
    static LoopCache *cache = new LoopCache();  // never destroyed: holds Python refs
    return *cache;
}

void ThreadIOBackend::attach_services() {
    // This uses the worker count read when this backend was built; the pool ignores it if it is
    // already running.
    GlobalThreadPool::instance().ensure_started(worker_count_);
}

void ThreadIOBackend::submit_transfer(OpContext *ctx, Transfer kind, int fd, uint64_t offset,
                                      uint64_t count) {
    GlobalThreadPool::instance().submit(
        IoTask{this, ctx, fd, static_cast<int64_t>(offset), count, kind, stream_});
}

PyObject *ThreadIOBackend::sync_to_disk(PyObject *future) {
    // On the calling thread, as the loop's own fsync would be.
    if (::fsync(fd_.load(std::memory_order_relaxed)) != 0) {
        fail_future_with(future, py_globals().os_error, errno, "fsync failed");
        return future;
    }
    resolve_future_with(future, Py_None);
    return future;
}

}  // namespace quillmoss
