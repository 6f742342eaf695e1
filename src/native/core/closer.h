// Closes descriptors and finishes asynchronous closes off the loop thread:
// one thread for the process ("quillmoss-close").
//
// `close(2)` may wait: on the last reference to a file it can flush to the
// disk (NFS, FUSE) or tear down a socket. The loop thread never makes it.
// The last share of a descriptor let go on a thread holding the interpreter
// (an operation released on the loop, a file dropped there) hands its number
// here; any other thread closes it where it is.
// An awaitable close (FileBackend::close) is an operation of its own: the
// file is closed at once for new operations, and this thread waits for the
// ones before it to end, at most until the close's deadline. Then it asks
// the backend to cancel what is still pending, lets go of the file's share
// of the descriptor (closing it, unless an operation the kernel cannot stop
// still holds a share: then that operation's end closes it) and completes
// the close operation, which settles its future on the loop.
// Owns: the thread, the numbers waiting to be closed and the closes waiting
// for their files' operations. Locking: `mutex_` (a leaf) guards both
// queues; nothing is closed or completed while it is held.
// Threads: any thread hands over; interpreter-free. The thread is started
// on demand, stopped by cleanup() and at exit (finishing every close at
// once) and forgotten in a child made by fork().
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace quillmoss {

struct OpContext;
class FileBackend;

class Closer {
public:
    using Clock = std::chrono::steady_clock;
    // How long operations cancelled at a close's deadline get to give
    // themselves back before the close is finished without them.
    static constexpr auto kCancelGrace = std::chrono::milliseconds(100);

    static Closer &instance();

    // Closes `number` now, or on the closer's thread when the calling
    // thread holds the interpreter.
    void close_number(int number) noexcept;
    // Numbers handed over and not closed yet. A caller that could close its
    // number elsewhere (a worker) does so while this is high: descriptors
    // piling up here would run a process into its limit, and push new
    // numbers up to where the kernel must grow its table.
    int64_t unclosed() const noexcept { return unclosed_.load(std::memory_order_relaxed); }
    // Finishes the close operation `ctx` (counted in its backend's
    // in-flight operations) once the others of its backend ended, or at
    // `deadline`. False when no thread could be started: nothing was taken.
    bool finish_close(OpContext *ctx, Clock::time_point deadline);
    // An operation of a closing file ended: look again.
    void wake() noexcept;
    // Closes what is queued, finishes every close now (what they wait for
    // goes on and keeps the number open until it ends) and ends the thread;
    // the next hand-over starts it again.
    // Joins: call without holding the interpreter. `for_good` (at exit):
    // no thread starts again; numbers are closed where they are let go of.
    void stop(bool for_good = false);
    void after_fork_in_child() noexcept;

    Closer(const Closer &) = delete;
    Closer &operator=(const Closer &) = delete;

private:
    struct Closing {
        OpContext *ctx;
        Clock::time_point deadline;
        bool cancelled = false;   // what was pending at the deadline was told to stop
        uint64_t generation = 0;  // of the thread it was handed to
    };

    Closer() = default;
    bool start_locked() noexcept;
    void run(uint64_t generation);
    // One pass over the closes: finishes those that are due (mutex_ held on
    // entry and exit; released while finishing). Returns the next time to
    // look.
    Clock::time_point finish_due(std::unique_lock<std::mutex> &lock);

    std::mutex mutex_;
    std::condition_variable work_;
    std::thread thread_;  // GUARDED_BY(mutex_)
    // Each thread runs until a stop() covers its generation; a thread
    // started while an older one is being stopped (by cleanup() on another
    // thread) is not stopped with it.
    uint64_t generation_ = 0;           // GUARDED_BY(mutex_): the newest thread's
    uint64_t stopped_through_ = 0;      // GUARDED_BY(mutex_)
    bool stopped_for_good_ = false;     // GUARDED_BY(mutex_)
    bool woken_ = false;                // GUARDED_BY(mutex_)
    std::vector<int> numbers_;          // GUARDED_BY(mutex_)
    std::atomic<int64_t> unclosed_{0};  // relaxed: a hint for callers
    std::vector<Closing> closings_;     // GUARDED_BY(mutex_)
};

}  // namespace quillmoss
