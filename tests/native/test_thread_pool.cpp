/*
 * Exercises the process-wide GlobalThreadPool singleton through ensure_started, submit, stop and
 * its counters. All tests share one instance, so TearDown stops it after each test and the next
 * one starts with no workers. Tasks report back through promises, and waits are capped so a lost
 * task fails the test instead of hanging it. The tests check FIFO order with one worker, a fixed
 * size while running, queuing while stopped, and how stop treats busy and stuck workers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <vector>

#include "workers/thread_pool.h"

namespace quillmoss {
namespace {

using namespace std::chrono_literals;

// Waits for `done` for at most two seconds; a hang fails the test.
bool wait_for(std::future<void> &done) { return done.wait_for(2s) == std::future_status::ready; }

class ThreadPoolTest : public ::testing::Test {
protected:
    void TearDown() override { pool().stop(); }
    static GlobalThreadPool &pool() { return GlobalThreadPool::instance(); }
};

TEST_F(ThreadPoolTest, OneWorkerRunsTasksInSubmissionOrder) {
    // A single worker is what makes submission order observable; with several, tasks 0..99 could
    // append out of order.
    pool().ensure_started(1);
    std::mutex mutex;
    std::vector<int> order;
    std::promise<void> finished;
    for (int i = 0; i < 100; ++i) {
        pool().submit([&, i] {
            {
                std::lock_guard lock(mutex);
                order.push_back(i);
            }
            // Outside the lock: the test may return (and destroy the mutex)
            // as soon as the promise is kept.
            if (i == 99) finished.set_value();
        });
    }
    auto done = finished.get_future();
    ASSERT_TRUE(wait_for(done));
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

TEST_F(ThreadPoolTest, RunningPoolKeepsItsSizeUntilStopped) {
    pool().ensure_started(4);
    // While the pool is running the second call changes nothing: the count stays 4, not 8, and a
    // new size only takes effect after stop.
    pool().ensure_started(8);
    EXPECT_EQ(pool().started_count(), 4u);
    EXPECT_EQ(pool().worker_threads(), 4u);
    pool().stop();
    EXPECT_EQ(pool().worker_threads(), 0u);
    pool().ensure_started(8);
    EXPECT_EQ(pool().started_count(), 8u);
}

TEST_F(ThreadPoolTest, StopOnIdlePoolIsHarmlessAndCountZeroStartsNothing) {
    pool().stop();
    pool().stop();
    pool().ensure_started(0);
    EXPECT_EQ(pool().started_count(), 0u);
    EXPECT_EQ(pool().worker_threads(), 0u);
}

TEST_F(ThreadPoolTest, TaskQueuedWhileStoppedRunsOnceWorkersStart) {
    std::promise<void> ran;
    pool().submit([&] { ran.set_value(); });
    auto done = ran.get_future();
    // Because no worker exists yet, the task stays queued, so its promise is still unkept after
    // 100 ms.
    EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout);
    EXPECT_EQ(pool().queued(), 1u);
    pool().ensure_started(2);
    EXPECT_TRUE(wait_for(done));
}

// One worker held inside a task until `release`, with one more task queued
// behind it.
struct BusyWorker {
    std::promise<void> release;
    std::atomic<int> later_runs{0};

    // Returns only once the first task is running, so the worker is known to be busy and the
    // second task waits in the queue behind it.
    explicit BusyWorker(GlobalThreadPool &pool) {
        pool.ensure_started(1);
        std::promise<void> started;
        auto release_future = release.get_future().share();
        pool.submit([&started, release_future] {
            started.set_value();
            release_future.wait();
        });
        pool.submit([this] { later_runs++; });
        auto began = started.get_future();
        EXPECT_TRUE(wait_for(began));
    }
};

TEST_F(ThreadPoolTest, StopJoinsWorkersAfterTheyRunTheQueueDown) {
    BusyWorker busy(pool());
    auto &release = busy.release;
    auto &later_runs = busy.later_runs;

    // stop runs on another thread because it blocks while the worker is held; if it is still
    // pending after 100 ms, it is waiting on that worker.
    auto stopping = std::async(std::launch::async, [&] { pool().stop(); });
    EXPECT_EQ(stopping.wait_for(100ms), std::future_status::timeout)
        << "stop must join the busy worker";
    release.set_value();
    ASSERT_EQ(stopping.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(pool().worker_threads(), 0u);
    // A task queued before the stop (a write whose loop went away) still ran.
    EXPECT_EQ(later_runs.load(), 1);
    EXPECT_EQ(pool().queued(), 0u);
}

TEST_F(ThreadPoolTest, StopLetsGoOfAStuckWorkerAndKeepsTheRestQueued) {
    BusyWorker busy(pool());
    auto &release = busy.release;
    auto &later_runs = busy.later_runs;

    auto begin = std::chrono::steady_clock::now();
    // The held worker is never released here, so stop returns only after kStopGrace has passed,
    // leaving the worker and the queued task behind.
    pool().stop();
    EXPECT_GE(std::chrono::steady_clock::now() - begin, GlobalThreadPool::kStopGrace);
    EXPECT_EQ(pool().worker_threads(), 0u);
    EXPECT_EQ(later_runs.load(), 0);
    EXPECT_EQ(pool().queued(), 1u);
    release.set_value();  // the detached worker runs the rest, then leaves
    // The detached worker cannot be joined, so the test polls every 1 ms for up to 2 s.
    auto deadline = std::chrono::steady_clock::now() + 2s;
    while (later_runs.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(later_runs.load(), 1);
}

TEST_F(ThreadPoolTest, IdleWorkersNoticeStopWithinTheirCheckInterval) {
    pool().ensure_started(4);
    // The pause lets the four workers reach their idle wait, so the timing measures how fast idle
    // workers notice stop.
    std::this_thread::sleep_for(10ms);
    auto begin = std::chrono::steady_clock::now();
    pool().stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 500ms);
}

}  // namespace
}  // namespace quillmoss
