/*
 * A process-wide pool of worker threads fed from one FIFO of tasks: submit appends under mutex_
 * and wakes one worker, and workers pop from the front and run each task outside the lock.
 * ensure_started starts the workers lazily and stop joins them, after which ensure_started may
 * start a fresh set. Tasks still queued when the pool is destroyed are dropped unrun.
 */
#include "quillmoss/pool/thread_pool.h"

#include <utility>

namespace quillmoss {

GlobalThreadPool &GlobalThreadPool::instance() {
    static GlobalThreadPool pool;
    return pool;
}

GlobalThreadPool::~GlobalThreadPool() {
    stop();
    std::lock_guard lock(mutex_);
    tasks_.clear();  // destroyed without being run
}

void GlobalThreadPool::ensure_started(unsigned count) {
    // This check skips the lock; the recheck of workers_ under the lock stops two racing callers
    // from both starting threads.
    if (started_count_.load(std::memory_order_acquire) != 0) return;
    std::lock_guard lock(mutex_);
    if (!workers_.empty()) return;
    if (count == 0) {
        started_count_.store(0, std::memory_order_release);
        return;
    }
    workers_.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
        workers_.emplace_back([this](std::stop_token stop) { worker_loop(stop); });
    }
    started_count_.store(count, std::memory_order_release);
}

void GlobalThreadPool::submit(Task task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    task_ready_.notify_one();
}

void GlobalThreadPool::worker_loop(std::stop_token stop) {
    while (!stop.stop_requested()) {
        Task task;
        {
            std::unique_lock lock(mutex_);
            while (tasks_.empty()) {
                if (stop.stop_requested()) return;
                // The timed wait lets a worker notice a stop request even if no notification
                // reaches it.
                task_ready_.wait_for(lock, kStopCheckInterval);
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }
}

void GlobalThreadPool::stop() {
    // Exchanging to zero lets only one caller join. Joining happens outside the lock because a
    // worker needs it to leave its wait.
    if (started_count_.exchange(0, std::memory_order_acq_rel) == 0) return;
    std::vector<std::jthread> joining;
    {
        std::lock_guard lock(mutex_);
        for (auto &worker : workers_) worker.request_stop();
        joining.swap(workers_);
    }
    task_ready_.notify_all();
    for (auto &worker : joining) worker.join();
}

size_t GlobalThreadPool::queued() const {
    std::lock_guard lock(mutex_);
    return tasks_.size();
}

size_t GlobalThreadPool::worker_threads() const {
    std::lock_guard lock(mutex_);
    return workers_.size();
}

}  // namespace quillmoss
