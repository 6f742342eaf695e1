// The process-wide pool of worker threads that runs blocking tasks in FIFO
// order.
//
// Owns: the worker threads and the queue of tasks not yet taken.
// Locking: `mutex_` (a leaf lock) guards `workers_` and `tasks_`; no task ever
// runs while it is held. `started_count_` is read without the lock by the fast
// path of `ensure_started` and exchanged by `stop`.
// Threads: any thread may submit or start; `stop` joins, so a caller that holds
// the Python interpreter must release it around `stop` (a worker finishing a
// task may be waiting for the interpreter to deliver its result).
// Interpreter-free: tasks that touch Python take the interpreter themselves.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "workers/task.h"

namespace quillmoss {

class GlobalThreadPool {
public:
    // How long an idle worker sleeps before it looks at its stop token again.
    static constexpr auto kStopCheckInterval = std::chrono::milliseconds(50);
    // How long `stop` waits for the workers to run the queue down and leave.
    // A task blocked in the kernel (a read from an idle pipe) cannot be
    // interrupted; its worker is let go rather than waited on forever, and
    // ends by itself when its task returns.
    static constexpr auto kStopGrace = std::chrono::seconds(1);

    static GlobalThreadPool &instance();

    // Starts `count` workers unless the pool is running; a running pool keeps
    // its size until it is stopped. A count of 0 starts nothing.
    void ensure_started(unsigned count);
    void submit(Task task);
    // Stops and joins every worker (a worker stuck in a task for longer than
    // kStopGrace is detached instead). Workers run the tasks already queued
    // before they leave: an operation whose loop is gone still runs to
    // completion. Tasks left when every worker is stuck, or submitted while
    // the pool is stopped, stay queued and run once it is started again.
    void stop(std::chrono::milliseconds grace = kStopGrace);

    // In a child made by fork() only the forking thread exists: forget the
    // workers (their threads are gone; they are neither joined nor
    // destroyed), the tasks (they belong to the parent's operations) and
    // any lock state, so that the child starts its own pool on demand.
    void after_fork_in_child() noexcept;

    // Whether a task submitted now would wait in the queue (no worker is
    // idle for it). A hint, read without the lock.
    bool saturated() const noexcept {
        return queued_.load(std::memory_order_relaxed) >= idle_.load(std::memory_order_relaxed);
    }
    // Whether the calling thread is one of the pool's workers.
    static bool on_worker_thread() noexcept;

    uint32_t started_count() const noexcept {
        return started_count_.load(std::memory_order_acquire);
    }
    size_t queued() const;
    size_t worker_threads() const;

    GlobalThreadPool(const GlobalThreadPool &) = delete;
    GlobalThreadPool &operator=(const GlobalThreadPool &) = delete;

private:
    struct Worker {
        std::jthread thread;
        // Set by the worker as it leaves; shared so that a detached worker
        // can still write it.
        std::shared_ptr<std::atomic<bool>> finished;
    };

    GlobalThreadPool() = default;
    void worker_loop(const std::stop_token &stop, std::atomic<bool> &finished);

    mutable std::mutex mutex_;
    std::condition_variable task_ready_;
    std::condition_variable worker_left_;
    std::vector<Worker> workers_;  // GUARDED_BY(mutex_)
    std::deque<Task> tasks_;       // GUARDED_BY(mutex_)
    // acq_rel: a non-zero value published by ensure_started means the workers
    // vector is filled; stop exchanges it to 0 before joining.
    std::atomic<uint32_t> started_count_{0};
    // Written under mutex_, read anywhere (saturated()).
    std::atomic<int64_t> queued_{0};
    std::atomic<int64_t> idle_{0};
};

}  // namespace quillmoss
