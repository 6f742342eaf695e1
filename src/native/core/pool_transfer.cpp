#include "core/pool_transfer.h"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <utility>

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

// Writes of a line a worker takes before it lets other tasks have it: the
// line never keeps a worker from the rest of the pool for long.
constexpr int kWritesPerTurn = 64;

// The worker that has a file's write line: writes what waits in it, in
// order, for one turn, then hands the line back to the pool's queue (still
// its) when more waits.
struct LineWriter {
    std::shared_ptr<WriteLine> line;

    void operator()() const {
        for (int turn = 0;; ++turn) {
            OpContext *ctx;
            {
                std::lock_guard lock(line->mutex);
                if (line->waiting.empty()) {
                    line->writing = false;
                    return;
                }
                if (turn == kWritesPerTurn) break;
                ctx = line->waiting.front();
                line->waiting.pop_front();
            }
            IoTask{ctx->backend, ctx, Transfer::Write}();
        }
        GlobalThreadPool::instance().submit(LineWriter{line});
    }
};

bool joins_write_line(const OpContext *ctx, Transfer kind) {
    return kind == Transfer::Write && !ctx->sequential &&
           FileBackend::piece_of(ctx).offset != kStreamOffset;
}

}  // namespace

void submit_pool_transfer(IOBackendBase *backend, OpContext *ctx, Transfer kind) {
    if (joins_write_line(ctx, kind)) {
        std::shared_ptr<WriteLine> line = static_cast<FileBackend *>(backend)->write_line();
        bool starts_writer;
        {
            std::lock_guard lock(line->mutex);
            line->waiting.push_back(ctx);
            starts_writer = !std::exchange(line->writing, true);
        }
        if (starts_writer) GlobalThreadPool::instance().submit(LineWriter{std::move(line)});
        return;
    }
    GlobalThreadPool::instance().submit(IoTask{backend, ctx, kind});
}

}  // namespace quillmoss
