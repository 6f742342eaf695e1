#include "core/loop_record.h"

#include <nanobind/nanobind.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "config/config.h"
#include "core/backend_base.h"
#include "core/descriptor.h"
#include "core/interpreter.h"
#include "core/python_globals.h"

namespace nb = nanobind;

namespace quillmoss {
namespace {

// Keyed by the loop's identity. A loop_record holds its loop alive through the
// bound call_soon_threadsafe, so a key cannot be reused while registered.
struct RecordTable {
    std::mutex mutex;
    std::unordered_map<const PyObject *, std::shared_ptr<LoopRecord>> by_loop;  // GUARDED_BY(mutex)
};

RecordTable &registry() {
    static RecordTable *instance = new RecordTable();  // never destroyed: holds Python refs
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

constexpr const char *kCleanedUp =
    "quillmoss.cleanup() was called while this operation was in flight";

// Runs on the loop: fails a future the library withdrew, unless its awaiter
// already gave up on it (cancelled).
PyObject *fail_if_pending(PyObject *future, PyObject *exception) {
    PyObject *done = PyObject_CallMethod(future, "done", nullptr);
    if (done == nullptr) return nullptr;
    int is_done = PyObject_IsTrue(done);
    Py_DECREF(done);
    if (is_done != 0) Py_RETURN_NONE;
    return PyObject_CallMethodOneArg(future, py_globals().name_set_exception, exception);
}

bool loop_is_running(PyObject *loop) {
    PyObject *answer = PyObject_CallMethod(loop, "is_running", nullptr);
    if (answer == nullptr) {
        PyErr_Clear();
        return true;  // cannot tell: take the safe road
    }
    bool running = PyObject_IsTrue(answer) == 1;
    Py_DECREF(answer);
    return running;
}

// Rings of records retired inside a loop's deallocation, waiting for the
// batch thread (or the next sweep or cleanup) to shut them down.
std::mutex deferred_mutex;
std::vector<std::shared_ptr<LoopService>> &deferred_shutdowns() {
    static auto *services =
        new std::vector<std::shared_ptr<LoopService>>();  // GUARDED_BY(deferred_mutex)
    return *services;
}

void defer_shutdown(std::shared_ptr<LoopService> service) {
    std::lock_guard lock(deferred_mutex);
    deferred_shutdowns().push_back(std::move(service));
}

std::vector<std::shared_ptr<LoopService>> take_deferred_shutdowns() {
    std::lock_guard lock(deferred_mutex);
    return std::exchange(deferred_shutdowns(), {});
}

bool any_deferred_shutdown() {
    std::lock_guard lock(deferred_mutex);
    return !deferred_shutdowns().empty();
}

// The batch thread ("quillmoss-batch"): flushes batches that stayed open
// longer than kStuckBatchDelay, and while any record exists looks for closed
// loops every kClosedLoopSweep. A watch entry whose batch was flushed
// in the meantime (the epoch moved on) is dropped without touching the
// interpreter, so under load the watch costs one wake-up per delay.
// Locking: `mutex_` is a leaf; it is never held with a record's mutex nor
// while the interpreter is taken. Each run of the thread has its own
// generation: a stop ends exactly the run it saw, and a run started after
// it never inherits its stop.
class BatchThread {
public:
    static BatchThread &instance() {
        static auto *thread = new BatchThread();  // never destroyed: may run at exit
        return *thread;
    }

    void ensure_running() {
        std::lock_guard lock(mutex_);
        start_locked();
    }

    void watch(std::weak_ptr<LoopRecord> loop_record, uint64_t epoch) {
        auto due = std::chrono::steady_clock::now() + LoopRecord::kStuckBatchDelay;
        std::lock_guard lock(mutex_);
        bool was_idle = entries_.empty();
        entries_.push_back({due, std::move(loop_record), epoch});
        if (!start_locked() && was_idle) wake_.notify_one();
    }

    void after_fork_in_child() noexcept {
        new (&mutex_) std::mutex();
        new (&wake_) std::condition_variable();
        new (&thread_) std::thread();  // the old handle names a vanished thread
        entries_.clear();
        ++generation_;
    }

    void stop() {
        std::thread ending;
        {
            std::lock_guard lock(mutex_);
            ++generation_;
            entries_.clear();
            ending.swap(thread_);
        }
        wake_.notify_all();
        if (ending.joinable()) ending.join();
    }

private:
    struct Entry {
        std::chrono::steady_clock::time_point due;
        std::weak_ptr<LoopRecord> loop_record;
        uint64_t epoch;
    };

    // True when it started the thread.
    bool start_locked() {
        if (thread_.joinable()) return false;
        uint64_t generation = generation_;
        thread_ = std::thread([this, generation] {
            pthread_setname_np(pthread_self(),
                               "quillmoss-batch");  // from inside: see thread_pool.cpp
            run(generation);
        });
        return true;
    }

    void run(uint64_t generation) {
        using clock = std::chrono::steady_clock;
        auto next_sweep = clock::now() + LoopRecord::kClosedLoopSweep;
        std::unique_lock lock(mutex_);
        while (generation_ == generation) {
            auto now = clock::now();
            if (now >= next_sweep) {
                next_sweep = now + LoopRecord::kClosedLoopSweep;
                lock.unlock();
                sweep_closed_loops();
                lock.lock();
                continue;
            }
            if (entries_.empty() || now < entries_.front().due) {
                auto until =
                    entries_.empty() ? next_sweep : std::min(next_sweep, entries_.front().due);
                wake_.wait_until(lock, until);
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
        std::shared_ptr<LoopRecord> loop_record = entry.loop_record.lock();
        if (!loop_record || loop_record->batch_epoch() != entry.epoch) return;
        NativeEntry python;
        if (!python) return;
        loop_record->schedule_flush();
    }

    static void sweep_closed_loops() {
        if (LoopRecord::registered_count() == 0 && !any_deferred_shutdown()) return;
        NativeEntry python;
        if (!python) return;
        LoopRecord::release_closed_loops(LoopRecord::Shutdown::Here);
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Entry> entries_;  // GUARDED_BY(mutex_), oldest first
    std::thread thread_;         // GUARDED_BY(mutex_)
    uint64_t generation_ = 0;    // GUARDED_BY(mutex_)
};

}  // namespace

void LoopRecord::stop_batch_thread() { BatchThread::instance().stop(); }

void LoopRecord::after_fork_in_child() noexcept {
    RecordTable &reg = registry();
    new (&reg.mutex) std::mutex();
    for (auto &[loop, loop_record] : reg.by_loop) {
        new (&loop_record->mutex_) std::mutex();
        new (&loop_record->inbox_mutex_) std::mutex();
        new (&loop_record->ops_mutex_) std::mutex();
        // The parent's loop watches this eventfd, through an epoll instance
        // the child shares. A loop the child inherited may drop its watch of
        // the number as it closes (uvloop does), which would remove the
        // parent's registration: the child's number is made to name a file of
        // its own first, so that nothing the child does reaches the parent's.
        if (loop_record->inbox_fd_ != -1) {
            int own = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (own != -1) {
                ::dup3(own, loop_record->inbox_fd_, O_CLOEXEC);
                ::close(own);
            }
        }
        loop_record->inbox_fd_ = -1;  // the parent's loop watches it, not ours
        loop_record->retired_.store(true, std::memory_order_release);
        // The parent's ring and threads: kept, untouched, for good.
        new std::shared_ptr<LoopService>(std::move(loop_record->service_));
        loop_record->service_.reset();
    }
    // Keeps every parent record (and the Python references it holds) for
    // good: releasing them here could run Python code at the wrong moment.
    new decltype(reg.by_loop)(std::move(reg.by_loop));
    reg.by_loop.clear();
    BatchThread::instance().after_fork_in_child();
}

LoopRecord::LoopRecord(uint64_t max_batch, bool adaptive, uint32_t target_latency_us)
    : threshold_(max_batch, adaptive, target_latency_us), inline_window_start_ns_(steady_now_ns()) {
    pending_.reserve(max_batch);
    spare_.reserve(max_batch);
}

LoopRecord::~LoopRecord() {
    // The last share usually goes with the interpreter held (a file, an
    // operation's release, the table). The batch thread's weak link is the
    // exception: it takes the interpreter here, or, once the interpreter is
    // exiting, leaves the references as they are. So does a daemon thread
    // once the interpreter exits: releasing them may run Python code, which
    // the exiting interpreter would end the thread inside of.
    if (exiting_elsewhere()) return;
    bool holds = PyGILState_Check() != 0;
    std::optional<NativeEntry> entry;
    if (!holds) {
        entry.emplace();
        if (!*entry) return;
    }
    Py_XDECREF(loop_weak_);
    Py_XDECREF(flush_callable_);
    release_pairs(pending_);
}

std::shared_ptr<LoopRecord> LoopRecord::for_loop(PyObject *loop) {
    RecordTable &reg = registry();
    {
        std::lock_guard lock(reg.mutex);
        auto found = reg.by_loop.find(loop);
        if (found != reg.by_loop.end()) return found->second;
    }

    // Built outside the table's lock: it calls into Python.
    uint64_t max_batch = read_setting(&Config::iocp_batch_size);
    bool adaptive = read_setting(&Config::adaptive_batch);
    uint32_t target_us = read_setting(&Config::adaptive_target_latency_us);
    std::shared_ptr<LoopRecord> loop_record(new LoopRecord(max_batch, adaptive, target_us));

    for (PyObject *name :
         {py_globals().name_call_soon_threadsafe, py_globals().name_create_future}) {
        if (PyObject_HasAttr(loop, name) == 0) {
            throw std::runtime_error(std::string("Failed to get ") + PyUnicode_AsUTF8(name) +
                                     " from loop");
        }
    }
    // The loop's scheduled callbacks and its weak reference hold only weak
    // links to the record: one that runs after the record is gone does
    // nothing.
    std::weak_ptr<LoopRecord> weak = loop_record;
    nb::object forget = nb::cpp_function(
        [weak](nb::handle) {
            exit_safe([&] {
                if (auto strong = weak.lock()) forget_collected(strong);
            });
        },
        nb::name("loop_collected"));
    loop_record->loop_weak_ = PyWeakref_NewRef(loop, forget.ptr());
    if (loop_record->loop_weak_ == nullptr) {
        PyErr_Clear();
        throw std::runtime_error("Failed to make a weak reference to the loop");
    }
    loop_record->loop_key_ = loop;
    nb::object flush = nb::cpp_function(
        [weak]() {
            exit_safe([&] {
                if (auto strong = weak.lock()) strong->flush();
            });
        },
        nb::name("flush"), nb::sig("def flush() -> None"));
    loop_record->flush_callable_ = flush.release().ptr();

    // Closed loops go first, so that a new record never meets a stale one;
    // their rings are shut down by the batch thread, never on this loop's
    // thread (each may take a while to drain).
    release_closed_loops(Shutdown::Later);
    std::shared_ptr<LoopRecord> registered;
    bool inserted;
    {
        std::lock_guard lock(reg.mutex);
        auto [slot, added] = reg.by_loop.try_emplace(loop, loop_record);
        registered = slot->second;  // another thread's record when it registered first
        inserted = added;
    }
    if (inserted) registered->open_inbox(loop);
    BatchThread::instance().ensure_running();
    return registered;
}

PyObject *LoopRecord::loop() const noexcept {
    if (loop_weak_ == nullptr) return nullptr;
    PyObject *loop = PyWeakref_GetObject(loop_weak_);
    if (loop == nullptr || loop == Py_None) {
        PyErr_Clear();
        return nullptr;
    }
    Py_INCREF(loop);
    return loop;
}

PyObject *LoopRecord::new_future() const {
    PyObject *loop = this->loop();
    if (loop == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "the event loop is gone");
        return nullptr;
    }
    PyObject *future = PyObject_CallMethodNoArgs(loop, py_globals().name_create_future);
    Py_DECREF(loop);
    return future;
}

bool LoopRecord::run_on_loop(PyObject *body) const {
    PyObject *loop = this->loop();
    if (loop == nullptr) return false;
    PyObject *handle =
        PyObject_CallMethodOneArg(loop, py_globals().name_call_soon_threadsafe, body);
    Py_DECREF(loop);
    if (handle == nullptr) {
        PyErr_Clear();
        return false;
    }
    Py_DECREF(handle);
    return true;
}

bool LoopRecord::loop_alive() const {
    PyObject *loop = this->loop();
    if (loop == nullptr) return false;
    bool closed = loop_is_closed(loop);
    Py_DECREF(loop);
    return !closed;
}

void LoopRecord::forget_collected(const std::shared_ptr<LoopRecord> &record) {
    {
        std::lock_guard lock(registry().mutex);
        auto found = registry().by_loop.find(record->loop_key_);
        if (found != registry().by_loop.end() && found->second == record) {
            registry().by_loop.erase(found);
        }
    }
    // Inside the loop's deallocation: a ring the kernel owes nothing is shut
    // down at once (joining its thread is quick, and letting go of the
    // interpreter there is as safe as a file's close); one that may take a
    // while to drain is left to the batch thread.
    std::shared_ptr<LoopService> service = record->retire(false);
    if (!service) return;
    if (!service->idle()) {
        defer_shutdown(std::move(service));
        return;
    }
    std::vector<std::shared_ptr<LoopService>> now{std::move(service)};
    shut_down_services(now);
}

void LoopRecord::release_closed_loops(Shutdown shutdown) {
    RecordTable &reg = registry();
    std::vector<std::pair<const PyObject *, std::shared_ptr<LoopRecord>>> known;
    {
        std::lock_guard lock(reg.mutex);
        for (auto &[loop, loop_record] : reg.by_loop) known.emplace_back(loop, loop_record);
    }
    std::vector<std::shared_ptr<LoopService>> services;
    if (shutdown == Shutdown::Here) services = take_deferred_shutdowns();
    for (auto &[loop, loop_record] : known) {
        if (loop_record->loop_alive()) continue;
        {
            std::lock_guard lock(reg.mutex);
            auto found = reg.by_loop.find(loop);
            if (found == reg.by_loop.end() || found->second != loop_record) continue;
            reg.by_loop.erase(found);
        }
        if (auto service = loop_record->retire(false)) services.push_back(std::move(service));
    }
    if (shutdown == Shutdown::Later) {
        // Only rings the kernel still owes requests may take a while; the
        // rest go now, so that loop after loop does not pile up threads.
        std::vector<std::shared_ptr<LoopService>> now;
        for (auto &service : services) {
            if (service->idle()) {
                now.push_back(std::move(service));
            } else {
                defer_shutdown(std::move(service));
            }
        }
        services.swap(now);
    }
    shut_down_services(services);
}

size_t LoopRecord::registered_count() {
    std::lock_guard lock(registry().mutex);
    return registry().by_loop.size();
}

void LoopRecord::retire_all(Withdrawal withdrawal) {
    std::unordered_map<const PyObject *, std::shared_ptr<LoopRecord>> retiring;
    {
        std::lock_guard lock(registry().mutex);
        retiring.swap(registry().by_loop);
    }
    std::vector<std::shared_ptr<LoopService>> services = take_deferred_shutdowns();
    for (auto &[loop, loop_record] : retiring) {
        bool alive = loop_record->loop_alive();
        if (auto service = loop_record->retire(alive, withdrawal))
            services.push_back(std::move(service));
    }
    shut_down_services(services);
}

void LoopRecord::shut_down_services(std::vector<std::shared_ptr<LoopService>> &services) {
    if (services.empty()) return;
    ReturnedOperations returned;
    {
        ReleasedInterpreter released;
        for (auto &service : services) {
            if (service) service->shut_down(returned);
        }
    }
    // Every operation here was withdrawn with its record: completing it only
    // releases what it holds.
    for (auto [ctx, result] : returned) complete_operation(ctx, result);
    services.clear();
}

std::shared_ptr<LoopService> LoopRecord::retire(bool loop_alive, Withdrawal withdrawal) {
    std::shared_ptr<LoopService> service;
    std::vector<Pair> left;
    {
        std::lock_guard lock(mutex_);
        if (retired_.exchange(true, std::memory_order_acq_rel)) return nullptr;
        service = std::move(service_);
        left.swap(pending_);
        batch_open_ = false;
    }
    withdraw_operations(loop_alive && withdrawal == Withdrawal::Fail);
    if (!left.empty()) {
        // Results already decided still reach their futures on a live loop.
        auto pairs = std::make_shared<std::vector<Pair>>(std::move(left));
        nb::object run = nb::cpp_function(
            [pairs]() {
                exit_safe([&] {
                    for (auto &[callable, argument] : *pairs) {
                        call_result_method(callable, argument);
                        Py_DECREF(callable);
                        Py_DECREF(argument);
                    }
                    pairs->clear();
                });
            },
            nb::name("deliver_remaining"));
        if (!loop_alive || !run_on_loop(run.ptr())) release_pairs(*pairs);
    }
    close_inbox(loop_alive);
    // The weak reference to the loop stays until the last share goes: an
    // operation that started while this record retired (another thread's
    // cleanup() can run whenever Python code runs) is still delivered, and
    // an open still gets its future.
    PyObject *flush_callable;
    {
        std::lock_guard lock(mutex_);
        flush_callable = std::exchange(flush_callable_, nullptr);
    }
    Py_XDECREF(flush_callable);
    return service;
}

void LoopRecord::track(OpContext *ctx) noexcept {
    std::lock_guard lock(ops_mutex_);
    ctx->tracked.store(true, std::memory_order_release);
    ctx->tracked_prev = nullptr;
    ctx->tracked_next = ops_head_;
    if (ops_head_ != nullptr) ops_head_->tracked_prev = ctx;
    ops_head_ = ctx;
}

void LoopRecord::untrack(OpContext *ctx) noexcept {
    // Never linked (finished in place), or already unlinked by a withdrawal.
    if (!ctx->tracked.load(std::memory_order_acquire)) return;
    std::lock_guard lock(ops_mutex_);
    if (!ctx->tracked.load(std::memory_order_relaxed)) return;
    if (ctx->tracked_prev != nullptr) {
        ctx->tracked_prev->tracked_next = ctx->tracked_next;
    } else {
        ops_head_ = ctx->tracked_next;
    }
    if (ctx->tracked_next != nullptr) ctx->tracked_next->tracked_prev = ctx->tracked_prev;
    ctx->tracked.store(false, std::memory_order_release);
    ctx->tracked_prev = ctx->tracked_next = nullptr;
}

OpContext *LoopRecord::next_listed(const OpContext *op) noexcept { return op->tracked_next; }

const void *LoopRecord::owner_of(const OpContext *op) noexcept { return op->backend; }

void LoopRecord::mark_abandoned(OpContext *op) noexcept {
    op->abandoned.store(true, std::memory_order_release);
}

OpContext *LoopRecord::abandon_operation_of(const PyObject *future) noexcept {
    std::lock_guard lock(ops_mutex_);
    for (OpContext *ctx = ops_head_; ctx != nullptr; ctx = ctx->tracked_next) {
        if (ctx->future == future) {
            ctx->abandoned.store(true, std::memory_order_release);
            return ctx;
        }
    }
    return nullptr;
}

void LoopRecord::withdraw_operations(bool fail) {
    std::vector<PyObject *> futures;
    std::vector<PyObject *> dropped;
    {
        std::lock_guard lock(ops_mutex_);
        for (OpContext *ctx = ops_head_; ctx != nullptr;) {
            OpContext *next = ctx->tracked_next;
            // Taking the future out under the lock: the record cannot be
            // released meanwhile (release untracks first), and once withdrawn
            // nobody else reads these fields.
            if (ctx->state.withdraw()) {
                futures.push_back(std::exchange(ctx->future, nullptr));
                dropped.push_back(std::exchange(ctx->set_result, nullptr));
                dropped.push_back(std::exchange(ctx->set_exception, nullptr));
            }
            ctx->tracked.store(false, std::memory_order_release);
            ctx->tracked_prev = ctx->tracked_next = nullptr;
            ctx = next;
        }
        ops_head_ = nullptr;
    }
    for (PyObject *method : dropped) Py_XDECREF(method);
    for (PyObject *future : futures) {
        if (fail && future != nullptr) {
            PyObject *error = PyObject_CallFunction(PyExc_RuntimeError, "(s)", kCleanedUp);
            if (error != nullptr) {
                nb::object fail = nb::cpp_function(
                    [f = nb::borrow(future), e = nb::steal(error)]() {
                        exit_safe([&] {
                            PyObject *outcome = fail_if_pending(f.ptr(), e.ptr());
                            if (outcome == nullptr) PyErr_Print();
                            Py_XDECREF(outcome);
                        });
                    },
                    nb::name("fail_withdrawn"));
                (void)run_on_loop(fail.ptr());  // false: the loop closed meanwhile
            } else {
                PyErr_Clear();
            }
        }
        Py_XDECREF(future);
    }
}

void LoopRecord::open_inbox(PyObject *loop) {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd == -1) return;
    std::weak_ptr<LoopRecord> weak = weak_from_this();
    nb::object drain = nb::cpp_function(
        [weak]() {
            exit_safe([&] {
                if (auto strong = weak.lock()) strong->drain_inbox();
            });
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
    {
        std::lock_guard lock(inbox_mutex_);
        // add_reader ran Python code: another thread's cleanup() may have
        // retired this record meanwhile, and its close_inbox found no inbox.
        if (!retired_.load(std::memory_order_acquire)) {
            inbox_watched_ = true;
            inbox_fd_ = fd;
            return;
        }
    }
    // This is the loop's thread (a record is made where its loop runs): the
    // watch can be undone here.
    PyObject *removed = PyObject_CallMethod(loop, "remove_reader", "i", fd);
    Py_XDECREF(removed);
    PyErr_Clear();
    ::close(fd);
}

void LoopRecord::close_inbox(bool loop_alive) {
    std::vector<Handoff> abandoned;
    int fd;
    {
        std::lock_guard lock(inbox_mutex_);
        fd = std::exchange(inbox_fd_, -1);
        abandoned.swap(inbox_);
    }
    // Nobody will drain these any more; they were withdrawn with the record,
    // so settling them only releases what they hold.
    for (const Handoff &h : abandoned) settle_operation(h.ctx, h.result);
    if (fd == -1) return;
    if (!inbox_watched_ || !loop_alive) {
        ::close(fd);
        return;
    }
    // A live loop's selector may only be changed on its own thread, and the
    // number must stay registered-and-open until it is removed there:
    // closing it first would let a reused number collide with the stale
    // registration.
    nb::object loop = nb::steal(this->loop());
    if (!loop.is_valid()) {
        ::close(fd);  // the loop is gone, and its selector with it
        return;
    }
    PyObject *running = running_loop_or_null();
    bool on_loop_thread = running == loop.ptr();
    Py_XDECREF(running);
    // A loop that runs nowhere has no selector in use: it can be changed here.
    bool idle = !on_loop_thread && !loop_is_running(loop.ptr());
    // The number belongs to the callback: closed when it runs, or when the
    // loop throws it away unrun (a loop stopped and closed before running
    // it: its selector goes with it).
    auto number = std::make_shared<Descriptor>(fd);
    nb::object remove = nb::cpp_function(
        [number, loop]() {
            exit_safe([&] {
                PyObject *removed =
                    PyObject_CallMethod(loop.ptr(), "remove_reader", "i", number->number());
                Py_XDECREF(removed);
                PyErr_Clear();
            });
        },
        nb::name("close_inbox"));
    number.reset();
    if (on_loop_thread || idle) {
        PyObject *done = PyObject_CallNoArgs(remove.ptr());
        Py_XDECREF(done);
        PyErr_Clear();
    } else {
        (void)run_on_loop(remove.ptr());  // refused: the loop closed, its selector is gone
    }
}

bool LoopRecord::hand_off(OpContext *ctx, int64_t result) {
    std::lock_guard lock(inbox_mutex_);
    if (inbox_fd_ == -1) return false;
    inbox_.push_back({ctx, result});
    if (!inbox_signalled_) {
        inbox_signalled_ = true;
        uint64_t one = 1;
        ssize_t written = ::write(inbox_fd_, &one, sizeof one);
        (void)written;  // a full counter still reads as "ready"
    }
    return true;
}

void LoopRecord::drain_inbox() {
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
    for (const Handoff &h : batch) settle_operation(h.ctx, h.result);
    batch.clear();
    std::lock_guard lock(inbox_mutex_);
    if (inbox_spare_.capacity() < batch.capacity()) inbox_spare_.swap(batch);
}

void LoopRecord::deliver_soon(PyObject *callable, PyObject *argument) {
    nb::object method = nb::steal(callable);
    nb::object value = nb::steal(argument);
    nb::object deliver = nb::cpp_function(
        [method, value]() { exit_safe([&] { call_result_method(method.ptr(), value.ptr()); }); },
        nb::name("deliver_late"));
    (void)run_on_loop(deliver.ptr());
}

bool LoopRecord::enqueue(PyObject *callable, PyObject *argument) {
    if (callable == nullptr || argument == nullptr) {
        Py_XDECREF(callable);
        Py_XDECREF(argument);
        return false;
    }
    int64_t now = steady_now_ns();
    std::unique_lock lock(mutex_);
    if (retired_.load(std::memory_order_acquire)) {
        // Retired: no flush will run any more. A result decided now (its
        // operation started while the record retired) goes to the loop on
        // its own; on a closed loop it is let go.
        lock.unlock();
        deliver_soon(callable, argument);
        return false;
    }
    threshold_.record_arrival(now);
    batch_open_ = true;
    bool opened = pending_.empty();
    pending_.emplace_back(callable, argument);
    bool full = pending_.size() >= threshold_.size_limit();
    uint64_t epoch = batch_epoch_.load(std::memory_order_relaxed);
    lock.unlock();
    if (opened && !full) BatchThread::instance().watch(weak_from_this(), epoch);
    return full;
}

void LoopRecord::enqueue_result(PyObject *method, PyObject *value) {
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

bool LoopRecord::may_resolve_in_place() const noexcept {
    int64_t start = inline_window_start_ns_.load(std::memory_order_relaxed);
    return steady_now_ns() - start < kInlineWindowNs;
}

bool LoopRecord::has_pending() {
    std::lock_guard lock(mutex_);
    return batch_open_ && !pending_.empty();
}

void LoopRecord::schedule_flush() {
    PyObject *flush_callable;
    {
        std::lock_guard lock(mutex_);
        if (pending_.empty() || scheduled_.load(std::memory_order_relaxed)) return;
        if (retired_.load(std::memory_order_acquire)) return;
        scheduled_.store(true, std::memory_order_relaxed);
        flush_callable = flush_callable_;
        Py_INCREF(flush_callable);
    }
    bool scheduled = run_on_loop(flush_callable);
    Py_DECREF(flush_callable);
    if (scheduled) return;
    // A closed loop: its record is retired by the next sweep, which drops
    // these pairs; saying so on stderr would only add noise at shutdown.
    std::lock_guard lock(mutex_);
    scheduled_.store(false, std::memory_order_relaxed);
}

void LoopRecord::flush() {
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

}  // namespace quillmoss
