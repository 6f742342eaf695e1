/*
 * Runs one epoll thread that watches stream descriptors and, once one is readable, reads its next
 * piece without blocking and delivers the outcome through the operation's backend. watch sets up
 * the thread and descriptors on first use, registers a one-shot interest and records the operation
 * in watched_. The thread and stop race for each entry, and whichever erases it from watched_
 * completes it. stop wakes the thread through the eventfd, joins it, closes both descriptors and
 * cancels what was left.
 */
#include "quillmoss/thread_backend/stream_waiter.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "quillmoss/bridge/file_backend.h"
#include "quillmoss/pool/thread_pool.h"
#include "quillmoss/thread_backend/pool_transfer.h"

namespace quillmoss {
namespace {

constexpr int kEventsPerWait = 64;

}  // namespace

StreamWaiter &StreamWaiter::instance() {
    static StreamWaiter *waiter = new StreamWaiter();  // never destroyed: threads may outlive exit
    return *waiter;
}

// The eventfd is registered with a null data pointer, which the thread reads as a wake-up rather
// than an operation. On any failure both descriptors are closed and reset to -1, so a later watch
// tries again.
bool StreamWaiter::start_locked() {
    if (thread_.joinable()) return true;
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    struct epoll_event wake = {};
    wake.events = EPOLLIN;
    wake.data.ptr = nullptr;
    if (epoll_fd_ < 0 || wake_fd_ < 0 || ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &wake) != 0) {
        if (epoll_fd_ >= 0) ::close(epoll_fd_);
        if (wake_fd_ >= 0) ::close(wake_fd_);
        epoll_fd_ = wake_fd_ = -1;
        return false;
    }
    stopping_.store(false, std::memory_order_release);
    thread_ = std::thread(&StreamWaiter::watch_loop, this);
    pthread_setname_np(thread_.native_handle(), "quillmoss-poll");
    return true;
}

bool StreamWaiter::watch(OpContext *ctx) {
    std::lock_guard lock(mutex_);
    if (!start_locked()) return false;
    struct epoll_event event = {};
    // One-shot: the thread takes the operation out at its first event.
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    event.data.ptr = ctx;
    int fd = ctx->descriptor->number();
    // On failure nothing is recorded in watched_, so the operation stays with the caller.
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0) return false;
    watched_.insert(ctx);
    return true;
}

void StreamWaiter::watch_loop() {
    struct epoll_event events[kEventsPerWait];
    while (!stopping_.load(std::memory_order_acquire)) {
        // There is no timeout: only a ready stream or stop's write to the eventfd ends the wait.
        // Any error but EINTR ends the thread.
        int ready = ::epoll_wait(epoll_fd_, events, kEventsPerWait, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        std::vector<OpContext *> readable;
        {
            std::lock_guard lock(mutex_);
            for (int i = 0; i < ready; ++i) {
                // A fired one-shot descriptor stays registered though disabled, so it is deleted
                // below; a later watch of the same descriptor can then add it again.
                auto *ctx = static_cast<OpContext *>(events[i].data.ptr);
                // Null is the wake-up; an operation stop() already took is
                // not ours any more.
                if (ctx == nullptr || watched_.erase(ctx) == 0) continue;
                ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, ctx->descriptor->number(), nullptr);
                readable.push_back(ctx);
            }
        }
        // The reads run after the lock is dropped, since nothing is delivered while mutex_ is
        // held.
        for (OpContext *ctx : readable) read_ready(ctx);
    }
}

void StreamWaiter::read_ready(OpContext *ctx) {
    Piece piece = FileBackend::piece_of(ctx);
    struct iovec target = {piece.address, static_cast<size_t>(piece.length)};
    // An offset of -1 reads at the descriptor's current position, as a stream read does.
    // RWF_NOWAIT makes the read fail rather than wait.
    ssize_t moved = ::preadv2(ctx->descriptor->number(), &target, 1, -1, RWF_NOWAIT);
    if (moved >= 0) {
        ctx->backend->deliver_result(ctx, moved);
        return;
    }
    int error = errno;
    if (error == EOPNOTSUPP) {
        // A terminal: readable now, so the blocking read returns at once.
        submit_pool_transfer(ctx->backend, ctx, Transfer::Read);
        return;
    }
    // EAGAIN (another reader was first) waits again through carry_on.
    ctx->backend->deliver_error(ctx, error);
}

void StreamWaiter::stop() {
    std::vector<OpContext *> waiting;
    std::thread ending;
    {
        std::lock_guard lock(mutex_);
        if (!thread_.joinable()) return;
        stopping_.store(true, std::memory_order_release);
        uint64_t one = 1;
        ssize_t written = ::write(wake_fd_, &one, sizeof one);
        (void)written;
        waiting.assign(watched_.begin(), watched_.end());
        watched_.clear();
        ending = std::move(thread_);
    }
    // The join happens outside the lock because the thread takes mutex_ for each batch. The
    // operations taken from watched_ are cancelled only once the thread has ended.
    ending.join();
    {
        std::lock_guard lock(mutex_);
        ::close(epoll_fd_);
        ::close(wake_fd_);
        epoll_fd_ = wake_fd_ = -1;
    }
    for (OpContext *ctx : waiting) complete_operation(ctx, -ECANCELED);
}

void StreamWaiter::after_fork_in_child() noexcept {
    // A lock held by a parent thread at fork time would stay locked for good in the child, so a
    // fresh mutex is built over it.
    new (&mutex_) std::mutex();
    if (thread_.joinable()) {
        // The thread does not exist in the child: let go of its handle.
        new (&thread_) std::thread();
    }
    if (epoll_fd_ >= 0) ::close(epoll_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
    epoll_fd_ = wake_fd_ = -1;
    // The parent's watched operations are forgotten, not completed.
    new (&watched_) std::unordered_set<OpContext *>();
    stopping_.store(false, std::memory_order_relaxed);
}

}  // namespace quillmoss
