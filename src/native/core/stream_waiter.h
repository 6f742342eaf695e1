// Waits for streams without holding a thread per stream: one epoll thread
// for the process.
//
// A transfer on a pipe, FIFO, socket or terminal may wait for as long as the
// other end stays quiet. A worker blocked in it would be lost to every other
// file for that long (two idle pipes starve a two-worker pool), and a
// non-blocking descriptor answers EAGAIN at once, which retried at once is a
// spin. So such transfers wait here: the worker-pool backend hands every
// stream read over (`Wait::ReadHere`: once readable, the piece is read here
// without blocking, with RWF_NOWAIT, and completed as a worker would), and
// a piece that met EAGAIN on either backend waits here for readiness
// (`Wait::Readable`, `Wait::Writable`) and then goes back to its backend
// (`FileBackend::resume_transfer`), marked `stream_ready`. Streams that
// cannot be read without blocking (terminals) also go back, once readable.
//
// Owns: the epoll instance and its wake-up eventfd (made once, kept for the
// process), the watching thread (stopped by cleanup() and at exit, started
// again by the next watch) and the set of operations being watched. Each
// watched operation is given back exactly once: by the thread at its event,
// or completed with ECANCELED by `stop` once the thread is gone. Locking:
// `mutex_` (a leaf) guards `watched_`, the thread's start and the
// descriptors' creation; nothing is delivered while it is held.
// Threads: any thread may watch (the loop thread, a worker, the ring's
// completion thread carrying a transfer on); interpreter-free.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "core/backend_base.h"

namespace quillmoss {

class StreamWaiter {
public:
    static StreamWaiter &instance();

    enum class Wait : uint8_t { ReadHere, Readable, Writable };
    // Watches the stream of `ctx` (which pins its backend) for `what`.
    // False when the stream cannot be watched: nothing was taken.
    bool watch(OpContext *ctx, Wait what);
    // Ends the thread; every withdrawn operation still waiting completes
    // with ECANCELED (others go on waiting, on a new thread). The next watch
    // starts it again.
    void stop();
    // Gives back, with ECANCELED, every watched operation told to stop
    // (OpContext::abandoned). Any thread, interpreter held or not.
    void give_back_abandoned();
    // In a child made by fork(): forget the parent's thread, descriptors and
    // operations.
    void after_fork_in_child() noexcept;

    StreamWaiter(const StreamWaiter &) = delete;
    StreamWaiter &operator=(const StreamWaiter &) = delete;

private:
    StreamWaiter() = default;
    bool start_locked();
    void watch_loop();
    // A watched stream is ready: read it now, or hand the piece back.
    static void act_on(OpContext *ctx, Wait what);

    std::mutex mutex_;
    int epoll_fd_ = -1;  // set once under mutex_, then only read
    int wake_fd_ = -1;   // set once under mutex_, then only read
    std::thread thread_;
    // stop() is waiting for the thread: no new thread starts meanwhile.
    std::atomic<bool> stopping_{false};
    // What each watched operation waits for, and the number registered for
    // it: the stream's own, or a duplicate when another operation of the
    // same stream is watched already (a read and a write of one socket; an
    // epoll instance takes each open file once per number).
    struct Watch {
        Wait what;
        int fd;
        bool duplicate;
    };
    // Unregisters a watch (and closes its duplicate). mutex_ held.
    void forget_locked(const Watch &watch);
    std::unordered_map<OpContext *, Watch> watched_;  // GUARDED_BY(mutex_)
};

}  // namespace quillmoss
