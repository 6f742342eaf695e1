#include "core/stream_waiter.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/file_backend.h"

namespace quillmoss {
namespace {

constexpr int kEventsPerWait = 64;

}  // namespace

StreamWaiter &StreamWaiter::instance() {
    static StreamWaiter *waiter = new StreamWaiter();  // never destroyed: threads may outlive exit
    return *waiter;
}

bool StreamWaiter::start_locked() {
    // The descriptors live as long as the process: a thread being stopped
    // may still wait on them while a new watch registers.
    if (epoll_fd_ < 0) {
        int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
        int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        struct epoll_event wake = {};
        wake.events = EPOLLIN;
        wake.data.ptr = nullptr;
        if (epoll_fd < 0 || wake_fd < 0 ||
            ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &wake) != 0) {
            if (epoll_fd >= 0) ::close(epoll_fd);
            if (wake_fd >= 0) ::close(wake_fd);
            return false;
        }
        epoll_fd_ = epoll_fd;
        wake_fd_ = wake_fd;
    }
    // While stop() waits for the thread, a new one is not started: what
    // registers meanwhile is either read by the old thread or given back
    // by stop().
    if (thread_.joinable() || stopping_.load(std::memory_order_acquire)) return true;
    thread_ = std::thread(&StreamWaiter::watch_loop, this);
    return true;
}

bool StreamWaiter::watch(OpContext *ctx, Wait what) {
    std::lock_guard lock(mutex_);
    if (!start_locked()) return false;
    struct epoll_event event = {};
    // One-shot: the thread takes the operation out at its first event. A
    // closed other end counts as ready: the transfer then reports it.
    event.events = (what == Wait::Writable ? EPOLLOUT : EPOLLIN | EPOLLRDHUP) | EPOLLONESHOT;
    event.data.ptr = ctx;
    int fd = ctx->descriptor->number();
    bool duplicate = false;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0) {
        if (errno != EEXIST) return false;
        // The stream is watched for another operation already (its read
        // while this write waits for room): a number of its own for this one.
        fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) return false;
        if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0) {
            ::close(fd);
            return false;
        }
        duplicate = true;
    }
    watched_.emplace(ctx, Watch{what, fd, duplicate});
    return true;
}

void StreamWaiter::forget_locked(const Watch &watch) {
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, watch.fd, nullptr);
    if (watch.duplicate) close_descriptor_number(watch.fd);  // off the loop thread
}

void StreamWaiter::watch_loop() {
    pthread_setname_np(pthread_self(), "quillmoss-poll");  // from inside: see thread_pool.cpp
    struct epoll_event events[kEventsPerWait];
    while (!stopping_.load(std::memory_order_acquire)) {
        int ready = ::epoll_wait(epoll_fd_, events, kEventsPerWait, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        std::vector<std::pair<OpContext *, Wait>> ready_now;
        {
            std::lock_guard lock(mutex_);
            for (int i = 0; i < ready; ++i) {
                auto *ctx = static_cast<OpContext *>(events[i].data.ptr);
                // Null is the wake-up; an operation stop() already took is
                // not ours any more.
                auto found = ctx == nullptr ? watched_.end() : watched_.find(ctx);
                if (found == watched_.end()) continue;
                ready_now.emplace_back(ctx, found->second.what);
                forget_locked(found->second);
                watched_.erase(found);
            }
        }
        for (auto [ctx, what] : ready_now) act_on(ctx, what);
    }
}

void StreamWaiter::act_on(OpContext *ctx, Wait what) {
    auto *backend = static_cast<FileBackend *>(ctx->backend);
    if (what == Wait::ReadHere) {
        Piece piece = FileBackend::piece_of(ctx);
        struct iovec target = {piece.address, static_cast<size_t>(piece.length)};
        ssize_t moved = ::preadv2(ctx->descriptor->number(), &target, 1, -1, RWF_NOWAIT);
        if (moved >= 0) {
            complete_operation(ctx, moved);
            return;
        }
        if (errno != EOPNOTSUPP) {
            // EAGAIN (another reader was first) waits again through carry_on.
            complete_operation(ctx, -static_cast<int64_t>(errno));
            return;
        }
        // A terminal: readable now, so its blocking read returns at once.
    }
    ctx->stream_ready = true;
    backend->resume_transfer(ctx);
}

void StreamWaiter::stop() {
    std::thread ending;
    {
        std::lock_guard lock(mutex_);
        if (!thread_.joinable()) return;
        stopping_.store(true, std::memory_order_release);
        uint64_t one = 1;
        ssize_t written = ::write(wake_fd_, &one, sizeof one);
        (void)written;
        ending = std::move(thread_);
    }
    ending.join();
    std::vector<OpContext *> waiting;
    {
        std::lock_guard lock(mutex_);
        uint64_t drained;
        ssize_t read_back = ::read(wake_fd_, &drained, sizeof drained);
        (void)read_back;
        // Withdrawn operations (cleanup(), exit) are given back; one that
        // started after the withdrawal (a file used again at once, from
        // another thread) goes on waiting, with a new thread.
        for (auto at = watched_.begin(); at != watched_.end();) {
            if (!at->first->state.withdrawn()) {
                ++at;
                continue;
            }
            forget_locked(at->second);
            waiting.push_back(at->first);
            at = watched_.erase(at);
        }
        stopping_.store(false, std::memory_order_release);
        if (!watched_.empty()) start_locked();
    }
    // Given back once the thread is gone; an operation carried on from here
    // (the next step of its chain) starts a new thread.
    for (OpContext *ctx : waiting) complete_operation(ctx, -ECANCELED);
}

void StreamWaiter::give_back_abandoned() {
    std::vector<OpContext *> stopped;
    {
        std::lock_guard lock(mutex_);
        // Taken out under the lock: the thread, at a late event, no longer
        // finds them.
        for (auto at = watched_.begin(); at != watched_.end();) {
            if (!at->first->abandoned.load(std::memory_order_acquire)) {
                ++at;
                continue;
            }
            forget_locked(at->second);
            stopped.push_back(at->first);
            at = watched_.erase(at);
        }
    }
    for (OpContext *ctx : stopped) complete_operation(ctx, -ECANCELED);
}

void StreamWaiter::after_fork_in_child() noexcept {
    new (&mutex_) std::mutex();
    if (thread_.joinable()) {
        // The thread does not exist in the child: let go of its handle.
        new (&thread_) std::thread();
    }
    if (epoll_fd_ >= 0) ::close(epoll_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
    epoll_fd_ = wake_fd_ = -1;
    new (&watched_) std::unordered_map<OpContext *, Watch>();
    stopping_.store(false, std::memory_order_relaxed);
}

}  // namespace quillmoss
