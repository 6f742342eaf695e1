// Reads from idle streams without holding a worker: the worker-pool
// backend's way to wait for a pipe, FIFO, socket or terminal.
//
// A read of a stream may wait for as long as the other end stays quiet. A
// worker blocked in it would be lost to every other file for that long (two
// idle pipes starve a two-worker pool), so the pool backend hands such a read
// here instead: one thread watches every waiting stream with epoll and, once
// a stream is readable, reads the piece without blocking (RWF_NOWAIT) and
// completes it as a worker would. Streams that cannot be read that way
// (terminals) go to the pool once they are readable, when the read no longer
// waits.
//
// Owns: the epoll instance, its wake-up eventfd, the watching thread and the
// set of operations being watched. Each watched operation is given back
// exactly once: read by the thread, or completed with ECANCELED by `stop`.
// Locking: `mutex_` (a leaf) guards `watched_`, the thread's start and the
// descriptors; nothing is delivered while it is held.
// Threads: any thread may watch (the loop thread, a worker, the ring's
// completion thread carrying a transfer on); interpreter-free.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "quillmoss/bridge/backend_base.h"

namespace quillmoss {

class StreamWaiter {
public:
    static StreamWaiter &instance();

    // Reads the next piece of `ctx` (which pins its backend) once its
    // stream is readable. False when the stream cannot be watched: the
    // caller reads it the blocking way.
    bool watch(OpContext *ctx);
    // Ends the thread; every operation still waiting completes with
    // ECANCELED. The next watch starts it again.
    void stop();
    // In a child made by fork(): forget the parent's thread, descriptors and
    // operations.
    void after_fork_in_child() noexcept;

    StreamWaiter(const StreamWaiter &) = delete;
    StreamWaiter &operator=(const StreamWaiter &) = delete;

private:
    StreamWaiter() = default;
    bool start_locked();
    void watch_loop();
    // A watched stream became readable: read it now.
    void read_ready(OpContext *ctx);

    std::mutex mutex_;
    int epoll_fd_ = -1;  // GUARDED_BY(mutex_) for setup and teardown
    int wake_fd_ = -1;   // GUARDED_BY(mutex_) for setup and teardown
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::unordered_set<OpContext *> watched_;  // GUARDED_BY(mutex_)
};

}  // namespace quillmoss
