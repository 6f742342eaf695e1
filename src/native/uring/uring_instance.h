// One io_uring ring per event loop (the loop record's service), with the
// thread that harvests its completions.
//
// Owns: the ring, its eventfd (`wake_fd_`, used only to wake the completion
// thread through a one-shot poll), the completion thread, the FIFO of requests
// that found the submission queue full, and the count of requests the kernel
// has not given back (`in_kernel_`). Every operation submitted is given back
// exactly once: harvested by the completion thread, reaped inline by the
// submitting thread, or returned by `shut_down` (completed, or cancelled with
// -ECANCELED). The ring itself is torn down only once that count is zero; a
// ring whose kernel side does not let go in time is kept, never unmapped
// under a request.
// Locking: `sq_mutex_` guards every use of the submission queue and
// `pending_`; `cq_mutex_` guards every walk of the completion queue and every
// move of its head. Both are leaves, never held together nor while the
// interpreter is being taken. `start_mutex_` serialises the thread start.
// Threads: Python threads submit (and reap inline, try-locking `cq_mutex_`
// only, so they never wait for the completion thread); the completion thread
// hands what it harvests to the loops' inboxes and takes the interpreter only
// for a loop that has none.
// Lifetime: shared by the loop record and every backend bound to the loop;
// the record shuts it down when it retires.
#pragma once

#include <Python.h>
#include <liburing.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/backend_base.h"
#include "core/loop_record.h"

namespace quillmoss {

struct PendingRequest {
    OpContext *context;  // never null; becomes the request's user data
    uint32_t opcode;
    int32_t fd;
    uint64_t addr;
    uint32_t len;
    uint64_t offset;
    // A pipe, FIFO, socket or terminal: its reads wait for data, which the
    // kernel does by polling, never by parking one of its workers.
    bool stream = false;
    // A call on paths fills its own entry from its record (paths/); the
    // fields above then say nothing but the context.
    void (*prepare)(io_uring_sqe *sqe, OpContext *context) = nullptr;
};

// A harvested completion: the operation and the kernel's result.
using Harvested = std::pair<OpContext *, int32_t>;

class UringInstance final : public LoopService, public std::enable_shared_from_this<UringInstance> {
public:
    static constexpr unsigned kInlineReapLimit = 32;
    // Largest transfer the kernel may copy inside the submitting call.
    static constexpr uint32_t kInlineCopyLimit = 64 * 1024;

    // How long shut_down lets requests finish by themselves before it cancels
    // the rest, and how long it then waits for the cancellations.
    static constexpr auto kShutdownGrace = std::chrono::milliseconds(200);
    static constexpr auto kCancelWait = std::chrono::milliseconds(1000);

    // Sets up a ring and starts its completion thread. Empty when the
    // eventfd, the ring or the wake poll cannot be had.
    static std::shared_ptr<UringInstance> set_up(uint32_t queue_depth, bool sqpoll);
    // The ring of `record`'s loop, set up with the configured depth on first
    // use. Empty when it cannot be had. Interpreter held.
    static std::shared_ptr<UringInstance> of_loop(LoopRecord &record);

    ~UringInstance() override;
    UringInstance(const UringInstance &) = delete;
    UringInstance &operator=(const UringInstance &) = delete;

    // Queues a request (behind any already waiting) and submits it. False
    // once the ring is shut down: the request was not taken.
    bool submit(const PendingRequest &request);
    // Queues a request like `submit`, but leaves entering the kernel to the
    // completion thread, woken by flush_handed_off once the loop's turn is
    // over (the loop record's drain). For reads the page cache does not
    // hold: entering the kernel with them starts their disk reads, in the
    // entering thread, which the block layer may make wait for a free
    // request slot; and a whole turn's requests go to the disk together.
    // Returns whether the caller must ask for the flush (the first request
    // handed over since the last one); false with `taken` false once the
    // ring is shut down.
    bool hand_off(const PendingRequest &request, bool &taken);
    void flush_handed_off() noexcept override;
    // Asks the kernel to give back the request of `ctx`: it completes with
    // -ECANCELED (or its result, when it was ending anyway). Any thread.
    void cancel_request_of(const OpContext *ctx);
    // Takes up to kInlineReapLimit completions for the submitting thread,
    // stopping before any internal (user data 0) entry. Returns how many.
    unsigned reap_inline(Harvested (&out)[kInlineReapLimit]);
    // Ends the completion thread, lets requests finish for kShutdownGrace,
    // cancels the rest and gives every operation back. Without the
    // interpreter; bounded.
    void shut_down(ReturnedOperations &returned) override;

    bool idle() const noexcept override { return in_kernel() == 0; }
    bool alive() const noexcept { return alive_.load(std::memory_order_acquire); }
    int64_t in_kernel() const noexcept { return in_kernel_.load(std::memory_order_acquire); }
    uint32_t queue_depth() const noexcept { return queue_depth_; }
    // Whether the running kernel knows `opcode` (asked once, at set-up).
    bool supports(uint8_t opcode) const noexcept {
        return opcode < kProbedOpcodes && supported_[opcode];
    }

private:
    UringInstance(uint32_t queue_depth, bool sqpoll);
    void start_completion_thread();
    void stop_completion_thread();
    // Takes every available completion into `out`; true when an internal
    // one (a wake-up) was among them. cq_mutex_ held by the caller.
    bool take_completions_locked(std::vector<Harvested> &out);
    bool init_ring();
    void learn_supported_opcodes();
    bool arm_wake_poll_locked();
    bool arm_retry_timer_locked();
    void fill_locked(io_uring_sqe *sqe, const PendingRequest &request);
    // Takes an entry for `request` (behind any already waiting), or queues
    // it for one; counts it as in the kernel.
    void queue_locked(const PendingRequest &request);
    // Empties the wake-up counter, so the next armed poll waits for a new one.
    void consume_wake() noexcept;
    void drain_pending_locked();
    void wake_thread() noexcept;
    static void completion_loop(UringInstance *self);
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
    // Operations submitted (or waiting for an entry) and not yet given back.
    std::atomic<int64_t> in_kernel_{0};
    int wake_fd_ = -1;
    uint32_t queue_depth_;
    bool sqpoll_;
    std::mutex sq_mutex_;
    std::deque<PendingRequest> pending_;  // GUARDED_BY(sq_mutex_)
    // Requests were handed over and wait for flush_handed_off.
    bool handed_off_ = false;  // GUARDED_BY(sq_mutex_)
    // flush_handed_off woke the completion thread, which has not entered yet.
    bool flush_woke_ = false;  // GUARDED_BY(sq_mutex_)
    std::mutex cq_mutex_;
    // The kernel's answer to the opcode probe; written before the ring is
    // shared, read-only afterwards.
    static constexpr unsigned kProbedOpcodes = 64;
    bool supported_[kProbedOpcodes] = {};
};

}  // namespace quillmoss
