// The record of one event loop: everything the library keeps per loop, found
// through one table (keyed by the loop's identity).
//
// A record holds: a weak reference to its loop (the record never keeps a
// loop alive: a loop collected unclosed takes its record with it); the
// arrivals, the one road every finished operation takes to the loop thread
// (see `deliver`); the count and the list of this loop's operations in
// flight; and the per-loop service of a backend kind (the io_uring ring).
//
// The road: whatever produced a result (a ring completion, a pool worker,
// the stream waiter, the closing thread, or the loop thread itself when a
// result is ready at submission), the operation is queued in `arrivals_` and
// the doorbell is rung once per batch: an eventfd the loop watches with
// add_reader, or, for a loop that cannot watch descriptors,
// call_soon_threadsafe (call_soon on the loop's own thread). The loop thread's `drain` settles at
// most a batch of them (`iocp_batch_size`, adapted to the arrival rate) through settle_operation
// and rings again for the rest, so other callbacks run in between. The one shortcut is in place: a
// result ready at submission is settled at once while the loop's in-place window is open (the same
// settle_operation, entered on the loop thread).
//
// Retirement (cleanup(), the loop closed or collected, exit, fork) ends a
// record: every operation not yet settled is withdrawn (its future fails
// with a "cleaned up" error on a live loop, or is let go for a closed one),
// the doorbell is taken down, and the service is shut down once the
// interpreter is released (cancel, then drain: never while the kernel may
// still write into an operation's memory). Files bound to a retired record
// bind again at their next operation.
// Locking: `mutex_` (a leaf lock) guards the service and the Python
// references; `arrivals_mutex_` (a leaf lock) guards the arrivals, the
// doorbell and the batch size; `ops_mutex_` (a leaf lock) guards the
// operations list. None is held while Python code runs, nor together with
// another. The table has its own mutex, never held together with a record's.
// `inflight` is an atomic read without a lock.
// Threads: producers are pool workers, ring completion threads, the stream
// waiter, the closing thread and the loop thread; `drain` runs on the loop
// thread only.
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
    // Passes on what the loop thread handed the service during the loop's
    // turn (requests left for its own thread to enter). Any thread; from the
    // loop's drain, and from the sweep thread for a loop that stopped turning.
    virtual void flush_handed_off() noexcept {}
};

class LoopRecord : public std::enable_shared_from_this<LoopRecord> {
public:
    // The record of `loop`, created on first need. Interpreter held.
    // Throws std::runtime_error when the loop has no call_soon_threadsafe or
    // create_future.
    static std::shared_ptr<LoopRecord> for_loop(PyObject *loop);
    // Tells the record of the running loop that the operation of `future`
    // was given up (abandon_operation_of); the operation, or null when no
    // loop runs or none is listed. Interpreter held.
    static OpContext *abandon_on_running_loop(const PyObject *future);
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
    // record (interpreter held), and from the sweep thread every
    // kClosedLoopSweep while records exist (through a NativeEntry), so a
    // closed loop's requests, ring and descriptors do not outlive it.
    // Where the rings of the retired records are shut down: `Here` (the
    // interpreter is let go of while they drain) or `Later`, by the sweep
    // thread, for a caller that must not wait (a loop thread).
    enum class Shutdown : uint8_t { Here, Later };
    static void release_closed_loops(Shutdown shutdown);
    // Rings again for every record whose arrivals wait with no drain on its
    // way. Interpreter held (the sweep thread, through a NativeEntry).
    static void ring_stranded_arrivals();
    // In a child made by fork(): every record belongs to the parent's loops,
    // so all are retired without touching Python (their references are left
    // as they are) and files bind afresh at their next operation.
    static void after_fork_in_child() noexcept;

    // Within one native call the running loop of its thread cannot change:
    // a call that starts many operations of one record (a batch) asks once
    // whether this thread runs the loop, and the operations it settles in
    // place use that answer rather than asking asyncio again for each.
    class LoopThreadKnown {
    public:
        explicit LoopThreadKnown(const LoopRecord *record);
        ~LoopThreadKnown();
        LoopThreadKnown(const LoopThreadKnown &) = delete;
        LoopThreadKnown &operator=(const LoopThreadKnown &) = delete;

    private:
        const LoopRecord *previous_record_;
        bool previous_answer_;
    };
    // Stops the sweep thread (closed loops, deferred ring shutdowns); it
    // restarts on demand. Joins: call without holding the interpreter.
    static void stop_sweep_thread();

    // How often the sweep thread looks for closed loops while records exist.
    static constexpr auto kClosedLoopSweep = std::chrono::milliseconds(500);

    // The one road of a finished operation to its future (any thread,
    // interpreter held or not): queued in the arrivals, the doorbell rung
    // once per batch, settled on the loop thread by settle_operation. False
    // when the record takes nothing any more (retired): the caller settles
    // the operation itself (settle_late in backend_base.h).
    bool deliver(OpContext *ctx, int64_t result, bool on_loop_thread = false);
    // Loop thread, interpreter held: a result ready at submission, settled at
    // once while the in-place window is open, else queued like any other
    // arrival so the awaiting task yields and the loop runs others first.
    void deliver_in_place(OpContext *ctx, int64_t result, bool must_settle_now);
    // Interpreter held: the outcome of an operation this retired record took
    // no more goes to the loop through call_soon_threadsafe, or is let go of
    // with a closed loop. References taken over; either may be null.
    void deliver_late(PyObject *method, PyObject *value);

    // Interpreter held: the service was handed requests to pass on
    // (LoopService::flush_handed_off) once this turn of the loop is over; the
    // next drain does it, and one is scheduled if none is on its way. Off the
    // loop's thread the service is flushed at once.
    void flush_service_after_this_turn();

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
    // True while the in-place window is open; false when the loop must run
    // first. Loop thread.
    bool may_resolve_in_place() const noexcept;
    // How long the loop thread may go on resolving operations in place
    // (finished at submission, like a fully cached read) before the rest go
    // through the loop: a task awaiting one cached read after another would
    // otherwise never yield, and other tasks and callbacks would starve.
    // Every drain, which runs as a loop callback, opens a new window.
    static constexpr int64_t kInlineWindowNs = 500'000;
    // asyncio's own loops run the timers that fell due after the callbacks
    // already ready in the same turn, so a tick waits out up to two turns
    // of the loop: its window is shorter, for the loop's lag to stay under
    // a millisecond. (uvloop runs due timers first.)
    static constexpr int64_t kInlineWindowSelectorNs = 200'000;

    // Operations of this loop made and not yet released: counted once by
    // new_operation, uncounted once by release_operation.
    std::atomic<int64_t> inflight{0};

    ~LoopRecord();

private:
    // OpContext's fields, for the template above (backend_base.h includes
    // this header).
    static OpContext *next_listed(const OpContext *op) noexcept;
    static const void *owner_of(const OpContext *op) noexcept;
    static void mark_abandoned(OpContext *op) noexcept;

    struct Arrival {
        OpContext *ctx;
        int64_t result;
    };

    LoopRecord(uint64_t max_batch, bool adaptive, uint32_t target_latency_us);
    // Interpreter held. Withdraws every operation not yet settled (failing
    // its future on a live loop), takes the doorbell down and drops the loop
    // references. Returns the service, to be shut down once the interpreter
    // is released.
    std::shared_ptr<LoopService> retire(bool loop_alive, Withdrawal withdrawal = Withdrawal::Fail);
    // Fails the withdrawn futures on the loop when `fail`, else lets go of them.
    void withdraw_operations(bool fail);
    // Schedules `body` on the loop's thread; false (error cleared) when the
    // loop is closed or gone.
    bool run_on_loop(PyObject *body) const;
    // The same from the loop's own thread (call_soon: no wake-up needed).
    bool call_soon(PyObject *body) const;
    // Calls the loop's `method_name(body)`; false (error cleared) when the
    // loop is closed or gone.
    bool schedule_on_loop(PyObject *method_name, PyObject *body) const;
    // The loop's weak reference called back: its loop is being collected.
    static void forget_collected(const std::shared_ptr<LoopRecord> &record);
    // Sets up the doorbell: an eventfd the loop watches with add_reader.
    // Loop thread; a loop that refuses rings through call_soon_threadsafe.
    void open_doorbell(PyObject *loop);
    void close_doorbell(bool loop_alive, Withdrawal withdrawal);
    // Rings through call_soon_threadsafe (taking the interpreter when this
    // thread does not hold it), or call_soon on the loop's own thread; false
    // when the loop refused.
    bool ring_through_loop(bool on_loop_thread = false);
    // The same; when refused, the doorbell counts as unrung again.
    void ring_through_loop_or_unring(bool on_loop_thread);
    // Under arrivals_mutex_, with an eventfd: one write wakes the loop.
    void write_doorbell_locked() noexcept;
    // The loop's callback: settles one batch of arrivals, rings again for the
    // rest.
    void drain();
    // Shuts the services down without the interpreter, then completes what
    // they gave back. Interpreter held on entry and exit.
    static void shut_down_services(std::vector<std::shared_ptr<LoopService>> &services);
    // This thread runs this record's loop now. Interpreter held.
    bool runs_here() const;
    // Rings again when arrivals wait and no drain is on its way (a ring the
    // loop refused). Interpreter held.
    void ring_if_stranded();

    // Set before the record is shared; read with the interpreter held.
    PyObject *loop_weak_ = nullptr;       // strong reference to a weakref
    const PyObject *loop_key_ = nullptr;  // identity in the table
    std::mutex mutex_;
    PyObject *drain_callable_ = nullptr;    // GUARDED_BY(mutex_), strong
    std::shared_ptr<LoopService> service_;  // GUARDED_BY(mutex_)
    // release on retire, acquire by holders deciding to rebind.
    std::atomic<bool> retired_{false};
    // The arrivals. `arrivals_mutex_` (a leaf) guards the vectors, the
    // doorbell and its descriptor's lifetime; producers take it without the
    // interpreter.
    std::mutex arrivals_mutex_;
    std::vector<Arrival> arrivals_;        // GUARDED_BY(arrivals_mutex_), oldest first
    std::vector<Arrival> arrivals_spare_;  // GUARDED_BY(arrivals_mutex_): recycled storage
    bool accepting_ = true;                // GUARDED_BY(arrivals_mutex_): false once retired
    bool rung_ = false;                    // GUARDED_BY(arrivals_mutex_): a drain is on its way
    int doorbell_fd_ = -1;                 // GUARDED_BY(arrivals_mutex_); -1: call_soon_threadsafe
    BatchThreshold threshold_;             // GUARDED_BY(arrivals_mutex_)
    bool doorbell_watched_ = false;        // loop thread / retirer, interpreter held
    // The service waits for the next drain to flush what it was handed.
    // Set by the loop thread; exchanged by the drain and the sweep thread.
    std::atomic<bool> service_flush_due_{false};
    // Flushes the service when a flush is due. Any thread.
    void flush_service_if_due();
    // Operations owed a delivery, newest first.
    std::mutex ops_mutex_;
    OpContext *ops_head_ = nullptr;  // GUARDED_BY(ops_mutex_)

    // Steady-clock start of the current in-place window. relaxed: a rough
    // bound, touched by the loop thread almost always.
    std::atomic<int64_t> inline_window_start_ns_{0};
    // The in-place window of this loop's kind; set once, before the record
    // is shared.
    int64_t inline_window_ns_ = kInlineWindowNs;

    // How many arrivals one drain settles, learnt from the loop's turns. The
    // tasks a drain wakes run in the loop's next turn, before its timers on
    // asyncio's loops: a drain that wakes 64 tasks of 10 µs each makes a
    // 0.6 ms turn, and a timer late by two of them. The span from one drain
    // to the next is a turn of the loop (or longer, when it waited for
    // results); each drain sizes the next so that the turns it wakes stay
    // within the turn budget, half of the lag a timer may suffer on its
    // loop's kind. An overestimate (a loop that waited) corrects itself: the
    // arrivals left over ring at once, and their short turn grows the cap.
    // Loop thread only (the drain).
    static constexpr int64_t kTurnBudgetNs = 300'000;
    static constexpr size_t kSmallestTurnCap = 8;
    size_t turn_cap_ = SIZE_MAX;
    size_t settled_last_drain_ = 0;
    int64_t last_drain_ns_ = 0;
    size_t learn_turn_cap(int64_t now_ns);
};

}  // namespace quillmoss
