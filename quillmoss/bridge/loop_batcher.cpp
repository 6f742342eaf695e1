#include "quillmoss/bridge/loop_batcher.h"

#include <nanobind/nanobind.h>

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>
#include <stdexcept>
#include <unordered_map>

#include "quillmoss/bridge/python_globals.h"
#include "quillmoss/config/config.h"

namespace nb = nanobind;

namespace quillmoss {
namespace {

// Keyed by the loop's identity. A batcher holds its loop alive through the
// bound call_soon_threadsafe, so a key cannot be reused while registered.
struct BatcherRegistry {
    std::mutex mutex;
    std::unordered_map<const PyObject *, std::shared_ptr<LoopBatcher>> by_loop;  // GUARDED_BY(mutex)
};

BatcherRegistry &registry() {
    static BatcherRegistry *instance = new BatcherRegistry();  // never destroyed: holds Python refs
    return *instance;
}

int64_t steady_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void release_pairs(std::vector<std::pair<PyObject *, PyObject *>> &pairs) {
    for (auto &[callable, argument] : pairs) {
        Py_XDECREF(callable);
        Py_XDECREF(argument);
    }
    pairs.clear();
}

// Flushes batches that stayed open longer than kStuckBatchDelay. A batch is
// registered when its first pair is queued; a watch entry whose batch was
// flushed in the meantime (the epoch moved on) is dropped without touching
// the interpreter, so under load the watch costs one wake-up per delay.
// Locking: `mutex` is a leaf; it is never held with a batcher's mutex nor
// while the interpreter is taken.
class StuckBatchWatch {
public:
    static StuckBatchWatch &instance() {
        static auto *watch = new StuckBatchWatch();  // never destroyed: may run at exit
        return *watch;
    }

    void watch(std::weak_ptr<LoopBatcher> batcher, uint64_t epoch) {
        auto due = std::chrono::steady_clock::now() + LoopBatcher::kStuckBatchDelay;
        std::lock_guard lock(mutex_);
        bool was_idle = entries_.empty();
        entries_.push_back({due, std::move(batcher), epoch});
        if (!thread_.joinable()) {
            stopping_ = false;
            thread_ = std::thread([this] { run(); });
            pthread_setname_np(thread_.native_handle(), "quillmoss-batch");
        } else if (was_idle) {
            wake_.notify_one();
        }
    }

    void after_fork_in_child() noexcept {
        new (&mutex_) std::mutex();
        new (&wake_) std::condition_variable();
        new (&thread_) std::thread();  // the old handle names a vanished thread
        entries_.clear();
        stopping_ = false;
    }

    void stop() {
        std::thread ending;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            entries_.clear();
            ending.swap(thread_);
        }
        wake_.notify_one();
        if (ending.joinable()) ending.join();
    }

private:
    struct Entry {
        std::chrono::steady_clock::time_point due;
        std::weak_ptr<LoopBatcher> batcher;
        uint64_t epoch;
    };

    void run() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            if (entries_.empty()) {
                wake_.wait(lock);
                continue;
            }
            auto due = entries_.front().due;
            if (std::chrono::steady_clock::now() < due) {
                wake_.wait_until(lock, due);
                continue;
            }
            Entry entry = std::move(entries_.front());
            entries_.pop_front();
            lock.unlock();
            flush_if_stuck(entry);
            lock.lock();
        }
    }

    static void flush_if_stuck(const Entry &entry) {
        std::shared_ptr<LoopBatcher> batcher = entry.batcher.lock();
        if (!batcher || batcher->batch_epoch() != entry.epoch || !Py_IsInitialized()) return;
        PyGILState_STATE state = PyGILState_Ensure();
        batcher->schedule_flush();
        PyGILState_Release(state);
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Entry> entries_;  // GUARDED_BY(mutex_), oldest first
    std::thread thread_;         // GUARDED_BY(mutex_)
    bool stopping_ = false;      // GUARDED_BY(mutex_)
};

}  // namespace

void LoopBatcher::stop_stuck_batch_watch() { StuckBatchWatch::instance().stop(); }

void LoopBatcher::after_fork_in_child() noexcept {
    BatcherRegistry &reg = registry();
    new (&reg.mutex) std::mutex();
    for (auto &[loop, batcher] : reg.by_loop) {
        new (&batcher->mutex_) std::mutex();
        new (&batcher->inbox_mutex_) std::mutex();
        batcher->inbox_fd_ = -1;  // the parent's loop watches it, not ours
        batcher->retired_.store(true, std::memory_order_release);
    }
    // Keeps every parent batcher (and the Python references it holds) for
    // good: releasing them here could run Python code at the wrong moment.
    new decltype(reg.by_loop)(std::move(reg.by_loop));
    reg.by_loop.clear();
    StuckBatchWatch::instance().after_fork_in_child();
}

LoopBatcher::LoopBatcher(uint64_t max_batch, bool adaptive, uint32_t target_latency_us)
    : threshold_(max_batch, adaptive, target_latency_us), inline_window_start_ns_(steady_now_ns()) {
    pending_.reserve(max_batch);
    spare_.reserve(max_batch);
}

LoopBatcher::~LoopBatcher() {
    // Normally retired (references already dropped) before the last share
    // goes. A batcher destroyed unretired, only at a failed registration,
    // holds its references and the interpreter is held there.
    Py_XDECREF(call_soon_threadsafe_);
    Py_XDECREF(flush_callable_);
    release_pairs(pending_);
}

std::shared_ptr<LoopBatcher> LoopBatcher::for_loop(PyObject *loop) {
    BatcherRegistry &reg = registry();
    {
        std::lock_guard lock(reg.mutex);
        auto found = reg.by_loop.find(loop);
        if (found != reg.by_loop.end()) return found->second;
    }

    // Built outside the registry lock: it calls into Python.
    uint64_t max_batch = read_setting(&Config::iocp_batch_size);
    bool adaptive = read_setting(&Config::adaptive_batch);
    uint32_t target_us = read_setting(&Config::adaptive_target_latency_us);
    std::shared_ptr<LoopBatcher> batcher(new LoopBatcher(max_batch, adaptive, target_us));

    PyObject *call_soon = PyObject_GetAttr(loop, py_globals().name_call_soon_threadsafe);
    if (call_soon == nullptr) {
        PyErr_Clear();
        throw std::runtime_error("Failed to get call_soon_threadsafe from loop");
    }
    batcher->call_soon_threadsafe_ = call_soon;
    // The loop's scheduled callback holds only a weak link: a flush that runs
    // after the batcher is gone does nothing.
    std::weak_ptr<LoopBatcher> weak = batcher;
    nb::object flush = nb::cpp_function(
        [weak]() {
            if (auto strong = weak.lock()) strong->flush();
        },
        nb::name("flush"), nb::sig("def flush() -> None"));
    batcher->flush_callable_ = flush.release().ptr();

    std::shared_ptr<LoopBatcher> registered;
    bool inserted;
    {
        std::lock_guard lock(reg.mutex);
        auto [slot, added] = reg.by_loop.try_emplace(loop, batcher);
        registered = slot->second;  // another thread's batcher when it registered first
        inserted = added;
    }
    if (inserted) {
        registered->open_inbox(loop);
        release_closed_loops();
    }
    return registered;
}

void LoopBatcher::release_closed_loops() {
    BatcherRegistry &reg = registry();
    using Candidate = std::pair<PyObject *, std::shared_ptr<LoopBatcher>>;
    std::vector<Candidate> idle;
    {
        std::lock_guard lock(reg.mutex);
        for (auto &[loop, batcher] : reg.by_loop) {
            // Held only by the registry: no file, cache or open still uses it.
            if (batcher.use_count() == 1 && batcher->inflight.load(std::memory_order_acquire) == 0) {
                idle.emplace_back(const_cast<PyObject *>(loop), batcher);
            }
        }
    }
    for (auto &[loop, batcher] : idle) {
        // The loop is alive: the batcher's call_soon_threadsafe holds it.
        if (!loop_is_closed(loop)) continue;
        {
            std::lock_guard lock(reg.mutex);
            auto found = reg.by_loop.find(loop);
            // Still idle (our copy and the registry's) and still this batcher.
            if (found == reg.by_loop.end() || found->second != batcher || batcher.use_count() != 2) {
                continue;
            }
            reg.by_loop.erase(found);
        }
        batcher->retire();
    }
}

size_t LoopBatcher::registered_count() {
    std::lock_guard lock(registry().mutex);
    return registry().by_loop.size();
}

void LoopBatcher::destroy_all() {
    std::unordered_map<const PyObject *, std::shared_ptr<LoopBatcher>> retiring;
    {
        std::lock_guard lock(registry().mutex);
        retiring.swap(registry().by_loop);
    }
    for (auto &[loop, batcher] : retiring) batcher->retire();
}

void LoopBatcher::open_inbox(PyObject *loop) {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd == -1) return;
    std::weak_ptr<LoopBatcher> weak = weak_from_this();
    nb::object drain = nb::cpp_function(
        [weak]() {
            if (auto strong = weak.lock()) strong->drain_inbox();
        },
        nb::name("drain"), nb::sig("def drain() -> None"));
    PyObject *added = PyObject_CallMethod(loop, "add_reader", "iO", fd, drain.ptr());
    if (added == nullptr) {
        // A loop that cannot watch descriptors still gets its results,
        // through call_soon_threadsafe.
        PyErr_Clear();
        ::close(fd);
        return;
    }
    Py_DECREF(added);
    Py_INCREF(loop);
    inbox_loop_ = loop;
    std::lock_guard lock(inbox_mutex_);
    inbox_fd_ = fd;
}

void LoopBatcher::close_inbox() {
    std::vector<Handoff> abandoned;
    int fd;
    {
        std::lock_guard lock(inbox_mutex_);
        fd = std::exchange(inbox_fd_, -1);
        abandoned.swap(inbox_);
    }
    if (fd == -1) return;
    if (inbox_loop_ != nullptr && !loop_is_closed(inbox_loop_)) {
        PyObject *removed = PyObject_CallMethod(inbox_loop_, "remove_reader", "i", fd);
        Py_XDECREF(removed);
        PyErr_Clear();
    }
    ::close(fd);
    Py_CLEAR(inbox_loop_);
    // Nobody will run these any more: release what they hold.
    for (const Handoff &h : abandoned) settle_on_loop_thread(h.ctx, h.failed, h.result, false);
}

bool LoopBatcher::hand_off(OpContext *ctx, int64_t result, bool failed) {
    std::lock_guard lock(inbox_mutex_);
    if (inbox_fd_ == -1) return false;
    inbox_.push_back({ctx, result, failed});
    if (!inbox_signalled_) {
        inbox_signalled_ = true;
        uint64_t one = 1;
        ssize_t written = ::write(inbox_fd_, &one, sizeof one);
        (void)written;  // a full counter still reads as "ready"
    }
    return true;
}

void LoopBatcher::drain_inbox() {
    std::vector<Handoff> batch;
    {
        std::lock_guard lock(inbox_mutex_);
        if (inbox_fd_ == -1) return;
        uint64_t count;
        ssize_t drained = ::read(inbox_fd_, &count, sizeof count);
        (void)drained;  // EAGAIN: already cleared by an earlier drain
        batch.swap(inbox_spare_);
        batch.swap(inbox_);
        inbox_signalled_ = false;
    }
    inline_window_start_ns_.store(steady_now_ns(), std::memory_order_relaxed);
    for (const Handoff &h : batch) settle_on_loop_thread(h.ctx, h.failed, h.result, true);
    batch.clear();
    std::lock_guard lock(inbox_mutex_);
    if (inbox_spare_.capacity() < batch.capacity()) inbox_spare_.swap(batch);
}

void LoopBatcher::retire() {
    close_inbox();
    PyObject *call_soon;
    PyObject *flush_callable;
    std::vector<Pair> dropped;
    {
        std::lock_guard lock(mutex_);
        retired_.store(true, std::memory_order_release);
        call_soon = std::exchange(call_soon_threadsafe_, nullptr);
        flush_callable = std::exchange(flush_callable_, nullptr);
        dropped.swap(pending_);
        batch_open_ = false;
    }
    Py_XDECREF(call_soon);
    Py_XDECREF(flush_callable);
    release_pairs(dropped);
}

bool LoopBatcher::enqueue(PyObject *callable, PyObject *argument) {
    if (callable == nullptr || argument == nullptr) {
        Py_XDECREF(callable);
        Py_XDECREF(argument);
        return false;
    }
    int64_t now = steady_now_ns();
    std::unique_lock lock(mutex_);
    if (retired_.load(std::memory_order_acquire)) {
        // Retired by cleanup: nobody would ever run this pair.
        lock.unlock();
        Py_DECREF(callable);
        Py_DECREF(argument);
        return false;
    }
    threshold_.record_arrival(now);
    batch_open_ = true;
    bool opened = pending_.empty();
    pending_.emplace_back(callable, argument);
    bool full = pending_.size() >= threshold_.size_limit();
    uint64_t epoch = batch_epoch_.load(std::memory_order_relaxed);
    lock.unlock();
    if (opened && !full) StuckBatchWatch::instance().watch(weak_from_this(), epoch);
    return full;
}

bool LoopBatcher::may_resolve_in_place() const noexcept {
    int64_t start = inline_window_start_ns_.load(std::memory_order_relaxed);
    return steady_now_ns() - start < kInlineWindowNs;
}

bool LoopBatcher::has_pending() {
    std::lock_guard lock(mutex_);
    return batch_open_ && !pending_.empty();
}

void LoopBatcher::schedule_flush() {
    PyObject *call_soon;
    PyObject *flush_callable;
    {
        std::lock_guard lock(mutex_);
        if (pending_.empty() || scheduled_.load(std::memory_order_relaxed)) return;
        if (retired_.load(std::memory_order_acquire)) return;
        scheduled_.store(true, std::memory_order_relaxed);
        call_soon = call_soon_threadsafe_;
        flush_callable = flush_callable_;
        Py_INCREF(call_soon);
        Py_INCREF(flush_callable);
    }
    PyObject *handle = PyObject_CallOneArg(call_soon, flush_callable);
    Py_DECREF(call_soon);
    Py_DECREF(flush_callable);
    if (handle != nullptr) {
        Py_DECREF(handle);
        return;
    }
    PyErr_Print();  // typically a closed loop; the pairs stay for a later flush
    std::lock_guard lock(mutex_);
    scheduled_.store(false, std::memory_order_relaxed);
}

void LoopBatcher::flush() {
    std::vector<Pair> batch;
    {
        std::lock_guard lock(mutex_);
        batch.swap(spare_);  // empty vector that still has its capacity
        batch.swap(pending_);
        batch_epoch_.fetch_add(1, std::memory_order_release);
        inline_window_start_ns_.store(steady_now_ns(), std::memory_order_relaxed);
        scheduled_.store(false, std::memory_order_relaxed);
        batch_open_ = false;
    }
    for (auto &[callable, argument] : batch) {
        call_result_method(callable, argument);
        Py_DECREF(callable);
        Py_DECREF(argument);
    }
    batch.clear();
    std::lock_guard lock(mutex_);
    if (spare_.capacity() < batch.capacity()) spare_.swap(batch);
}

void LoopBatcher::complete_operation(PyObject *method, PyObject *value) {
    inflight.fetch_sub(1, std::memory_order_acq_rel);
    if (method == nullptr || value == nullptr) {
        Py_XDECREF(method);
        Py_XDECREF(value);
        return;
    }
    bool full = enqueue(method, value);
    // Re-read after queueing: if another producer emptied the count while we
    // queued, one of us must still wake the loop for our pair.
    if (full || inflight.load(std::memory_order_acquire) == 0) schedule_flush();
}

}  // namespace quillmoss
