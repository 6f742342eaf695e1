// Closing a file: the awaitable close on the closing thread, its waiters,
// cancelling what is left, and the synchronous close (file_backend.h).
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

PyObject *FileBackend::close() {
    if (loop_bound_.load(std::memory_order_acquire) && bind_to_loop()) {
        PyObject *future = new_future();
        if (future == nullptr) return nullptr;
        return close_awaitable(loop_record_, future);
    }
    PyErr_Clear();
    PyObject *loop = running_loop_or_null();
    if (loop == nullptr) {
        close_impl();
        Py_RETURN_NONE;
    }
    // A file never used on this loop: its close is settled through the
    // loop's record all the same (that binds nothing and starts no service).
    std::shared_ptr<LoopRecord> record;
    try {
        record = LoopRecord::for_loop(loop);
    } catch (const std::exception &) {
        PyErr_Clear();
    }
    PyObject *future = record ? record->new_future()
                              : PyObject_CallMethodNoArgs(loop, py_globals().name_create_future);
    Py_DECREF(loop);
    if (future != nullptr && record) return close_awaitable(std::move(record), future);
    if (future != nullptr) resolve_future_with(future, Py_None);
    // The file is closed even when no future could be made; that error
    // is raised afterwards.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    close_impl();
    PyErr_Restore(type, value, traceback);
    return future;
}

// The record is taken by value: a caller passes loop_record_, which a rebind
// on another thread may replace while this close runs.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
PyObject *FileBackend::close_awaitable(std::shared_ptr<LoopRecord> record, PyObject *future) {
    if (!mark_closed()) {
        // Closing twice is harmless; a second close ends with the first.
        if (!settle_with_the_first_close(future)) resolve_future_with(future, Py_None);
        return future;
    }
    DescriptorShare share = descriptor_.exchange(nullptr, std::memory_order_acq_rel);
    if (!share) {
        on_close();
        resolve_future_with(future, Py_None);
        return future;
    }
    closing_ = true;
    OpContext *ctx = new_operation(this, record, future);
    ctx->result_kind = ResultKind::None;
    // Its release (after its future, whatever became of that) settles the
    // closes issued meanwhile.
    ctx->settles_before_next = true;
    ctx->lane = HandleChain::kCloseRelease;
    begin_operation(ctx, share);
    share.reset();
    ctx->state.begin();
    record->track(ctx);  // cleanup() withdraws its future like any other
    close_pending_.store(true, std::memory_order_seq_cst);
    auto deadline = Closer::Clock::now() + std::chrono::milliseconds(close_timeout_ms_);
    if (!Closer::instance().finish_close(ctx, deadline)) {
        // No thread to wait on: the specified wait, here.
        drain_inflight_but(1, std::chrono::milliseconds(close_timeout_ms_));
        finish_closing(ctx);
    }
    return future;
}

bool FileBackend::settle_with_the_first_close(PyObject *future) {
    if (!closing_) return false;
    Py_INCREF(future);
    close_waiters_.push_back(future);
    return true;
}

void FileBackend::settle_close_waiters() {
    closing_ = false;
    std::vector<PyObject *> waiters = std::exchange(close_waiters_, {});
    for (PyObject *waiter : waiters) {
        PyObject *done = PyObject_CallMethod(waiter, "done", nullptr);
        bool pending = done != nullptr && PyObject_IsTrue(done) == 0;
        Py_XDECREF(done);
        PyErr_Clear();
        if (pending) resolve_future_with(waiter, Py_None);
        Py_DECREF(waiter);
    }
}

void FileBackend::cancel_pending(OpContext *closing) {
    cancel_operations(closing->loop_record.get(), closing);
}

void FileBackend::cancel_operations(LoopRecord *record, const OpContext *except) {
    // Each listed operation's own request: a withdrawn one (cleanup()) is
    // not listed, and still runs to its end (a write still lands).
    if (record != nullptr) {
        record->abandon_operations_of(this, except,
                                      [this](OpContext *op) { cancel_request_in_kernel(op); });
    }
    StreamWaiter::instance().give_back_abandoned();
}

void FileBackend::finish_closing(OpContext *closing) {
    close_pending_.store(false, std::memory_order_seq_cst);
    on_close();
    // The last share closes the number here, off the loop; an operation the
    // kernel could not stop keeps it open until it ends.
    closing->descriptor.reset();
    hand_over_operation(closing, 0);
}

void FileBackend::close_impl() { close_file(true); }

void FileBackend::close_without_waiting() { close_file(false); }

// How long past the awaitable close's own schedule (its timeout, then the
// grace its cancellations get) the synchronous close waits for it. The
// closing thread and the threads that end the cancelled operations may be
// scheduled late on a busy machine; this wait only ends early for a close
// that is stuck, so it is generous.
constexpr auto kSyncCloseSlack = std::chrono::seconds(1);

void FileBackend::wait_for_awaitable_close() {
    using clock = std::chrono::steady_clock;
    auto deadline = clock::now() + std::chrono::milliseconds(close_timeout_ms_) +
                    Closer::kCancelGrace + kSyncCloseSlack;
    // The number may still be on its way to the closing thread when the
    // close counts itself done (its last share was let go of on a thread
    // holding the interpreter): that wait is part of the close.
    while (close_pending_.load(std::memory_order_seq_cst) || Closer::instance().unclosed() > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0) return;
        ReleasedInterpreter released;
        (void)completion_signal_.try_acquire_for(std::min(left, std::chrono::milliseconds(10)));
    }
}

bool FileBackend::mark_closed() {
    bool was_open = true;
    if (!open_.compare_exchange_strong(was_open, false, std::memory_order_acq_rel)) return false;
    if (owns_fd_) reported_fd_.store(-1, std::memory_order_relaxed);
    return true;
}

void FileBackend::close_file(bool wait_for_operations) {
    if (!mark_closed()) {
        // An awaitable close is under way: the synchronous one returns once
        // that one closed the number (or its bounded wait ran out).
        if (wait_for_operations) wait_for_awaitable_close();
        return;
    }
    if (wait_for_operations) {
        drain_inflight();
        DescriptorShare share = descriptor();
        if (inflight() > 0 && share) {
            // As the awaitable close: what is still pending after the wait
            // is told to stop (a read on a quiet pipe), with a short grace.
            std::shared_ptr<LoopRecord> record = loop_record_;
            cancel_operations(record.get(), nullptr);
            drain_inflight_but(0, Closer::kCancelGrace);
        }
    }
    on_close();
    // Operations still running hold their own shares: the number closes with
    // the last of them, never under them.
    DescriptorShare share = descriptor_.exchange(nullptr, std::memory_order_acq_rel);
    // The synchronous close's caller waits for the number to be closed.
    if (wait_for_operations && share && share.use_count() == 1) share->close_now();
}

}  // namespace quillmoss
