#include "core/loop_record.h"

#include <nanobind/nanobind.h>
#include <algorithm>

#include <fcntl.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string_view>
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

// The sweep thread (named "quillmoss-batch", like the workers): while any
// record exists it looks for closed loops every kClosedLoopSweep, shuts
// down the rings of records retired where waiting was not allowed, and
// rings again for arrivals whose doorbell a loop refused once (a
// call_soon_threadsafe that raised): no result waits for good.
// Locking: `mutex_` is a leaf; it is never held with a record's mutex nor
// while the interpreter is taken. Each run of the thread has its own
// generation: a stop ends exactly the run it saw, and a run started after
// it never inherits its stop.
class SweepThread {
public:
    static SweepThread &instance() {
        static auto *thread = new SweepThread();  // never destroyed: may run at exit
        return *thread;
    }

    void ensure_running() {
        std::lock_guard lock(mutex_);
        start_locked();
    }

    void after_fork_in_child() noexcept {
        new (&mutex_) std::mutex();
        new (&wake_) std::condition_variable();
        new (&thread_) std::thread();  // the old handle names a vanished thread
        ++generation_;
    }

    void stop() {
        std::thread ending;
        {
            std::lock_guard lock(mutex_);
            ++generation_;
            ending.swap(thread_);
        }
        wake_.notify_all();
        if (ending.joinable()) ending.join();
    }

private:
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
        std::unique_lock lock(mutex_);
        while (generation_ == generation) {
            if (wake_.wait_for(lock, LoopRecord::kClosedLoopSweep,
                               [&] { return generation_ != generation; })) {
                break;
            }
            lock.unlock();
            sweep_closed_loops();
            lock.lock();
        }
    }

    static void sweep_closed_loops() {
        if (LoopRecord::registered_count() == 0 && !any_deferred_shutdown()) return;
        NativeEntry python;
        if (!python) return;
        LoopRecord::release_closed_loops(LoopRecord::Shutdown::Here);
        LoopRecord::ring_stranded_arrivals();
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread thread_;       // GUARDED_BY(mutex_)
    uint64_t generation_ = 0;  // GUARDED_BY(mutex_)
};

}  // namespace

void LoopRecord::stop_sweep_thread() { SweepThread::instance().stop(); }

void LoopRecord::after_fork_in_child() noexcept {
    RecordTable &reg = registry();
    new (&reg.mutex) std::mutex();
    for (auto &[loop, loop_record] : reg.by_loop) {
        new (&loop_record->mutex_) std::mutex();
        new (&loop_record->arrivals_mutex_) std::mutex();
        new (&loop_record->ops_mutex_) std::mutex();
        // The parent's loop watches this eventfd, through an epoll instance
        // the child shares. A loop the child inherited may drop its watch of
        // the number as it closes (uvloop does), which would remove the
        // parent's registration: the child's number is made to name a file of
        // its own first, so that nothing the child does reaches the parent's.
        if (loop_record->doorbell_fd_ != -1) {
            int own = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (own != -1) {
                ::dup3(own, loop_record->doorbell_fd_, O_CLOEXEC);
                ::close(own);
            }
        }
        loop_record->doorbell_fd_ = -1;  // the parent's loop watches it, not ours
        loop_record->accepting_ = false;
        loop_record->retired_.store(true, std::memory_order_release);
        // The parent's ring and threads: kept, untouched, for good.
        new std::shared_ptr<LoopService>(std::move(loop_record->service_));
        loop_record->service_.reset();
    }
    // Keeps every parent record (and the Python references it holds) for
    // good: releasing them here could run Python code at the wrong moment.
    new decltype(reg.by_loop)(std::move(reg.by_loop));
    reg.by_loop.clear();
    SweepThread::instance().after_fork_in_child();
}

LoopRecord::LoopRecord(uint64_t max_batch, bool adaptive, uint32_t target_latency_us)
    : threshold_(max_batch, adaptive, target_latency_us), inline_window_start_ns_(steady_now_ns()) {
    arrivals_.reserve(max_batch);
    arrivals_spare_.reserve(max_batch);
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
    Py_XDECREF(drain_callable_);
}

namespace {

// Whether `loop` runs its due timers before the callbacks made ready in the
// same turn: uvloop's loops do (libuv's timer phase comes first), subclasses
// of them included; asyncio's own loops, and any other loop, are taken not
// to.
bool runs_due_timers_first(PyObject *loop) {
    PyObject *mro = Py_TYPE(loop)->tp_mro;  // a tuple of types, kept by the type
    if (mro == nullptr || !PyTuple_Check(mro)) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject *module = PyObject_GetAttrString(PyTuple_GET_ITEM(mro, i), "__module__");
        if (module == nullptr) {
            PyErr_Clear();
            continue;
        }
        const char *name = PyUnicode_Check(module) ? PyUnicode_AsUTF8(module) : nullptr;
        bool uvloop = name != nullptr && std::string_view(name).rfind("uvloop", 0) == 0;
        if (name == nullptr) PyErr_Clear();
        Py_DECREF(module);
        if (uvloop) return true;
    }
    return false;
}

}  // namespace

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
    loop_record->inline_window_ns_ =
        runs_due_timers_first(loop) ? kInlineWindowNs : kInlineWindowSelectorNs;
    nb::object drain = nb::cpp_function(
        [weak]() {
            exit_safe([&] {
                if (auto strong = weak.lock()) strong->drain();
            });
        },
        nb::name("drain"), nb::sig("def drain() -> None"));
    loop_record->drain_callable_ = drain.release().ptr();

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
    if (inserted) registered->open_doorbell(loop);
    SweepThread::instance().ensure_running();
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
    return schedule_on_loop(py_globals().name_call_soon_threadsafe, body);
}

bool LoopRecord::call_soon(PyObject *body) const {
    return schedule_on_loop(py_globals().name_call_soon, body);
}

bool LoopRecord::schedule_on_loop(PyObject *method_name, PyObject *body) const {
    PyObject *loop = this->loop();
    if (loop == nullptr) return false;
    PyObject *handle = PyObject_CallMethodOneArg(loop, method_name, body);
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
    {
        std::lock_guard lock(mutex_);
        if (retired_.exchange(true, std::memory_order_acq_rel)) return nullptr;
        service = std::move(service_);
    }
    // Arrivals are still listed: withdrawn here with everything in flight.
    withdraw_operations(loop_alive && withdrawal == Withdrawal::Fail);
    close_doorbell(loop_alive, withdrawal);
    // The weak reference to the loop stays until the last share goes: an
    // operation that started while this record retired (another thread's
    // cleanup() can run whenever Python code runs) is still delivered
    // (settle_late), and an open still gets its future.
    PyObject *drain_callable;
    {
        std::lock_guard lock(mutex_);
        drain_callable = std::exchange(drain_callable_, nullptr);
    }
    Py_XDECREF(drain_callable);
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

OpContext *LoopRecord::abandon_on_running_loop(const PyObject *future) {
    PyObject *loop = running_loop_or_null();
    if (loop == nullptr) return nullptr;
    std::shared_ptr<LoopRecord> record;
    try {
        record = for_loop(loop);
    } catch (const std::exception &) {
        PyErr_Clear();
    }
    Py_DECREF(loop);
    // Listed operations are released only on a thread holding the
    // interpreter, which this one keeps: the one found stays valid.
    return record ? record->abandon_operation_of(future) : nullptr;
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

void LoopRecord::open_doorbell(PyObject *loop) {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd == -1) return;
    std::weak_ptr<LoopRecord> weak = weak_from_this();
    nb::object drain = nb::cpp_function(
        [weak]() {
            exit_safe([&] {
                if (auto strong = weak.lock()) strong->drain();
            });
        },
        nb::name("drain"), nb::sig("def drain() -> None"));
    PyObject *added = PyObject_CallMethod(loop, "add_reader", "iO", fd, drain.ptr());
    if (added == nullptr) {
        // A loop that cannot watch descriptors is rung through
        // call_soon_threadsafe instead.
        PyErr_Clear();
        ::close(fd);
        return;
    }
    Py_DECREF(added);
    {
        std::lock_guard lock(arrivals_mutex_);
        // add_reader ran Python code: another thread's cleanup() may have
        // retired this record meanwhile, and its close_doorbell found none.
        if (accepting_) {
            doorbell_watched_ = true;
            doorbell_fd_ = fd;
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

void LoopRecord::close_doorbell(bool loop_alive, Withdrawal withdrawal) {
    std::vector<Arrival> abandoned;
    int fd;
    {
        std::lock_guard lock(arrivals_mutex_);
        accepting_ = false;
        fd = std::exchange(doorbell_fd_, -1);
        abandoned.swap(arrivals_);
    }
    // Nobody will drain these any more. Those listed were withdrawn with the
    // record, so settling them only releases what they hold; one that began
    // after the withdrawal still gets its outcome, on its loop.
    for (const Arrival &a : abandoned) settle_late(a.ctx, a.result);
    if (fd == -1) return;
    if (!doorbell_watched_ || !loop_alive) {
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
    if (!on_loop_thread && !idle && withdrawal == Withdrawal::Release) {
        // The interpreter is exiting and the loop runs on a daemon thread:
        // asking it to remove the watch would wake it just as the
        // interpreter finalises, and a loop that takes the interpreter from
        // its poll callback (uvloop) then crashes the process. The number
        // stays open and watched, never reused, until the process ends.
        return;
    }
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
        nb::name("close_doorbell"));
    number.reset();
    if (on_loop_thread || idle) {
        PyObject *done = PyObject_CallNoArgs(remove.ptr());
        Py_XDECREF(done);
        PyErr_Clear();
    } else {
        (void)run_on_loop(remove.ptr());  // refused: the loop closed, its selector is gone
    }
}

bool LoopRecord::deliver(OpContext *ctx, int64_t result, bool on_loop_thread) {
    bool through_loop;
    {
        std::lock_guard lock(arrivals_mutex_);
        if (!accepting_) return false;
        arrivals_.push_back({ctx, result});
        threshold_.record_arrival(steady_now_ns());
        if (rung_) return true;
        rung_ = true;
        // On the loop's own thread the drain is simply the next callback: it
        // runs in this turn's ready queue, with no wake-up to wait for.
        through_loop = doorbell_fd_ == -1 || on_loop_thread;
        if (!through_loop) write_doorbell_locked();
    }
    // Without an eventfd the doorbell is a call_soon_threadsafe.
    if (through_loop) ring_through_loop_or_unring(on_loop_thread);
    return true;
}

void LoopRecord::write_doorbell_locked() noexcept {
    uint64_t one = 1;
    ssize_t written = ::write(doorbell_fd_, &one, sizeof one);
    (void)written;  // a full counter still reads as "ready"
}

void LoopRecord::ring_through_loop_or_unring(bool on_loop_thread) {
    if (ring_through_loop(on_loop_thread)) return;
    // Refused: a closed loop's record is retired by the next sweep, which
    // releases the arrivals; a live loop's are rung again by the sweep.
    std::lock_guard lock(arrivals_mutex_);
    rung_ = false;
}

bool LoopRecord::ring_through_loop(bool on_loop_thread) {
    std::optional<NativeEntry> entry;
    if (PyGILState_Check() == 0) {
        entry.emplace();
        if (!*entry) return false;  // the interpreter is exiting
    }
    PyObject *drain_callable;
    {
        std::lock_guard lock(mutex_);
        drain_callable = drain_callable_;
        Py_XINCREF(drain_callable);
    }
    if (drain_callable == nullptr) return false;  // retired meanwhile
    bool scheduled = on_loop_thread ? call_soon(drain_callable) : run_on_loop(drain_callable);
    Py_DECREF(drain_callable);
    return scheduled;
}

void LoopRecord::deliver_in_place(OpContext *ctx, int64_t result, bool must_settle_now) {
    // Holding the interpreter is not being the loop's thread: a release on
    // another thread (a cleanup() caller, the closing thread) may start the
    // next step of a chain, and what that step finds ready at once goes the
    // common road, to be settled where its future's loop runs.
    bool on_loop_thread = runs_here();
    if (on_loop_thread && (must_settle_now || may_resolve_in_place())) {
        settle_operation(ctx, result);
        return;
    }
    // Listed like every other arrival, so that a cleanup() before the drain
    // withdraws it rather than leaving its future pending.
    if (!ctx->tracked.load(std::memory_order_acquire)) track(ctx);
    if (deliver(ctx, result, on_loop_thread)) return;
    if (on_loop_thread) {
        settle_operation(ctx, result);
    } else {
        settle_late(ctx, result);
    }
}

namespace {
// The record whose loop-thread answer is known on this thread, and the answer.
thread_local const LoopRecord *known_record = nullptr;
thread_local bool known_runs_here = false;
}  // namespace

LoopRecord::LoopThreadKnown::LoopThreadKnown(const LoopRecord *record)
    : previous_record_(known_record), previous_answer_(known_runs_here) {
    known_runs_here = record != nullptr && record->runs_here();
    known_record = record;
}

LoopRecord::LoopThreadKnown::~LoopThreadKnown() {
    known_record = previous_record_;
    known_runs_here = previous_answer_;
}

bool LoopRecord::runs_here() const {
    if (known_record == this) return known_runs_here;
    PyObject *running = running_loop_or_null();
    if (running == nullptr) return false;
    PyObject *mine = loop();
    bool here = running == mine;
    Py_DECREF(running);
    Py_XDECREF(mine);
    return here;
}

void LoopRecord::ring_if_stranded() {
    {
        std::lock_guard lock(arrivals_mutex_);
        if (!accepting_ || rung_ || arrivals_.empty()) return;
        rung_ = true;
        if (doorbell_fd_ != -1) {
            write_doorbell_locked();
            return;
        }
    }
    ring_through_loop_or_unring(false);
}

void LoopRecord::ring_stranded_arrivals() {
    std::vector<std::shared_ptr<LoopRecord>> records;
    {
        std::lock_guard lock(registry().mutex);
        for (auto &[loop, loop_record] : registry().by_loop) records.push_back(loop_record);
    }
    for (auto &loop_record : records) {
        // A loop that stopped turning (run_until_complete returned with
        // requests still handed over) has them entered here.
        loop_record->flush_service_if_due();
        loop_record->ring_if_stranded();
    }
}

void LoopRecord::deliver_late(PyObject *method, PyObject *value) {
    nb::object outcome_method = nb::steal(method);
    nb::object outcome_value = nb::steal(value);
    if (!outcome_method.is_valid() || !outcome_value.is_valid()) return;
    nb::object late = nb::cpp_function(
        [outcome_method, outcome_value]() {
            exit_safe([&] { call_result_method(outcome_method.ptr(), outcome_value.ptr()); });
        },
        nb::name("deliver_late"));
    (void)run_on_loop(late.ptr());  // refused: the loop closed, the outcome is let go
}

void LoopRecord::flush_service_after_this_turn() {
    if (service_flush_due_.exchange(true, std::memory_order_acq_rel)) return;
    if (!runs_here()) {
        // A call from a thread that does not run the loop has no turn to
        // wait for.
        flush_service_if_due();
        return;
    }
    {
        std::lock_guard lock(arrivals_mutex_);
        if (!accepting_) {
            service_flush_due_.store(false, std::memory_order_release);
            return;  // retired: shutting the service down enters what it holds
        }
        if (rung_) return;  // the drain on its way flushes
        rung_ = true;
    }
    // call_soon: it runs after the callbacks already ready, so the requests
    // the rest of this turn hands over go with it.
    ring_through_loop_or_unring(true);
}

void LoopRecord::flush_service_if_due() {
    if (!service_flush_due_.exchange(false, std::memory_order_acq_rel)) return;
    std::shared_ptr<LoopService> service;
    {
        std::lock_guard lock(mutex_);
        service = service_;
    }
    if (service) service->flush_handed_off();
}

size_t LoopRecord::learn_turn_cap(int64_t now_ns) {
    int64_t span = now_ns - last_drain_ns_;
    last_drain_ns_ = now_ns;
    if (settled_last_drain_ == 0 || span <= 0) return turn_cap_;
    // Per settled arrival, the turn cost this much: as many fit the budget.
    size_t fits =
        static_cast<size_t>(static_cast<int64_t>(settled_last_drain_) * kTurnBudgetNs / span);
    fits = std::max(fits, kSmallestTurnCap);
    // Halfway there each time: one odd turn moves it little.
    turn_cap_ = turn_cap_ == SIZE_MAX ? fits : (turn_cap_ + fits + 1) / 2;
    return turn_cap_;
}

void LoopRecord::drain() {
    flush_service_if_due();
    int64_t began = steady_now_ns();
    size_t turn_cap = learn_turn_cap(began);
    std::vector<Arrival> batch;
    bool ring_again = false;
    {
        std::lock_guard lock(arrivals_mutex_);
        if (doorbell_fd_ != -1) {
            uint64_t count;
            ssize_t drained = ::read(doorbell_fd_, &count, sizeof count);
            (void)drained;  // EAGAIN: already cleared by an earlier drain
        }
        size_t limit = std::min(static_cast<size_t>(threshold_.size_limit()), turn_cap);
        batch.swap(arrivals_spare_);
        if (arrivals_.size() <= limit) {
            batch.swap(arrivals_);
            rung_ = false;
        } else {
            // At most a batch per wake-up: the rest waits for the next turn,
            // after the callbacks that became ready meanwhile.
            batch.assign(arrivals_.begin(), arrivals_.begin() + static_cast<ptrdiff_t>(limit));
            arrivals_.erase(arrivals_.begin(), arrivals_.begin() + static_cast<ptrdiff_t>(limit));
            if (doorbell_fd_ != -1) {
                write_doorbell_locked();
            } else {
                ring_again = true;
            }
        }
    }
    inline_window_start_ns_.store(began, std::memory_order_relaxed);
    settled_last_drain_ = batch.size();
    if (ring_again) ring_through_loop_or_unring(true);
    for (const Arrival &a : batch) settle_operation(a.ctx, a.result);
    batch.clear();
    std::lock_guard lock(arrivals_mutex_);
    if (arrivals_spare_.capacity() < batch.capacity()) arrivals_spare_.swap(batch);
}

bool LoopRecord::may_resolve_in_place() const noexcept {
    int64_t start = inline_window_start_ns_.load(std::memory_order_relaxed);
    return steady_now_ns() - start < inline_window_ns_;
}

}  // namespace quillmoss
