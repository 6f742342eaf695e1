#include "quillmoss/thread_backend/pool_transfer.h"

#include <unistd.h>

#include <cerrno>

#include "quillmoss/pool/thread_pool.h"

namespace quillmoss {
namespace {

// Small enough to live inside the pool's task without an allocation.
struct IoTask {
    IOBackendBase *backend;
    OpContext *context;
    int fd;
    int64_t offset;
    uint64_t count;
    Transfer kind;
    bool stream;

    ssize_t transfer() const {
        if (kind == Transfer::Sync) return ::fsync(fd);
        void *data = context->data();
        if (stream) {
            return kind == Transfer::Read ? ::read(fd, data, count) : ::write(fd, data, count);
        }
        return kind == Transfer::Read ? ::pread(fd, data, count, offset)
                                      : ::pwrite(fd, data, count, offset);
    }

    // Exactly one system call: a short transfer, 0 at end of file and every
    // error (EINTR included) is the result. A task whose operation was
    // cancelled while queued never starts (the canceller released it).
    void operator()() const {
        if (!context->state.begin()) return;
        ssize_t done = transfer();
        if (done >= 0) {
            backend->deliver_result(context, done);
        } else {
            backend->deliver_error(context, errno);
        }
    }
};

}  // namespace

void submit_pool_transfer(IOBackendBase *backend, OpContext *ctx, int fd, uint64_t offset,
                          uint64_t count, Transfer kind, bool stream) {
    GlobalThreadPool::instance().submit(
        IoTask{backend, ctx, fd, static_cast<int64_t>(offset), count, kind, stream});
}

}  // namespace quillmoss
