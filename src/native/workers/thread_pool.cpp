#include "workers/thread_pool.h"

#include <pthread.h>

#include <utility>

namespace quillmoss {

GlobalThreadPool &GlobalThreadPool::instance() {
    // Never destroyed: at process exit a worker let go by stop() may still be
    // returning from its task, and the pool it returns to must still exist.
    // Idle workers simply end with the process.
    static auto *pool = new GlobalThreadPool();
    return *pool;
}

void GlobalThreadPool::ensure_started(unsigned count) {
    if (started_count_.load(std::memory_order_acquire) != 0) return;
    std::lock_guard lock(mutex_);
    if (!workers_.empty()) return;
    if (count == 0) {
        started_count_.store(0, std::memory_order_release);
        return;
    }
    workers_.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
        auto finished = std::make_shared<std::atomic<bool>>(false);
        std::jthread thread(
            [this, finished](const std::stop_token &stop) { worker_loop(stop, *finished); });
        workers_.push_back({std::move(thread), std::move(finished)});
    }
    started_count_.store(count, std::memory_order_release);
}

void GlobalThreadPool::submit(Task task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
        queued_.store(static_cast<int64_t>(tasks_.size()), std::memory_order_relaxed);
    }
    task_ready_.notify_one();
}

namespace {
thread_local bool is_worker = false;
}  // namespace

bool GlobalThreadPool::on_worker_thread() noexcept { return is_worker; }

void GlobalThreadPool::worker_loop(const std::stop_token &stop, std::atomic<bool> &finished) {
    is_worker = true;
    // The pool's workers and the sweep thread carry this name, so tools and
    // tests can tell them apart. Named from inside: naming another thread
    // writes its /proc entry, a file write the loop thread must not make.
    pthread_setname_np(pthread_self(), "quillmoss-batch");
    std::unique_lock lock(mutex_);
    for (;;) {
        if (tasks_.empty()) {
            if (stop.stop_requested()) break;
            idle_.fetch_add(1, std::memory_order_relaxed);
            task_ready_.wait_for(lock, kStopCheckInterval);
            idle_.fetch_sub(1, std::memory_order_relaxed);
            continue;
        }
        Task task = std::move(tasks_.front());
        tasks_.pop_front();
        queued_.store(static_cast<int64_t>(tasks_.size()), std::memory_order_relaxed);
        lock.unlock();
        task();
        task = Task();  // destroyed outside the lock
        lock.lock();
    }
    finished.store(true, std::memory_order_release);
    worker_left_.notify_all();
}

void GlobalThreadPool::stop(std::chrono::milliseconds grace) {
    if (started_count_.exchange(0, std::memory_order_acq_rel) == 0) return;
    std::vector<Worker> leaving;
    {
        std::unique_lock lock(mutex_);
        for (auto &worker : workers_) worker.thread.request_stop();
        leaving.swap(workers_);
        task_ready_.notify_all();
        auto all_left = [&] {
            for (auto &worker : leaving) {
                if (!worker.finished->load(std::memory_order_acquire)) return false;
            }
            return true;
        };
        worker_left_.wait_for(lock, grace, all_left);
    }
    for (auto &worker : leaving) {
        if (worker.finished->load(std::memory_order_acquire)) {
            worker.thread.join();
        } else {
            worker.thread.detach();
        }
    }
}

void GlobalThreadPool::after_fork_in_child() noexcept {
    new (&mutex_) std::mutex();
    new (&task_ready_) std::condition_variable();
    new (&worker_left_) std::condition_variable();
    // Joinable handles of threads that do not exist here: never destroy them.
    new std::vector<Worker>(std::move(workers_));
    workers_.clear();
    new std::deque<Task>(std::move(tasks_));
    tasks_.clear();
    queued_.store(0, std::memory_order_relaxed);
    idle_.store(0, std::memory_order_relaxed);
    started_count_.store(0, std::memory_order_release);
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
