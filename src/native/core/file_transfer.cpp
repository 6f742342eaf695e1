// Carrying an operation out: pieces of a whole transfer, a step's blocking
// part on a worker, the non-blocking attempts on the loop thread
// (file_backend.h).
#include "core/file_backend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/closer.h"
#include "core/interpreter.h"
#include "core/open_mode.h"
#include "core/python_globals.h"
#include "core/stream_waiter.h"

namespace quillmoss {

namespace {

// Set while a worker runs a step's blocking part: there it may block. Any
// other thread (the loop's, a ring's completion thread, the stream waiter)
// sends that part to a worker.
thread_local bool in_blocking_part = false;

// Room a read to the end of a regular file starts with: what is left of it
// by its size now, plus one byte to see the end without another round.
constexpr uint64_t kFirstRoomOfUnknownSize = 8192;

}  // namespace

Piece FileBackend::piece_of(const OpContext *ctx) noexcept {
    uint64_t room = ctx->size - ctx->done;
    uint64_t left = ctx->wanted == kToTheEnd ? room : std::min(room, ctx->wanted - ctx->done);
    uint64_t offset = ctx->offset == kStreamOffset ? kStreamOffset : ctx->offset + ctx->done;
    return Piece{static_cast<char *>(ctx->data()) + ctx->done, std::min(left, kMaxTransfer),
                 offset};
}

bool FileBackend::wants_more(const OpContext *ctx) const noexcept {
    if (ctx->step == StepKind::Write) return ctx->done < ctx->wanted;
    if (ctx->done == ctx->wanted) return false;
    // A stream gives what it has: a read of n is one piece with data, as a
    // pipe's own read is; only a read to the end goes on.
    return !(stream_ && ctx->wanted != kToTheEnd);
}

bool FileBackend::grows(const OpContext *ctx) noexcept {
    return ctx->step == StepKind::Read && ctx->result_bytes == nullptr && !ctx->owns_caller_view &&
           ctx->pooled_buffer == nullptr;
}

bool FileBackend::make_room(OpContext *ctx) {
    if (ctx->done < ctx->size) return true;
    if (!grows(ctx) || ctx->size >= ctx->wanted) return false;
    size_t grown =
        std::min<uint64_t>(std::max<size_t>(ctx->size * 2, kFirstRoomOfUnknownSize), ctx->wanted);
    void *moved = std::realloc(ctx->heap_buffer, grown);
    if (moved == nullptr) return false;
    ctx->heap_buffer = moved;
    ctx->size = grown;
    return true;
}

int64_t FileBackend::current_size(const OpContext *ctx) {
    struct stat info;
    if (::fstat(ctx->descriptor->number(), &info) != 0) return -errno;
    return static_cast<int64_t>(info.st_size);
}

bool FileBackend::carry_on(OpContext *ctx, int64_t &result) {
    if (ctx->step == StepKind::Read || ctx->step == StepKind::Write) {
        if (ctx->abandoned.load(std::memory_order_acquire) && stops_early(ctx, result)) {
            step_ended(ctx);
            return false;
        }
        if (result == -EINTR) {
            resume_transfer(ctx);  // nothing moved: the same piece again
            return true;
        }
        if (result == -EAGAIN && stream_) {
            // A non-blocking stream with nothing to give or no room: the
            // piece waits for it to be ready, without a thread.
            bool writing = ctx->step == StepKind::Write;
            auto wait = writing ? StreamWaiter::Wait::Writable : StreamWaiter::Wait::ReadHere;
            if (StreamWaiter::instance().watch(ctx, wait)) return true;
        }
        if (result > 0) {
            ctx->done += static_cast<uint64_t>(result);
            if (wants_more(ctx)) {
                if (make_room(ctx)) {
                    submit_transfer(ctx,
                                    ctx->step == StepKind::Read ? Transfer::Read : Transfer::Write);
                    return true;
                }
                result = -ENOMEM;  // the buffer could not grow: never a short success
            }
        }
        if (result >= 0) {
            // A write that moved nothing cannot go on: say so rather than
            // report the bytes that did not land as written.
            bool stalled = ctx->step == StepKind::Write && ctx->done < ctx->wanted;
            result = stalled ? -EIO : static_cast<int64_t>(ctx->done);
        }
    }
    // fsync's EINVAL means the file (a pipe, a terminal, /dev/null) has
    // nothing that could be made durable: flushing it is done at once.
    if (ctx->step == StepKind::Flush && result == -EINVAL) result = 0;
    step_ended(ctx);
    return false;
}

bool FileBackend::stops_early(OpContext *ctx, int64_t &result) {
    // ECANCELED: the piece itself was stopped (the ring, the stream waiter),
    // and what the pieces before it read must not be lost with it.
    bool piece_stopped = result == -EINTR || result == -EAGAIN || result == -ECANCELED;
    if (!piece_stopped && result <= 0) return false;  // it ends anyway
    if (result > 0) {
        ctx->done += static_cast<uint64_t>(result);
        if (!wants_more(ctx)) {
            result = static_cast<int64_t>(ctx->done);
            return true;
        }
    }
    // What a read took is its result (a stream's bytes are never dropped);
    // a write that did not land whole failed, and the position counts what
    // landed.
    bool read_something = ctx->step == StepKind::Read && ctx->done > 0;
    result = read_something ? static_cast<int64_t>(ctx->done) : -ECANCELED;
    return true;
}

void FileBackend::resume_transfer(OpContext *ctx) {
    submit_transfer(ctx, ctx->step == StepKind::Read ? Transfer::Read : Transfer::Write);
}

bool FileBackend::run_step(OpContext *ctx, bool on_loop_thread) {
    if (ctx->abandoned.load(std::memory_order_acquire)) {
        end_unstarted(ctx);  // a barrier told to stop while it was parked
        return true;
    }
    if (is_barrier(ctx) && !barrier_may_run(ctx)) return false;
    int64_t result = 0;
    switch (ctx->step) {
        case StepKind::Seek: {
            if (ctx->whence == 2 && !kernel_position_ && !in_blocking_part) {
                send_off_loop(ctx);  // the size comes from fstat
                return false;
            }
            int error = 0;
            std::lock_guard lock(chain_->mutex);
            ctx->argument =
                seek_now_locked(ctx->descriptor->number(), ctx->argument, ctx->whence, error);
            if (error != 0) result = -error;
            break;
        }
        case StepKind::Tell: {
            std::lock_guard lock(chain_->mutex);
            ctx->argument = position_now_locked(ctx->descriptor->number());
            break;
        }
        case StepKind::Truncate:
            if (!in_blocking_part) {
                send_off_loop(ctx);
                return false;
            }
            if (::ftruncate(ctx->descriptor->number(), static_cast<off_t>(ctx->argument)) != 0) {
                result = -errno;
                break;
            }
            {
                std::lock_guard lock(chain_->mutex);
                chain_->position = std::min<uint64_t>(chain_->position, ctx->argument);
            }
            break;
        case StepKind::Flush:
            if (ctx->loop_record && !ctx->tracked.load(std::memory_order_acquire))
                ctx->loop_record->track(ctx);
            submit_transfer(ctx, Transfer::Sync);
            return false;
        default: result = -EINVAL; break;
    }
    step_ended(ctx);
    if (on_loop_thread) {
        settle_now(ctx, result);
    } else {
        hand_over_operation(ctx, result);
    }
    return true;
}

bool FileBackend::starts_with_fstat(const OpContext *ctx) const noexcept {
    if (stream_) return false;
    bool appends = ctx->sequential && ctx->step == StepKind::Write && append_ && !kernel_position_;
    return appends || (grows(ctx) && ctx->size == 0);
}

bool FileBackend::has_blocking_part(const OpContext *ctx) const noexcept {
    if (ctx->step == StepKind::Truncate) return true;
    if (ctx->step == StepKind::Seek) return ctx->whence == 2 && !kernel_position_;
    return starts_with_fstat(ctx);
}

void FileBackend::send_off_loop(OpContext *ctx) {
    // From here the operation outlives this call: cleanup() must find it.
    if (ctx->loop_record && !ctx->tracked.load(std::memory_order_acquire))
        ctx->loop_record->track(ctx);
    submit_transfer(ctx, Transfer::Blocking);
}

void FileBackend::end_unstarted(OpContext *ctx) {
    // Nothing moved: no position to settle; only the counts it held.
    if (counts_as_positional(ctx)) {
        positional_ended();
    } else {
        forget_barrier(ctx);
    }
    hand_over_operation(ctx, -ECANCELED);
}

void FileBackend::run_blocking_part(OpContext *ctx) {
    if (ctx->abandoned.load(std::memory_order_acquire)) {
        end_unstarted(ctx);  // told to stop while it waited for a worker
        return;
    }
    in_blocking_part = true;
    if (ctx->step == StepKind::Read || ctx->step == StepKind::Write) {
        begin_transfer(ctx, false);
    } else {
        run_step(ctx, false);
    }
    in_blocking_part = false;
}

void FileBackend::begin_transfer(OpContext *ctx, bool on_loop_thread) {
    if (starts_with_fstat(ctx) && !in_blocking_part) {
        send_off_loop(ctx);
        return;
    }
    if (ctx->sequential) {
        if (stream_ || kernel_position_) {
            ctx->offset = kStreamOffset;
        } else if (ctx->step == StepKind::Write && append_) {
            // Appends go to the end as it is now (the kernel puts them there
            // anyway on an O_APPEND descriptor): the position follows them.
            int64_t size = current_size(ctx);
            std::lock_guard lock(chain_->mutex);
            ctx->offset = size >= 0 ? static_cast<uint64_t>(size) : chain_->position;
        } else {
            std::lock_guard lock(chain_->mutex);
            ctx->offset = chain_->position;
        }
    } else if (stream_) {
        ctx->offset = kStreamOffset;
    }
    if (grows(ctx) && ctx->size == 0) {
        // A read to the end, or a very large one: room for what the file
        // holds past the offset now (plus a byte to meet the end), grown
        // when it holds more.
        int64_t size = stream_ ? -1 : current_size(ctx);
        uint64_t left = size > static_cast<int64_t>(ctx->offset) ? size - ctx->offset : 0;
        uint64_t room = left > 0 ? left + 1 : (stream_ ? buffer_size_ : kFirstRoomOfUnknownSize);
        room = std::min<uint64_t>(room, ctx->wanted);
        ctx->heap_buffer = std::malloc(room);
        if (ctx->heap_buffer == nullptr) {
            int64_t result = -ENOMEM;
            if (!carry_on(ctx, result)) hand_over_operation(ctx, result);
            return;
        }
        ctx->size = room;
    }
    if (ctx->keeps_unread && read_from_unread(ctx)) {
        int64_t result = static_cast<int64_t>(ctx->done);
        if (on_loop_thread) {
            finish_in_place(ctx, result);
        } else {
            step_ended(ctx);
            hand_over_operation(ctx, result);
        }
        return;
    }
    if (on_loop_thread) {
        if (gathered_for_workers(ctx)) return;
        if (ctx->step == StepKind::Read && read_from_page_cache(ctx)) return;
        if (ctx->step == StepKind::Write && write_without_blocking(ctx)) return;
        // From here the operation outlives this call: cleanup() must find it.
        if (ctx->loop_record && !ctx->tracked.load(std::memory_order_acquire))
            ctx->loop_record->track(ctx);
    }
    submit_transfer(ctx, ctx->step == StepKind::Read ? Transfer::Read : Transfer::Write);
}

bool FileBackend::write_without_blocking(OpContext *ctx) {
    if (ctx->offset == kStreamOffset || nowait_writes_ == NowaitWrites::Unsupported) return false;
    while (true) {
        Piece piece = piece_of(ctx);
        if (piece.length > kCachedReadLimit) return false;
        struct iovec source = {piece.address, static_cast<size_t>(piece.length)};
        ssize_t moved = ::pwritev2(ctx->descriptor->number(), &source, 1,
                                   static_cast<off_t>(piece.offset), RWF_NOWAIT);
        if (moved <= 0) {
            if (moved < 0 && errno == EOPNOTSUPP) nowait_writes_ = NowaitWrites::Unsupported;
            return false;  // the real transfer goes on from here, or reports the error
        }
        nowait_writes_ = NowaitWrites::Supported;
        ctx->done += static_cast<uint64_t>(moved);
        if (!wants_more(ctx)) break;
    }
    finish_in_place(ctx, static_cast<int64_t>(ctx->done));
    return true;
}

bool FileBackend::skips_try_in_place() noexcept {
    if (cache_misses_in_a_row_ < kColdAfterMisses) return false;
    if (++cold_reads_skipped_ < kColdProbeEvery) return true;
    cold_reads_skipped_ = 0;
    return false;
}

bool FileBackend::read_from_page_cache(OpContext *ctx) {
    if (ctx->offset == kStreamOffset || !cached_reads_supported_) return false;
    if (skips_try_in_place()) return false;
    while (true) {
        Piece piece = piece_of(ctx);
        if (piece.length > kCachedReadLimit) return false;
        struct iovec target = {piece.address, static_cast<size_t>(piece.length)};
        ssize_t moved = ::preadv2(ctx->descriptor->number(), &target, 1,
                                  static_cast<off_t>(piece.offset), RWF_NOWAIT);
        if (moved < 0) {
            // Not all of it cached, or an error: the real transfer goes on
            // from here and reports the real outcome.
            if (errno == EOPNOTSUPP) cached_reads_supported_ = false;
            if (errno == EAGAIN && cache_misses_in_a_row_ < kColdAfterMisses)
                ++cache_misses_in_a_row_;
            return false;
        }
        cache_misses_in_a_row_ = 0;
        ctx->done += static_cast<uint64_t>(moved);
        if (moved == 0 || !wants_more(ctx)) break;
        if (!make_room(ctx)) return false;
    }
    finish_in_place(ctx, static_cast<int64_t>(ctx->done));
    return true;
}

}  // namespace quillmoss
