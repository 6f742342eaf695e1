// The handle's chain: order of sequential steps, barriers around positional
// transfers, bytes given back to a stream, and cancellation while waiting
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

void FileBackend::finish_in_place(OpContext *ctx, int64_t result) {
    step_ended(ctx);
    settle_now(ctx, result);
}

void FileBackend::step_ended(OpContext *ctx) {
    if (counts_as_positional(ctx)) {
        positional_ended();
        return;
    }
    if (!ctx->sequential) return;
    // The chain goes on when the operation is released (operation_released).
    settle_position(ctx);
    forget_barrier(ctx);
}

void FileBackend::forget_barrier(const OpContext *ctx) {
    // Only a file's flushes and truncates are counted (start_step).
    if (!is_barrier(ctx) || stream_) return;
    std::lock_guard lock(chain_->mutex);
    --chain_->barriers;
}

bool FileBackend::is_barrier(const OpContext *ctx) noexcept {
    return ctx->sequential && (ctx->step == StepKind::Flush || ctx->step == StepKind::Truncate);
}

bool FileBackend::counts_as_positional(const OpContext *ctx) const noexcept {
    // Queued behind a barrier, a positional transfer runs as a step of the
    // chain instead (settles_before_next).
    return !stream_ && !ctx->sequential && !ctx->settles_before_next &&
           (ctx->step == StepKind::Read || ctx->step == StepKind::Write);
}

void FileBackend::positional_ended() {
    OpContext *barrier = nullptr;
    {
        std::lock_guard lock(chain_->mutex);
        if (--chain_->positional == 0) barrier = std::exchange(chain_->parked, nullptr);
    }
    // Its fsync or ftruncate starts from here (never on the loop thread:
    // run_step sends a truncate off it).
    if (barrier != nullptr) run_step(barrier, false);
}

bool FileBackend::barrier_may_run(OpContext *ctx) {
    if (stream_) return true;
    {
        std::lock_guard lock(chain_->mutex);
        if (chain_->positional == 0) return true;
        chain_->parked = ctx;
    }
    // It outlives this call: cleanup() must find it.
    if (ctx->loop_record && !ctx->tracked.load(std::memory_order_acquire))
        ctx->loop_record->track(ctx);
    return false;
}

void FileBackend::operation_released(uint8_t lane) {
    if (lane == HandleChain::kCloseRelease) {
        settle_close_waiters();
        return;
    }
    advance_chain(lane);
}

void FileBackend::keep_unread(const void *data, size_t length) {
    std::lock_guard lock(chain_->mutex);
    chain_->unread.insert(0, static_cast<const char *>(data), length);
}

bool FileBackend::read_from_unread(OpContext *ctx) {
    {
        std::lock_guard lock(chain_->mutex);
        if (chain_->unread.empty()) return false;
        std::string &unread = chain_->unread;
        size_t fits = std::min<uint64_t>(unread.size() + 1, ctx->wanted);
        if (grows(ctx) && ctx->size < fits) {
            // Out of memory: what fits in the room there is comes first, the
            // rest stays for the next read, still ahead of the stream.
            if (void *moved = std::realloc(ctx->heap_buffer, fits)) {
                ctx->heap_buffer = moved;
                ctx->size = fits;
            }
        }
        Piece piece = piece_of(ctx);
        size_t taken = std::min<size_t>(piece.length, unread.size());
        std::memcpy(piece.address, unread.data(), taken);
        unread.erase(0, taken);
        ctx->done += taken;
    }
    // A read to the end goes on with the stream itself.
    return !wants_more(ctx);
}

bool FileBackend::drop_if_cancelled(OpContext *ctx) {
    bool dropped;
    if (ctx->state.withdrawn()) {
        // cleanup() took its delivery: a write still lands, but what a read
        // would take from the file (a stream's bytes) no one would get.
        dropped = ctx->step == StepKind::Read;
    } else {
        PyObject *cancelled = PyObject_CallMethod(ctx->future, "cancelled", nullptr);
        dropped = cancelled != nullptr && PyObject_IsTrue(cancelled) == 1;
        Py_XDECREF(cancelled);
        if (cancelled == nullptr) PyErr_Clear();
    }
    if (!dropped || !ctx->state.cancel()) return false;
    static_cast<FileBackend *>(ctx->backend)->forget_barrier(ctx);
    ctx->backend->end_transfer(ctx);
    release_operation(ctx);
    return true;
}

void FileBackend::settle_position(const OpContext *ctx) {
    if (ctx->step != StepKind::Read && ctx->step != StepKind::Write) return;
    // What landed moved the position, also when an error stopped the rest.
    if (ctx->offset == kStreamOffset) return;
    std::lock_guard lock(chain_->mutex);
    chain_->position = ctx->offset + ctx->done;
}

bool FileBackend::take_descriptor_for(OpContext *ctx, PyObject *&future) {
    if (ctx == nullptr) {
        Py_DECREF(future);
        future = nullptr;
        return false;
    }
    DescriptorShare share = descriptor();
    if (!share) {
        // Closed on another thread since the check: nothing is started.
        release_operation(ctx);
        future = fail_closed(future);
        return false;
    }
    begin_operation(ctx, share);
    return true;
}

void FileBackend::run_first(OpContext *ctx) {
    if (may_wait_to_start(ctx)) watch_for_cancellation(ctx->future);
    ctx->state.begin();
    if (ctx->step == StepKind::Read || ctx->step == StepKind::Write) {
        begin_transfer(ctx, true);
    } else {
        run_step(ctx, true);
    }
}

PyObject *FileBackend::start_transfer(PyObject *future, OpContext *ctx) {
    if (ctx != nullptr && !stream_) {
        std::unique_lock lock(chain_->mutex);
        // A flush or truncate pending: this one starts after it.
        if (chain_->barriers > 0) {
            lock.unlock();
            return start_step(future, ctx);
        }
        ++chain_->positional;
    }
    if (take_descriptor_for(ctx, future)) {
        run_first(ctx);
    } else if (ctx != nullptr && !stream_) {
        positional_ended();  // never started
    }
    return future;
}

PyObject *FileBackend::start_step(PyObject *future, OpContext *ctx) {
    if (!take_descriptor_for(ctx, future)) return future;
    if (is_barrier(ctx) && !stream_) {
        std::lock_guard lock(chain_->mutex);
        ++chain_->barriers;
    }
    ctx->settles_before_next = true;
    ctx->keeps_unread = stream_ && ctx->step == StepKind::Read;
    bool sends = ctx->step == StepKind::Write || ctx->step == StepKind::Flush;
    ctx->lane = stream_ && sends ? HandleChain::kStreamWriteLane : HandleChain::kMainLane;
    if (claim_idle_chain(ctx->lane)) {
        run_first(ctx);
        return future;
    }
    // Queued: it may start and end on another thread from the moment it is
    // in the chain, so cleanup() must be able to find it before that.
    if (ctx->loop_record) ctx->loop_record->track(ctx);
    bool run_now = false;
    {
        std::lock_guard lock(chain_->mutex);
        HandleChain::Lane &lane = chain_->lanes[ctx->lane];
        if (lane.busy) {
            lane.waiting.push_back(ctx);
        } else {
            lane.busy = run_now = true;
        }
    }
    if (run_now) {
        run_first(ctx);
        return future;
    }
    watch_for_cancellation(future);
    return future;
}

bool FileBackend::claim_idle_chain(uint8_t lane) {
    std::lock_guard lock(chain_->mutex);
    if (chain_->lanes[lane].busy) return false;
    chain_->lanes[lane].busy = true;
    return true;
}

void FileBackend::advance_chain(uint8_t lane) {
    for (;;) {
        OpContext *next;
        {
            std::lock_guard lock(chain_->mutex);
            HandleChain::Lane &line = chain_->lanes[lane];
            if (line.waiting.empty()) {
                line.busy = false;
                return;
            }
            next = line.waiting.front();
            line.waiting.pop_front();
        }
        if (drop_if_cancelled(next)) continue;
        if (next->abandoned.load(std::memory_order_acquire)) {
            // Its file's close gave up waiting: it never starts.
            next->state.begin();
            end_unstarted(next);
            return;  // its release goes on
        }
        // Withdrawn writes run too: a write still lands.
        next->state.begin();
        if (next->step == StepKind::Read || next->step == StepKind::Write) {
            begin_transfer(next, false);
        } else {
            run_step(next, false);
        }
        return;  // the release of its operation goes on
    }
}

PyObject *FileBackend::step_future_done(PyObject *chain_capsule, PyObject *future) {
    auto *chain = static_cast<std::shared_ptr<HandleChain> *>(
        PyCapsule_GetPointer(chain_capsule, "quillmoss.chain"));
    if (chain == nullptr) return nullptr;
    int cancelled = future_was_cancelled(future);
    if (cancelled < 0) return nullptr;
    if (cancelled == 0) Py_RETURN_NONE;
    OpContext *taken = nullptr;
    {
        std::lock_guard lock((*chain)->mutex);
        for (HandleChain::Lane &lane : (*chain)->lanes) {
            for (auto at = lane.waiting.begin(); at != lane.waiting.end(); ++at) {
                if ((*at)->future == future) {
                    taken = *at;
                    lane.waiting.erase(at);
                    break;
                }
            }
            if (taken != nullptr) break;
        }
    }
    // Not found: it runs already (or ran): told to stop where it is.
    if (taken == nullptr) withdraw_started(future);
    if (taken != nullptr) static_cast<FileBackend *>(taken->backend)->forget_barrier(taken);
    if (taken != nullptr && taken->state.cancel()) {
        taken->backend->end_transfer(taken);
        release_operation(taken);
    }
    Py_RETURN_NONE;
}

void FileBackend::withdraw_started(PyObject *future) {
    OpContext *found = LoopRecord::abandon_on_running_loop(future);
    if (found == nullptr || found->backend == nullptr) return;
    StreamWaiter::instance().give_back_abandoned();
    static_cast<FileBackend *>(found->backend)->cancel_request_in_kernel(found);
}

void FileBackend::watch_for_cancellation(PyObject *future) {
    if (cancel_watcher_ == nullptr) {
        static PyMethodDef definition = {
            "_quillmoss_step_done", reinterpret_cast<PyCFunction>(&FileBackend::step_future_done),
            METH_O, nullptr};
        auto *chain = new std::shared_ptr<HandleChain>(chain_);
        PyObject *capsule = PyCapsule_New(chain, "quillmoss.chain", [](PyObject *self) {
            delete static_cast<std::shared_ptr<HandleChain> *>(
                PyCapsule_GetPointer(self, "quillmoss.chain"));
        });
        if (capsule == nullptr) {
            delete chain;
            PyErr_Clear();
            return;
        }
        cancel_watcher_ = PyCFunction_New(&definition, capsule);
        Py_DECREF(capsule);
        if (cancel_watcher_ == nullptr) {
            PyErr_Clear();
            return;
        }
    }
    PyObject *added = PyObject_CallMethod(future, "add_done_callback", "O", cancel_watcher_);
    if (added == nullptr) PyErr_Clear();
    Py_XDECREF(added);
}

}  // namespace quillmoss
