// Per-event-loop hand-off of results produced on other threads.
//
// Two roads to the loop thread:
// - the inbox: finished transfers, handed over without the interpreter as
//   (context, result) records; an eventfd the loop watches (add_reader) is
//   written once per batch, and the loop settles the batch itself;
// - the pairs: (callable, argument) pairs made by threads holding the
//   interpreter (open_async, and transfers of a loop that cannot watch
//   descriptors), run by `flush` after one call_soon_threadsafe per adaptive
//   batch.
// Owns: both queues, a reference to the loop's `call_soon_threadsafe` (which
// keeps the loop alive), the callables through which the loop runs `flush`
// and the inbox drain, and the inbox's eventfd.
// Locking: `mutex_` (a leaf lock) guards `pending_`, `spare_`, `batch_open_`,
// `threshold_` and the Python references; `inbox_mutex_` (a leaf lock) guards
// the inbox. Neither is held while Python code runs, nor together. The
// registry has its own mutex, never held together with a batcher's.
// `inflight` and `scheduled_` are atomics read without the mutex.
// Threads: producers are pool workers, ring completion threads and the loop
// thread; `flush` and the inbox drain run on the loop thread only.
// Lifetime: shared. The registry, every backend bound to the loop and every
// pending open hold a share, so a batcher that `destroy_all` retired stays
// valid memory for whoever still points at it; a retired batcher drops what it
// is given and is replaced at the holder's next binding.
#pragma once

#include <Python.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "quillmoss/bridge/batch_threshold.h"

namespace quillmoss {

struct OpContext;

// Finishes an operation handed to the loop thread: resolves (or, with
// `deliver` false, only releases) its future. Loop thread, interpreter held.
void settle_on_loop_thread(OpContext *ctx, bool failed, int64_t result, bool deliver);

class LoopBatcher : public std::enable_shared_from_this<LoopBatcher> {
public:
    // The batcher of `loop`, created on first need. Interpreter held.
    // Throws std::runtime_error when the loop has no call_soon_threadsafe.
    static std::shared_ptr<LoopBatcher> for_loop(PyObject *loop);
    // Retires every batcher: releases loop references and pending pairs
    // without calling them, and empties the registry. Interpreter held.
    static void destroy_all();
    static size_t registered_count();
    // Retires the batchers of closed loops that nothing but the registry
    // holds any more, releasing those loops. Runs whenever a new loop gets
    // its batcher, so a program that runs loop after loop keeps a bounded
    // number of them. Interpreter held.
    static void release_closed_loops();
    // In a child made by fork(): every batcher belongs to the parent's loops,
    // so all are retired without touching Python (their references are left
    // as they are) and files bind afresh at their next operation.
    static void after_fork_in_child() noexcept;
    // Stops the thread that flushes stuck batches; it restarts on demand.
    // Joins: call without holding the interpreter.
    static void stop_stuck_batch_watch();

    // How long a batch may wait for the in-flight count to drain or the batch
    // to fill before it is flushed anyway: one operation that never completes
    // (a read from an idle pipe) must not hold back the results of others.
    static constexpr auto kStuckBatchDelay = std::chrono::milliseconds(5);

    // Takes over one reference to each; returns true when the batch is full.
    bool enqueue(PyObject *callable, PyObject *argument);
    // Makes sure a flush is on its way to the loop when pairs are pending.
    void schedule_flush();
    bool has_pending();
    // Loop thread: calls every queued pair in order.
    void flush();

    // Hands a finished operation to the loop thread without the interpreter:
    // queued in the inbox, the loop woken through the inbox's eventfd (once
    // per batch). Any thread. False when this loop has no inbox; the caller
    // then delivers the result itself.
    bool hand_off(OpContext *ctx, int64_t result, bool failed);

    // A producer's whole hand-off: one in-flight operation ends with
    // `method(value)` (references taken over; either may be null, in which
    // case the other is dropped and the future stays pending).
    void complete_operation(PyObject *method, PyObject *value);

    bool retired() const noexcept { return retired_.load(std::memory_order_acquire); }
    // How long the loop thread may go on resolving operations in place
    // (finished at submission, like a fully cached read) before the rest go
    // through the loop: a task awaiting one cached read after another would
    // otherwise never yield, and other tasks and callbacks would starve.
    // Every flush, which runs as a loop callback, opens a new window.
    static constexpr int64_t kInlineWindowNs = 500'000;
    // True while the window is open; false when the loop must run first.
    bool may_resolve_in_place() const noexcept;

    // Changes whenever a flush takes the pending pairs.
    uint64_t batch_epoch() const noexcept { return batch_epoch_.load(std::memory_order_acquire); }

    // Operations bound to this loop that were started and have not completed.
    std::atomic<int64_t> inflight{0};

    ~LoopBatcher();

private:
    using Pair = std::pair<PyObject *, PyObject *>;

    struct Handoff {
        OpContext *ctx;
        int64_t result;
        bool failed;
    };

    LoopBatcher(uint64_t max_batch, bool adaptive, uint32_t target_latency_us);
    void retire();
    // Sets up the inbox: an eventfd the loop watches with add_reader. Loop
    // thread; leaves the batcher without an inbox when the loop refuses.
    void open_inbox(PyObject *loop);
    void close_inbox();
    // The loop's reader callback: settles every handed-off operation.
    void drain_inbox();

    std::mutex mutex_;
    PyObject *call_soon_threadsafe_ = nullptr;  // GUARDED_BY(mutex_), strong
    PyObject *flush_callable_ = nullptr;        // GUARDED_BY(mutex_), strong
    std::vector<Pair> pending_;                 // GUARDED_BY(mutex_)
    std::vector<Pair> spare_;                   // GUARDED_BY(mutex_): recycled storage
    bool batch_open_ = false;                   // GUARDED_BY(mutex_)
    BatchThreshold threshold_;                  // GUARDED_BY(mutex_)
    // At most one flush in flight per loop; set under mutex_, read anywhere.
    std::atomic<bool> scheduled_{false};
    // release on retire, acquire by holders deciding to rebind.
    std::atomic<bool> retired_{false};
    // release by flush, acquire by the stuck-batch watch.
    std::atomic<uint64_t> batch_epoch_{0};
    // The inbox. `inbox_mutex_` (a leaf) guards the vectors, the flag and the
    // descriptor's lifetime; producers take it without the interpreter.
    std::mutex inbox_mutex_;
    int inbox_fd_ = -1;                   // GUARDED_BY(inbox_mutex_)
    bool inbox_signalled_ = false;        // GUARDED_BY(inbox_mutex_)
    std::vector<Handoff> inbox_;          // GUARDED_BY(inbox_mutex_)
    std::vector<Handoff> inbox_spare_;    // GUARDED_BY(inbox_mutex_)
    PyObject *inbox_loop_ = nullptr;      // strong; loop thread only (remove_reader)

    // Steady-clock start of the current in-place window. relaxed: a rough
    // bound, touched by the loop thread almost always.
    std::atomic<int64_t> inline_window_start_ns_{0};
};

}  // namespace quillmoss
