#include "core/closer.h"

#include <Python.h>
#include <pthread.h>
#include <unistd.h>

#include <new>
#include <thread>
#include <utility>

#include "core/file_backend.h"

namespace quillmoss {

void close_descriptor_number(int number) noexcept { Closer::instance().close_number(number); }

Closer &Closer::instance() {
    static Closer *closer = new Closer();  // never destroyed: its thread may outlive exit
    return *closer;
}

bool Closer::start_locked() noexcept {
    if (thread_.joinable()) return true;
    if (stopped_for_good_) return false;  // the process is exiting
    // A thread stop() is still joining ends by itself; this one is newer.
    try {
        thread_ = std::thread(&Closer::run, this, generation_ + 1);
    } catch (...) {
        return false;
    }
    ++generation_;
    return true;
}

void Closer::stop(bool for_good) {
    std::thread ending;
    {
        std::lock_guard lock(mutex_);
        if (for_good) stopped_for_good_ = true;
        if (!thread_.joinable()) return;
        stopped_through_ = generation_;
        ending = std::move(thread_);
    }
    work_.notify_all();
    ending.join();
}

void Closer::close_number(int number) noexcept {
    if (PyGILState_Check()) {
        std::unique_lock lock(mutex_);
        if (start_locked()) {
            numbers_.push_back(number);
            unclosed_.fetch_add(1, std::memory_order_relaxed);
            lock.unlock();
            work_.notify_all();
            return;
        }
    }
    ::close(number);
}

bool Closer::finish_close(OpContext *ctx, Clock::time_point deadline) {
    {
        std::lock_guard lock(mutex_);
        if (!start_locked()) return false;
        closings_.push_back(Closing{ctx, deadline, false, generation_});
        woken_ = true;
    }
    work_.notify_all();
    return true;
}

void Closer::wake() noexcept {
    {
        std::lock_guard lock(mutex_);
        woken_ = true;
    }
    work_.notify_all();
}

void Closer::run(uint64_t generation) {
    pthread_setname_np(pthread_self(), "quillmoss-close");  // from inside: see thread_pool.cpp
    std::unique_lock lock(mutex_);
    for (;;) {
        woken_ = false;
        if (!numbers_.empty()) {
            std::vector<int> numbers = std::exchange(numbers_, {});
            lock.unlock();
            for (int number : numbers) {
                ::close(number);
                unclosed_.fetch_sub(1, std::memory_order_relaxed);
            }
            lock.lock();
            continue;
        }
        if (stopped_through_ >= generation) break;
        Clock::time_point next = finish_due(lock);
        auto has_work = [&] {
            return woken_ || stopped_through_ >= generation || !numbers_.empty();
        };
        if (closings_.empty()) {
            work_.wait(lock, has_work);
        } else {
            work_.wait_until(lock, next, has_work);
        }
    }
    // Stopping (cleanup(), exit): every close handed to this thread ends
    // now, without waiting any longer (those handed to a newer thread stay
    // for it). What still runs is told to stop unless it was withdrawn (a
    // withdrawn write still lands: the kernel is not asked to cancel
    // anything); the number closes with the last operation that holds it.
    std::vector<Closing> mine;
    for (auto at = closings_.begin(); at != closings_.end();) {
        if (at->generation <= generation) {
            mine.push_back(*at);
            at = closings_.erase(at);
        } else {
            ++at;
        }
    }
    lock.unlock();
    for (Closing &closing : mine) {
        auto *backend = static_cast<FileBackend *>(closing.ctx->backend);
        if (backend->inflight() > 1)
            backend->cancel_operations(closing.ctx->loop_record.get(), closing.ctx);
        backend->finish_closing(closing.ctx);
    }
}

Closer::Clock::time_point Closer::finish_due(std::unique_lock<std::mutex> &lock) {
    Clock::time_point now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    std::vector<OpContext *> due;
    std::vector<OpContext *> to_cancel;
    for (auto at = closings_.begin(); at != closings_.end();) {
        auto *backend = static_cast<FileBackend *>(at->ctx->backend);
        // The close counts itself among its file's operations; what they
        // hold of their callers' buffers is let go of before it ends too.
        bool others_ended = backend->inflight() <= 1 && backend->buffers_held() == 0;
        if (!others_ended && now >= at->deadline && !at->cancelled) {
            at->cancelled = true;
            at->deadline = now + kCancelGrace;
            to_cancel.push_back(at->ctx);
        } else if (others_ended || now >= at->deadline) {
            due.push_back(at->ctx);
            at = closings_.erase(at);
            continue;
        }
        next = std::min(next, at->deadline);
        ++at;
    }
    if (due.empty() && to_cancel.empty()) return next;
    lock.unlock();
    for (OpContext *ctx : to_cancel) static_cast<FileBackend *>(ctx->backend)->cancel_pending(ctx);
    for (OpContext *ctx : due) static_cast<FileBackend *>(ctx->backend)->finish_closing(ctx);
    lock.lock();
    // What the cancellations gave back may already have ended them.
    return to_cancel.empty() ? next : Clock::now();
}

void Closer::after_fork_in_child() noexcept {
    new (&mutex_) std::mutex();
    new (&work_) std::condition_variable();
    // The thread does not exist in the child: let go of its handle.
    if (thread_.joinable()) new (&thread_) std::thread();
    generation_ = stopped_through_ = 0;
    stopped_for_good_ = false;
    woken_ = false;
    // The parent's: its numbers are closed by the parent, its closes
    // finished there.
    new (&numbers_) std::vector<int>();
    unclosed_.store(0, std::memory_order_relaxed);
    new (&closings_) std::vector<Closing>();
}

}  // namespace quillmoss
