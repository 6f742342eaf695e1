// The record of one event loop: everything the library keeps per loop, found
// through one table (keyed by the loop's identity).
//
// A record holds: a weak reference to its loop (the record never keeps a
// loop alive: a loop collected unclosed takes its record with it); the inbox through
// which finished operations reach the loop thread (an eventfd the loop
// watches, written once per batch); the queue of (callable, argument) pairs
// for threads that hold the interpreter or loops that cannot watch
// descriptors; the count and the list of this loop's operations in flight;
// and the per-loop service of a backend kind (the io_uring ring).
// Retirement (cleanup(), the loop closed or collected, exit, fork) ends a record: every
// operation still owed a delivery is withdrawn (its future fails with a
// "cleaned up" error on a live loop, or is let go for a closed one), queued
// pairs still run on a live loop, the inbox closes, and the service is shut
// down once the interpreter is released (cancel, then drain: never while the
// kernel may still write into an operation's memory). Files bound to a
// retired record bind again at their next operation.
// Locking: `mutex_` (a leaf lock) guards `pending_`, `spare_`, `batch_open_`,
// `threshold_`, the service and the Python references; `inbox_mutex_` (a leaf
// lock) guards the inbox; `ops_mutex_` (a leaf lock) guards the operations
// list. None is held while Python code runs, nor together with another.
// The table has its own mutex, never held together with a record's.
// `inflight` and `scheduled_` are atomics read without the mutex.
// Threads: producers are pool workers, ring completion threads and the loop
// thread; `flush` and the inbox drain run on the loop thread only.
// Lifetime: shared. The table, every backend bound to the loop and every
// operation in flight hold a share, so a retired record stays valid memory
// for whoever still points at it.
#pragma once

#include <Python.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/batch_threshold.h"

namespace quillmoss {

struct OpContext;

// Operations a service gives back when it shuts down: (record, result), the
// result negative for an error (-ECANCELED for a cancelled request).
using ReturnedOperations = std::vector<std::pair<OpContext *, int64_t>>;

// A per-loop service a backend kind attaches to a record (the io_uring ring
// with its completion thread).
class LoopService {
public:
    virtual ~LoopService() = default;
    // Stops the service's threads and gives back every operation it still
    // holds, waiting a bounded time; without the interpreter. What the kernel
    // does not give back within that time stays with the service, which is
    // then kept (never freed) so that no memory it may write to goes away.
    virtual void shut_down(ReturnedOperations &returned) = 0;
    // Nothing is left for the kernel to give back: shutting down is quick.
    virtual bool idle() const noexcept = 0;
};

class LoopRecord : public std::enable_shared_from_this<LoopRecord> {
public:
    // The record of `loop`, created on first need. Interpreter held.
    // Throws std::runtime_error when the loop has no call_soon_threadsafe or
    // create_future.
    static std::shared_ptr<LoopRecord> for_loop(PyObject *loop);
    // What becomes of the futures of operations withdrawn from a live loop.
    enum class Withdrawal : uint8_t {
        Fail,     // cleanup(): they fail with the "cleaned up" error on their loop
        Release,  // interpreter exit: let go of, untouched (daemon loops keep them)
    };
    // Retires every record (withdrawing every operation in flight) and shuts
    // their services down. Interpreter held; released while waiting for
    // threads and the kernel.
    static void retire_all(Withdrawal withdrawal);
    static size_t registered_count();
    // Retires the records of closed loops. Runs whenever a new loop gets its
    // record (interpreter held), and from the batch thread every
    // kClosedLoopSweep while records exist (through a NativeEntry), so a
    // closed loop's requests, ring and descriptors do not outlive it.
    // Where the rings of the retired records are shut down: `Here` (the
    // interpreter is let go of while they drain) or `Later`, by the batch
    // thread, for a caller that must not wait (a loop thread).
    enum class Shutdown : uint8_t { Here, Later };
    static void release_closed_loops(Shutdown shutdown);
    // In a child made by fork(): every record belongs to the parent's loops,
    // so all are retired without touching Python (their references are left
    // as they are) and files bind afresh at their next operation.
    static void after_fork_in_child() noexcept;
    // Stops the batch thread (stuck batches, closed loops); it restarts on
    // demand. Joins: call without holding the interpreter.
    static void stop_batch_thread();

    // How long a batch may wait for the in-flight count to drain or the batch
    // to fill before it is flushed anyway: one operation that never completes
    // (a read from an idle pipe) must not hold back the results of others.
    static constexpr auto kStuckBatchDelay = std::chrono::milliseconds(5);
    // How often the batch thread looks for closed loops while records exist.
    static constexpr auto kClosedLoopSweep = std::chrono::milliseconds(500);

    // Takes over one reference to each; returns true when the batch is full.
    // On a retired record the pair goes to the loop at once (deliver_soon).
    bool enqueue(PyObject *callable, PyObject *argument);
    // A delivery decided off the loop thread, holding the interpreter:
    // queued, and a flush scheduled when the batch is full or nothing else is
    // in flight. References taken over; either may be null (both dropped).
    void enqueue_result(PyObject *method, PyObject *value);
    // Makes sure a flush is on its way to the loop when pairs are pending.
    void schedule_flush();
    bool has_pending();
    // Loop thread: calls every queued pair in order.
    void flush();

    // Hands a finished operation to the loop thread without the interpreter:
    // queued in the inbox, the loop woken through the inbox's eventfd (once
    // per batch). Any thread. False when this loop has no open inbox; the
    // caller then settles the operation itself.
    bool hand_off(OpContext *ctx, int64_t result);

    // The list of operations whose delivery is owed (any thread).
    void track(OpContext *ctx) noexcept;
    void untrack(OpContext *ctx) noexcept;
    // Tells every listed operation of `backend` but `except` to stop
    // (OpContext::abandoned) and calls `also(op)` for each, under the list's
    // lock (so `op` cannot be released meanwhile; `also` takes only leaf
    // locks). Withdrawn operations are no longer listed. Any thread.
    template <typename Also>
    void abandon_operations_of(const void *backend, const OpContext *except, Also &&also) {
        std::lock_guard lock(ops_mutex_);
        for (OpContext *op = ops_head_; op != nullptr; op = next_listed(op)) {
            if (owner_of(op) != backend || op == except) continue;
            mark_abandoned(op);
            also(op);
        }
    }
    // The listed operation of `future`, told to stop; null when none is
    // listed. Interpreter held, which keeps the record from being released
    // until the caller lets go of the interpreter.
    OpContext *abandon_operation_of(const PyObject *future) noexcept;

    // The loop (new reference), or null once it was collected. Interpreter
    // held.
    PyObject *loop() const noexcept;
    // The loop exists and is not closed. Interpreter held.
    bool loop_alive() const;
    // A new future of the loop (new reference), or null with an error set
    // (the loop's own, or RuntimeError once it was collected). Interpreter
    // held. Through the weak reference: nothing that makes futures (a file,
    // an open) keeps the loop alive.
    PyObject *new_future() const;

    // The record's service, made by `make` on first need (interpreter held).
    // Null once retired.
    template <typename Make>
    std::shared_ptr<LoopService> service(Make &&make) {
        std::lock_guard lock(mutex_);
        if (retired_.load(std::memory_order_acquire)) return nullptr;
        if (!service_) service_ = make();
        return service_;
    }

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

    // Operations bound to this loop that were started and not yet released.
    std::atomic<int64_t> inflight{0};

    ~LoopRecord();

private:
    // OpContext's fields, for the template above (backend_base.h includes
    // this header).
    static OpContext *next_listed(const OpContext *op) noexcept;
    static const void *owner_of(const OpContext *op) noexcept;
    static void mark_abandoned(OpContext *op) noexcept;

public:
private:
    using Pair = std::pair<PyObject *, PyObject *>;

    struct Handoff {
        OpContext *ctx;
        int64_t result;
    };

    LoopRecord(uint64_t max_batch, bool adaptive, uint32_t target_latency_us);
    // Interpreter held. Withdraws every operation still owed a delivery
    // (failing its future on a live loop), runs the pending pairs on a live
    // loop, closes the inbox and drops the loop references. Returns the
    // service, to be shut down once the interpreter is released.
    std::shared_ptr<LoopService> retire(bool loop_alive, Withdrawal withdrawal = Withdrawal::Fail);
    // Fails the withdrawn futures on the loop when `fail`, else lets go of them.
    void withdraw_operations(bool fail);
    // Calls `callable(argument)` on the loop through call_soon_threadsafe;
    // references taken over; dropped when the loop is closed.
    void deliver_soon(PyObject *callable, PyObject *argument);
    // Schedules `body` on the loop's thread; false (error cleared) when the
    // loop is closed or gone.
    bool run_on_loop(PyObject *body) const;
    // The loop's weak reference called back: its loop is being collected.
    static void forget_collected(const std::shared_ptr<LoopRecord> &record);
    // Sets up the inbox: an eventfd the loop watches with add_reader. Loop
    // thread; leaves the record without an inbox when the loop refuses.
    void open_inbox(PyObject *loop);
    void close_inbox(bool loop_alive);
    // The loop's reader callback: settles every handed-off operation.
    void drain_inbox();
    // Shuts the services down without the interpreter, then completes what
    // they gave back. Interpreter held on entry and exit.
    static void shut_down_services(std::vector<std::shared_ptr<LoopService>> &services);

    // Set before the record is shared; read with the interpreter held.
    PyObject *loop_weak_ = nullptr;       // strong reference to a weakref
    const PyObject *loop_key_ = nullptr;  // identity in the table
    std::mutex mutex_;
    PyObject *flush_callable_ = nullptr;    // GUARDED_BY(mutex_), strong
    std::shared_ptr<LoopService> service_;  // GUARDED_BY(mutex_)
    std::vector<Pair> pending_;             // GUARDED_BY(mutex_)
    std::vector<Pair> spare_;               // GUARDED_BY(mutex_): recycled storage
    bool batch_open_ = false;               // GUARDED_BY(mutex_)
    BatchThreshold threshold_;              // GUARDED_BY(mutex_)
    // At most one flush in flight per loop; set under mutex_, read anywhere.
    std::atomic<bool> scheduled_{false};
    // release on retire, acquire by holders deciding to rebind.
    std::atomic<bool> retired_{false};
    // release by flush, acquire by the stuck-batch watch.
    std::atomic<uint64_t> batch_epoch_{0};
    // The inbox. `inbox_mutex_` (a leaf) guards the vectors, the flag and the
    // descriptor's lifetime; producers take it without the interpreter.
    std::mutex inbox_mutex_;
    int inbox_fd_ = -1;                 // GUARDED_BY(inbox_mutex_)
    bool inbox_signalled_ = false;      // GUARDED_BY(inbox_mutex_)
    std::vector<Handoff> inbox_;        // GUARDED_BY(inbox_mutex_)
    std::vector<Handoff> inbox_spare_;  // GUARDED_BY(inbox_mutex_)
    bool inbox_watched_ = false;        // loop thread / retirer, interpreter held
    // Operations owed a delivery, newest first.
    std::mutex ops_mutex_;
    OpContext *ops_head_ = nullptr;  // GUARDED_BY(ops_mutex_)

    // Steady-clock start of the current in-place window. relaxed: a rough
    // bound, touched by the loop thread almost always.
    std::atomic<int64_t> inline_window_start_ns_{0};
};

}  // namespace quillmoss
