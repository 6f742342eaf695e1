#include "core/pool_transfer.h"

#include <unistd.h>

#include <cerrno>

#include "workers/thread_pool.h"

namespace quillmoss {
namespace {

// Small enough to live inside the pool's task without an allocation.
struct IoTask {
    IOBackendBase *backend;
    OpContext *context;
    Transfer kind;

    ssize_t transfer() const {
        int fd = context->descriptor->number();
        if (kind == Transfer::Sync) return ::fsync(fd);
        Piece piece = FileBackend::piece_of(context);
        if (piece.offset == kStreamOffset) {
            return kind == Transfer::Read ? ::read(fd, piece.address, piece.length)
                                          : ::write(fd, piece.address, piece.length);
        }
        auto at = static_cast<off_t>(piece.offset);
        return kind == Transfer::Read ? ::pread(fd, piece.address, piece.length, at)
                                      : ::pwrite(fd, piece.address, piece.length, at);
    }

    // One system call per piece: the backend decides whether the operation
    // goes on (carry_on). A task whose operation was cancelled while queued
    // never starts (the canceller released it). A later piece of a running
    // operation finds it running already.
    void operator()() const {
        if (kind == Transfer::Blocking) {
            static_cast<FileBackend *>(backend)->run_blocking_part(context);
            return;
        }
        uint8_t phase = context->state.raw() & OperationState::kPhaseMask;
        if (phase == OperationState::Queued && !context->state.begin()) return;
        if (context->abandoned.load(std::memory_order_acquire)) {
            // Told to stop while it waited for a worker: never started.
            complete_operation(context, -ECANCELED);
            return;
        }
        ssize_t done = transfer();
        complete_operation(context, done >= 0 ? done : -static_cast<int64_t>(errno));
    }
};

}  // namespace

void submit_pool_transfer(IOBackendBase *backend, OpContext *ctx, Transfer kind) {
    GlobalThreadPool::instance().submit(IoTask{backend, ctx, kind});
}

}  // namespace quillmoss
