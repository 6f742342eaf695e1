// One io_uring ring per event loop, with the thread that harvests its
// completions.
//
// Owns: the ring, its eventfd (`wake_fd_`, used only to wake the completion
// thread through a one-shot poll), the completion thread, the FIFO of requests
// that found the submission queue full, and one reference to its loop until
// it is stopped.
// Locking: `sq_mutex_` guards every use of the submission queue and
// `pending_`; `cq_mutex_` guards every walk of the completion queue and every
// move of its head. Both are leaves, never held together nor while the
// interpreter is being taken. `start_mutex_` serialises the thread start.
// Threads: Python threads submit (and reap inline, try-locking `cq_mutex_`
// only, so they never wait for the completion thread); the completion thread
// hands what it harvests to the loops' inboxes and takes the interpreter only
// for a loop that has none.
// Lifetime: shared by the registry and every backend bound to the loop; the
// last owner tears the ring down.
#pragma once

#include <Python.h>
#include <liburing.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "quillmoss/bridge/backend_base.h"

namespace quillmoss {

struct PendingRequest {
    OpContext *context;  // never null; becomes the request's user data
    uint32_t opcode;
    int32_t fd;
    uint64_t addr;
    uint32_t len;
    uint64_t offset;
};

// The requests a file may put on its loop's ring.
inline bool is_transfer_opcode(uint32_t opcode) noexcept {
    return opcode == IORING_OP_READ || opcode == IORING_OP_WRITE || opcode == IORING_OP_FSYNC;
}

// A harvested completion: the operation and the kernel's result.
using Harvested = std::pair<OpContext *, int32_t>;

class UringInstance {
public:
    static constexpr unsigned kInlineReapLimit = 32;
    // Largest transfer the kernel may copy inside the submitting call.
    static constexpr uint32_t kInlineCopyLimit = 64 * 1024;

    // Sets up a ring for `loop` (the instance takes its own reference).
    // Empty when the eventfd, the ring or the wake poll cannot be had.
    static std::shared_ptr<UringInstance> set_up(PyObject *loop, uint32_t queue_depth, bool sqpoll);

    ~UringInstance();
    UringInstance(const UringInstance &) = delete;
    UringInstance &operator=(const UringInstance &) = delete;

    // Starts the completion thread once; later calls do nothing.
    void start_completion_thread();
    // Queues a request (behind any already waiting) and submits it.
    void submit(const PendingRequest &request);
    // Takes up to kInlineReapLimit completions for the submitting thread,
    // stopping before any internal (user data 0) entry. Returns how many.
    unsigned reap_inline(Harvested (&out)[kInlineReapLimit]);
    // Ends the thread and drops the loop reference; the ring stays usable
    // through inline reaping until the last owner lets go.
    void stop();

    bool alive() const noexcept { return alive_.load(std::memory_order_acquire); }
    // True once its loop is closed (interpreter held).
    bool loop_closed() const;
    uint32_t queue_depth() const noexcept { return queue_depth_; }
    unsigned ring_entries() const noexcept { return ring_.sq.ring_entries; }
    uint32_t setup_flags() const noexcept { return ring_.flags; }

private:
    UringInstance(PyObject *loop, uint32_t queue_depth, bool sqpoll);
    bool init_ring();
    bool arm_wake_poll_locked();
    bool arm_retry_timer_locked();
    void fill_locked(io_uring_sqe *sqe, const PendingRequest &request);
    void drain_pending_locked();
    void wake_thread() noexcept;
    static void completion_loop(UringInstance *instance);
    // Harvests every available completion; returns whether a wake-up was seen.
    bool harvest_all(std::vector<Harvested> &out);
    void deliver(std::vector<Harvested> &batch);

    struct io_uring ring_ {};
    bool ring_ready_ = false;
    std::thread completion_thread_;
    // release stores by the stopper, acquire loads by the completion thread.
    std::atomic<bool> stop_{false};
    std::atomic<bool> thread_started_{false};  // exchanged under start_mutex_
    std::atomic<bool> alive_{true};
    std::mutex start_mutex_;
    PyObject *owner_loop_ = nullptr;  // strong until stop(); interpreter held to touch
    int wake_fd_ = -1;
    uint32_t queue_depth_;
    bool sqpoll_;
    std::mutex sq_mutex_;
    std::deque<PendingRequest> pending_;  // GUARDED_BY(sq_mutex_)
    std::mutex cq_mutex_;
};

}  // namespace quillmoss
