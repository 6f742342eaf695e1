#include "uring/uring_instance.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "config/config.h"

namespace quillmoss {
namespace {

// The retry timer's interval. It must outlive any request that names it,
// which with kernel submission polling can be after submit returns: static.
const struct __kernel_timespec kRetryInterval = {1, 0};

// User data of the ring's own requests, which carry no operation: the
// wake-up poll and retry timer (whose completions wake the thread) and the
// cancellations a close or a cancelled future asks for.
constexpr uint64_t kInternalRequest = 0;
constexpr uint64_t kCancelRequest = 1;
constexpr bool is_internal(uint64_t user_data) { return user_data <= kCancelRequest; }

}  // namespace

UringInstance::UringInstance(uint32_t queue_depth, bool sqpoll)
    : queue_depth_(queue_depth), sqpoll_(sqpoll) {}

std::shared_ptr<UringInstance> UringInstance::set_up(uint32_t queue_depth, bool sqpoll) {
    std::shared_ptr<UringInstance> instance(new UringInstance(queue_depth, sqpoll));
    if (!instance->init_ring()) return nullptr;
    instance->learn_supported_opcodes();
    instance->start_completion_thread();
    return instance;
}

std::shared_ptr<UringInstance> UringInstance::of_loop(LoopRecord &record) {
    uint32_t depth = read_setting(&Config::io_uring_queue_depth);
    bool sqpoll = read_setting(&Config::io_uring_sqpoll);
    auto service =
        record.service([&]() -> std::shared_ptr<LoopService> { return set_up(depth, sqpoll); });
    return std::dynamic_pointer_cast<UringInstance>(service);
}

void UringInstance::learn_supported_opcodes() {
    // Kernels grow new request kinds release by release: a call asks here
    // whether its kind is known and takes the pool otherwise.
    io_uring_probe *probe = io_uring_get_probe_ring(&ring_);
    if (probe == nullptr) return;
    for (unsigned op = 0; op < kProbedOpcodes && op <= probe->last_op; ++op) {
        supported_[op] = (probe->ops[op].flags & IO_URING_OP_SUPPORTED) != 0;
    }
    io_uring_free_probe(probe);
}

bool UringInstance::init_ring() {
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ == -1) return false;
    // No COOP_TASKRUN: with it the kernel runs a deferred completion's task
    // work only when the submitting thread next enters the kernel, and the
    // loop thread may be asleep in epoll waiting for exactly that completion.
    // Without it the kernel nudges the submitter at once, so pipe reads,
    // cache misses and syncs are delivered while the loop sits idle.
    unsigned flags = sqpoll_ ? IORING_SETUP_SQPOLL : 0;
    int result = io_uring_queue_init(queue_depth_, &ring_, flags);
    if (result < 0 && flags != 0) result = io_uring_queue_init(queue_depth_, &ring_, 0);
    if (result < 0) {
        ::close(wake_fd_);
        wake_fd_ = -1;
        return false;
    }
    ring_ready_ = true;
    std::lock_guard lock(sq_mutex_);
    if (!arm_wake_poll_locked() || io_uring_submit(&ring_) < 0) {
        io_uring_queue_exit(&ring_);
        ring_ready_ = false;
        ::close(wake_fd_);
        wake_fd_ = -1;
        return false;
    }
    return true;
}

UringInstance::~UringInstance() {
    alive_.store(false, std::memory_order_release);
    stop_.store(true, std::memory_order_release);
    wake_thread();
    if (completion_thread_.joinable()) {
        if (completion_thread_.get_id() == std::this_thread::get_id()) {
            // The completion thread let go of the last share after a
            // delivery and ends right after this without touching the ring
            // (completion_loop): it cannot join itself.
            completion_thread_.detach();
        } else {
            completion_thread_.join();
        }
    }
    // The kernel may still write completions (and, for reads, data) for
    // requests it has not given back: such a ring is never unmapped.
    if (ring_ready_ && in_kernel_.load(std::memory_order_acquire) == 0) io_uring_queue_exit(&ring_);
    if (wake_fd_ != -1) ::close(wake_fd_);
}

void UringInstance::wake_thread() noexcept {
    if (wake_fd_ == -1) return;
    uint64_t one = 1;
    ssize_t written = ::write(wake_fd_, &one, sizeof one);
    (void)written;  // a full counter already means "wake up"
}

void UringInstance::start_completion_thread() {
    std::lock_guard lock(start_mutex_);
    if (thread_started_.exchange(true)) return;
    completion_thread_ = std::thread(&UringInstance::completion_loop, this);
}

void UringInstance::stop_completion_thread() {
    stop_.store(true, std::memory_order_release);
    wake_thread();
    if (completion_thread_.joinable() &&
        completion_thread_.get_id() != std::this_thread::get_id()) {
        completion_thread_.join();
    }
}

void UringInstance::shut_down(ReturnedOperations &returned) {
    {
        std::lock_guard lock(sq_mutex_);
        alive_.store(false, std::memory_order_release);  // no submission after this
    }
    stop_completion_thread();
    using clock = std::chrono::steady_clock;
    std::vector<Harvested> given_back;
    auto reap_until = [&](clock::time_point deadline) {
        while (in_kernel_.load(std::memory_order_acquire) > 0 && clock::now() < deadline) {
            {
                std::lock_guard lock(sq_mutex_);
                drain_pending_locked();
            }
            io_uring_cqe *cqe = nullptr;
            struct __kernel_timespec wait = {0, 10'000'000};
            (void)io_uring_wait_cqe_timeout(&ring_, &cqe, &wait);
            std::lock_guard lock(cq_mutex_);
            take_completions_locked(given_back);
        }
    };
    // Requests finish by themselves first (a write still lands); what is
    // left (a read from an idle pipe) is cancelled, then drained.
    reap_until(clock::now() + kShutdownGrace);
    if (in_kernel_.load(std::memory_order_acquire) > 0) {
        {
            std::lock_guard lock(sq_mutex_);
            io_uring_sqe *sqe = io_uring_get_sqe(&ring_);
            if (sqe != nullptr) {
                io_uring_prep_cancel64(sqe, 0, IORING_ASYNC_CANCEL_ANY);
                io_uring_sqe_set_data64(sqe, kInternalRequest);
                io_uring_submit(&ring_);
            }
        }
        reap_until(clock::now() + kCancelWait);
    }
    for (auto [context, result] : given_back) returned.emplace_back(context, result);
}

bool UringInstance::arm_wake_poll_locked() {
    io_uring_sqe *sqe = io_uring_get_sqe(&ring_);
    if (sqe == nullptr) return false;
    io_uring_prep_poll_add(sqe, wake_fd_, POLLIN);
    io_uring_sqe_set_data64(sqe, kInternalRequest);
    return true;
}

bool UringInstance::arm_retry_timer_locked() {
    io_uring_sqe *sqe = io_uring_get_sqe(&ring_);
    if (sqe == nullptr) return false;
    io_uring_prep_timeout(sqe, const_cast<__kernel_timespec *>(&kRetryInterval), 0, 0);
    io_uring_sqe_set_data64(sqe, kInternalRequest);
    return true;
}

void UringInstance::fill_locked(io_uring_sqe *sqe, const PendingRequest &request) {
    std::memset(sqe, 0, sizeof *sqe);
    if (request.prepare != nullptr) {
        request.prepare(sqe, request.context);
        io_uring_sqe_set_data(sqe, request.context);
        return;
    }
    sqe->opcode = static_cast<uint8_t>(request.opcode);
    sqe->fd = request.fd;
    if (request.opcode != IORING_OP_FSYNC) {
        sqe->off = request.offset;
        sqe->addr = request.addr;
        sqe->len = request.len;
        // A cached transfer is a memory copy that the kernel would make
        // inside the submitting call, on the loop thread: above this size
        // the copy goes to the kernel's workers instead.
        if (request.len > kInlineCopyLimit && !request.stream) sqe->flags |= IOSQE_ASYNC;
    }
    io_uring_sqe_set_data(sqe, request.context);
}

void UringInstance::queue_locked(const PendingRequest &request) {
    // Counted before the kernel can see it: a completion never finds the
    // count at zero.
    in_kernel_.fetch_add(1, std::memory_order_acq_rel);
    // Never overtake a request that is already waiting for an entry.
    io_uring_sqe *sqe = pending_.empty() ? io_uring_get_sqe(&ring_) : nullptr;
    if (sqe == nullptr) {
        pending_.push_back(request);
        return;
    }
    fill_locked(sqe, request);
}

bool UringInstance::submit(const PendingRequest &request) {
    std::lock_guard lock(sq_mutex_);
    if (!alive_.load(std::memory_order_acquire)) return false;
    queue_locked(request);
    // Also enters whatever was handed off and not yet entered.
    io_uring_submit(&ring_);
    return true;
}

bool UringInstance::hand_off(const PendingRequest &request, bool &taken) {
    std::lock_guard lock(sq_mutex_);
    taken = alive_.load(std::memory_order_acquire);
    if (!taken) return false;
    queue_locked(request);
    return !std::exchange(handed_off_, true);
}

void UringInstance::flush_handed_off() noexcept {
    {
        std::lock_guard lock(sq_mutex_);
        if (!handed_off_ || flush_woke_) return;
        flush_woke_ = true;
    }
    // After the lock: the completion thread enters under it, and a wake-up
    // written after its entry arms it again (consume_wake comes first).
    wake_thread();
}

void UringInstance::consume_wake() noexcept {
    uint64_t count = 0;
    ssize_t taken = ::read(wake_fd_, &count, sizeof count);
    (void)taken;  // EAGAIN: nothing was written since the last one
}

void UringInstance::cancel_request_of(const OpContext *ctx) {
    std::lock_guard lock(sq_mutex_);
    if (!alive_.load(std::memory_order_acquire)) return;
    drain_pending_locked();
    io_uring_sqe *sqe = io_uring_get_sqe(&ring_);
    if (sqe == nullptr) return;
    io_uring_prep_cancel64(sqe, reinterpret_cast<uint64_t>(ctx), 0);
    io_uring_sqe_set_data64(sqe, kCancelRequest);
    io_uring_submit(&ring_);
}

unsigned UringInstance::reap_inline(Harvested (&out)[kInlineReapLimit]) {
    std::unique_lock lock(cq_mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return 0;  // the completion thread is harvesting
    unsigned head = *ring_.cq.khead;
    // Acquire: the entries up to the tail are fully written by the kernel.
    unsigned tail = io_uring_smp_load_acquire(ring_.cq.ktail);
    unsigned taken = 0;
    while (head + taken != tail && taken < kInlineReapLimit) {
        const io_uring_cqe &cqe = ring_.cq.cqes[(head + taken) & ring_.cq.ring_mask];
        // Internal completions (and all after them) stay for the completion
        // thread, which must see its wake-ups.
        if (is_internal(cqe.user_data)) break;
        out[taken] = {reinterpret_cast<OpContext *>(cqe.user_data), cqe.res};
        ++taken;
    }
    // Release: the kernel may reuse the entries only after we copied them.
    if (taken != 0) {
        io_uring_smp_store_release(ring_.cq.khead, head + taken);
        in_kernel_.fetch_sub(taken, std::memory_order_acq_rel);
    }
    return taken;
}

bool UringInstance::harvest_all(std::vector<Harvested> &out) {
    std::lock_guard lock(cq_mutex_);
    return take_completions_locked(out);
}

bool UringInstance::take_completions_locked(std::vector<Harvested> &out) {
    bool woken = false;
    size_t before = out.size();
    unsigned head = *ring_.cq.khead;
    unsigned tail = io_uring_smp_load_acquire(ring_.cq.ktail);
    for (unsigned at = head; at != tail; ++at) {
        const io_uring_cqe &cqe = ring_.cq.cqes[at & ring_.cq.ring_mask];
        if (cqe.user_data == kInternalRequest) {
            woken = true;
        } else if (cqe.user_data == kCancelRequest) {
            // The cancelled requests complete by themselves.
        } else {
            out.emplace_back(reinterpret_cast<OpContext *>(cqe.user_data), cqe.res);
        }
    }
    if (tail != head) io_uring_smp_store_release(ring_.cq.khead, tail);
    if (out.size() != before) {
        in_kernel_.fetch_sub(static_cast<int64_t>(out.size() - before), std::memory_order_acq_rel);
    }
    return woken;
}

void UringInstance::drain_pending_locked() {
    bool filled_since_submit = false;
    while (!pending_.empty()) {
        io_uring_sqe *sqe = io_uring_get_sqe(&ring_);
        if (sqe == nullptr) {
            if (!filled_since_submit) break;  // the next pass takes the rest
            io_uring_submit(&ring_);
            filled_since_submit = false;
            continue;
        }
        fill_locked(sqe, pending_.front());
        pending_.pop_front();
        filled_since_submit = true;
    }
    // Also pushes entries an earlier submit left unconsumed (a busy
    // completion queue makes the kernel refuse them for a moment): nobody
    // else would submit them again.
    if (filled_since_submit || io_uring_sq_ready(&ring_) != 0) io_uring_submit(&ring_);
}

void UringInstance::deliver(std::vector<Harvested> &batch) {
    // Each completion hands itself to its loop (taking the interpreter only
    // when that loop has no inbox); holding it here would only make the loop
    // thread wait.
    for (auto [context, result] : batch) complete_operation(context, result);
    batch.clear();
}

void UringInstance::completion_loop(UringInstance *self) {
    pthread_setname_np(pthread_self(), "quillmoss-uring");  // from inside: see thread_pool.cpp
    std::vector<Harvested> batch;
    batch.reserve(static_cast<size_t>(self->queue_depth_) * 2);
    while (!self->stop_.load(std::memory_order_acquire)) {
        io_uring_cqe *cqe = nullptr;
        int waited = __io_uring_get_cqe(&self->ring_, &cqe, 0, 1, nullptr);
        if (waited == -EINTR || waited == -EEXIST) continue;
        if (waited < 0) return;

        bool woken = self->harvest_all(batch);
        if (woken) self->consume_wake();
        {
            std::lock_guard lock(self->sq_mutex_);
            // The wake-up poll is armed again first, so that one entry into
            // the kernel takes it with what was handed off and what waited
            // for an entry.
            bool rearm = woken && !self->stop_.load(std::memory_order_acquire);
            bool armed = rearm && self->arm_wake_poll_locked();
            self->handed_off_ = false;
            self->flush_woke_ = false;
            self->drain_pending_locked();
            // A full queue left no entry for it: one is free now, or the
            // retry timer wakes the thread to try again.
            if (rearm && !armed &&
                (self->arm_wake_poll_locked() || self->arm_retry_timer_locked())) {
                io_uring_submit(&self->ring_);
            }
        }
        if (batch.empty()) continue;
        // A delivery may run Python code (a loop without an inbox) that lets
        // go of the last share of this ring, when its loop is collected.
        // This thread keeps the ring alive through the delivery and, if it
        // then holds the last share, lets go of it and ends without touching
        // the ring again (the destructor leaves a ring released from its
        // own thread as it is).
        std::shared_ptr<UringInstance> keep = self->weak_from_this().lock();
        self->deliver(batch);
        if (keep && keep.use_count() == 1) {
            keep.reset();
            return;
        }
    }
}

}  // namespace quillmoss
