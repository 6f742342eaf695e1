#include "core/backend_base.h"

#include <chrono>
#include <cstdlib>
#include <new>
#include <vector>

#include "config/config.h"
#include "core/closer.h"
#include "core/interpreter.h"
#include "core/python_globals.h"

namespace quillmoss {
namespace {

constexpr size_t kContextFreeListLimit = 64;
constexpr const char *kTransferFailed = "I/O operation failed";

// Idle contexts of one thread. Contexts are made on the loop thread and mostly
// recycled there too; each list frees what it holds when its thread ends.
struct ContextFreeList {
    std::vector<OpContext *> idle;
    ContextFreeList() { idle.reserve(kContextFreeListLimit); }
    ~ContextFreeList() {
        for (OpContext *ctx : idle) delete ctx;
    }
};

ContextFreeList &context_free_list() {
    thread_local ContextFreeList list;
    return list;
}

OpContext *pop_context() {
    auto &idle = context_free_list().idle;
    if (idle.empty()) return new OpContext();
    OpContext *ctx = idle.back();
    idle.pop_back();
    return ctx;
}

// Back to the state of a new record; every reference was released before.
void push_context(OpContext *ctx) {
    ctx->backend = nullptr;
    ctx->pinned = false;
    ctx->loop_record.reset();
    ctx->descriptor.reset();  // the last share closes the number
    ctx->future = ctx->set_result = ctx->set_exception = nullptr;
    ctx->pooled_buffer = nullptr;
    ctx->heap_buffer = nullptr;
    ctx->size = 0;
    ctx->result_kind = ResultKind::None;
    ctx->view_owner = nullptr;
    ctx->view = Py_buffer{};
    ctx->owns_caller_view = ctx->owns_own_view = false;
    ctx->result_bytes = nullptr;
    ctx->build_object = nullptr;
    ctx->step = StepKind::None;
    ctx->sequential = false;
    ctx->offset = ctx->done = ctx->wanted = 0;
    ctx->argument = 0;
    ctx->whence = 0;
    ctx->failure_message = nullptr;
    ctx->settles_before_next = false;
    ctx->keeps_unread = false;
    ctx->lane = 0;
    ctx->stream_ready = false;
    ctx->abandoned.store(false, std::memory_order_relaxed);
    ctx->path.clear();  // keeps its capacity for reuse
    ctx->mode.clear();
    ctx->tracked_prev = ctx->tracked_next = nullptr;
    ctx->tracked.store(false, std::memory_order_relaxed);
    auto &idle = context_free_list().idle;
    if (idle.size() < kContextFreeListLimit) {
        idle.push_back(ctx);
    } else {
        delete ctx;
    }
}

// New reference to the value a successful transfer of `n` bytes resolves to.
PyObject *build_result(OpContext *ctx, int64_t n) {
    if (ctx->call) return ctx->call->build_result(n);
    switch (ctx->result_kind) {
        case ResultKind::Count: return PyLong_FromLongLong(n);
        case ResultKind::None: Py_RETURN_NONE;
        case ResultKind::Object: return ctx->build_object(ctx, n);
        case ResultKind::Bytes: break;
    }
    if (ctx->owns_caller_view) return PyLong_FromLongLong(n);
    if (ctx->result_bytes != nullptr) {
        if (static_cast<size_t>(n) == ctx->size) return std::exchange(ctx->result_bytes, nullptr);
        // Short transfer: hand out an exact-length copy; the full-size object
        // goes back with the context.
        return PyBytes_FromStringAndSize(PyBytes_AS_STRING(ctx->result_bytes), n);
    }
    return PyBytes_FromStringAndSize(static_cast<const char *>(ctx->data()), n);
}

PyObject *build_transfer_error(OpContext *ctx, int error_number) {
    if (ctx->call) return ctx->call->build_error(error_number);
    if (ctx->result_kind == ResultKind::Object) {
        // Opens name the path, as the built-in open does.
        return build_exception(exception_class_for_errno(error_number), error_number,
                               "Failed to open file", ctx->path.c_str());
    }
    const char *message = ctx->failure_message != nullptr ? ctx->failure_message : kTransferFailed;
    return build_exception(exception_class_for_errno(error_number), error_number, message);
}

// The method (`set_result` or `set_exception`) that receives the outcome, taken
// out of the context together with the future reference.
PyObject *take_method(OpContext *ctx, bool failed) {
    PyObject *method;
    if (!failed) {
        method = std::exchange(ctx->set_result, nullptr);
    } else {
        method = std::exchange(ctx->set_exception, nullptr);
        if (method == nullptr && ctx->future != nullptr) {
            method = PyObject_GetAttr(ctx->future, py_globals().name_set_exception);
            if (method == nullptr) PyErr_Clear();
        }
    }
    Py_CLEAR(ctx->future);
    Py_CLEAR(ctx->set_result);
    Py_CLEAR(ctx->set_exception);
    return method;
}

// Builds the outcome of a completion: (method, value), both new references.
// A value that cannot be built (out of memory) fails the future with that
// error instead of leaving it pending.
std::pair<PyObject *, PyObject *> outcome_of(OpContext *ctx, int64_t result) {
    bool failed = result < 0;
    PyObject *value =
        failed ? build_transfer_error(ctx, static_cast<int>(-result)) : build_result(ctx, result);
    if (value == nullptr) {
        failed = true;
        PyObject *type, *error, *traceback;
        PyErr_Fetch(&type, &error, &traceback);
        PyErr_NormalizeException(&type, &error, &traceback);
        Py_XDECREF(type);
        Py_XDECREF(traceback);
        value = error;
    }
    return {take_method(ctx, failed), value};
}

// A read whose future was cancelled while it ran gives its bytes back to its
// handle rather than dropping them (interpreter held).
void offer_back_if_abandoned(OpContext *ctx, int64_t result) {
    if (!ctx->keeps_unread || result <= 0 || ctx->future == nullptr) return;
    PyObject *done = PyObject_CallMethod(ctx->future, "done", nullptr);
    bool abandoned = done != nullptr && PyObject_IsTrue(done) == 1;
    Py_XDECREF(done);
    if (done == nullptr) PyErr_Clear();
    if (abandoned) ctx->backend->keep_unread(ctx->data(), static_cast<size_t>(result));
}

}  // namespace

void *OpContext::data() const noexcept {
    if (owns_caller_view || owns_own_view) return view.buf;
    if (result_bytes != nullptr) return PyBytes_AS_STRING(result_bytes);
    if (pooled_buffer != nullptr) return pooled_buffer->data;
    return heap_buffer;
}

OpContext *new_operation(IOBackendBase *backend, const std::shared_ptr<LoopRecord> &loop_record,
                         PyObject *future) {
    OpContext *ctx = pop_context();
    ctx->state.reset();
    ctx->backend = backend;
    ctx->loop_record = loop_record;
    Py_INCREF(future);
    ctx->future = future;
    ctx->set_result = PyObject_GetAttr(future, py_globals().name_set_result);
    if (ctx->set_result == nullptr) PyErr_Clear();
    if (ctx->loop_record) ctx->loop_record->inflight.fetch_add(1, std::memory_order_acq_rel);
    return ctx;
}

void release_operation(OpContext *ctx) {
    std::shared_ptr<LoopRecord> loop_record = std::move(ctx->loop_record);
    if (loop_record) loop_record->untrack(ctx);
    Py_XDECREF(ctx->future);
    Py_XDECREF(ctx->set_result);
    Py_XDECREF(ctx->set_exception);
    Py_XDECREF(ctx->result_bytes);
    if ((ctx->owns_caller_view || ctx->owns_own_view) && ctx->view.buf != nullptr) {
        PyBuffer_Release(&ctx->view);
    }
    // Before the backend's pin goes (below): a close may wait for this.
    if (ctx->owns_caller_view && ctx->backend != nullptr) ctx->backend->buffer_released();
    Py_XDECREF(ctx->view_owner);
    ctx->call.reset();
    if (ctx->pooled_buffer != nullptr) {
        BufferPool::release(ctx->pooled_buffer);
    } else {
        std::free(ctx->heap_buffer);
    }
    IOBackendBase *backend = ctx->backend;
    bool chain_waits = ctx->settles_before_next &&
                       (ctx->state.raw() & OperationState::kPhaseMask) != OperationState::Cancelled;
    uint8_t lane = ctx->lane;
    bool pinned = ctx->pinned;
    push_context(ctx);  // drops the descriptor share: the last one closes the number
    if (backend != nullptr) {
        if (chain_waits) backend->operation_released(lane);
        if (pinned) backend->unpin();  // the backend may be gone from here on
    }
    if (loop_record) loop_record->inflight.fetch_sub(1, std::memory_order_acq_rel);
}

void complete_operation(OpContext *ctx, int64_t result) {
    if (ctx->backend != nullptr && ctx->backend->carry_on(ctx, result)) return;
    hand_over_operation(ctx, result);
}

void hand_over_operation(OpContext *ctx, int64_t result) {
    // An open has no backend: its descriptor is its result.
    if (ctx->backend != nullptr) ctx->backend->end_transfer(ctx);
    if (ctx->call) ctx->call->completed(result);
    ctx->state.finish();
    // The loop thread settles (or, once withdrawn, only releases) the
    // operation: this thread never competes with the loop for the interpreter.
    if (ctx->loop_record && ctx->loop_record->deliver(ctx, result)) return;
    // The record takes nothing any more (retired): settle here.
    NativeEntry entry;
    if (!entry) return;  // the interpreter is exiting: Python must not be touched
    settle_late(ctx, result);
}

void settle_late(OpContext *ctx, int64_t result) {
    std::shared_ptr<LoopRecord> loop_record = ctx->loop_record;
    if (!ctx->state.deliver()) {
        release_operation(ctx);
        return;
    }
    auto [method, value] = outcome_of(ctx, result);
    release_operation(ctx);
    if (loop_record) {
        loop_record->deliver_late(method, value);
    } else {
        Py_XDECREF(method);
        Py_XDECREF(value);
    }
}

void settle_operation(OpContext *ctx, int64_t result) {
    if (ctx->state.deliver()) {
        offer_back_if_abandoned(ctx, result);
        auto [method, value] = outcome_of(ctx, result);
        if (method != nullptr && value != nullptr) call_result_method(method, value);
        Py_XDECREF(method);
        Py_XDECREF(value);
    }
    release_operation(ctx);
}

IOBackendBase::IOBackendBase()
    : buffer_size_(read_setting(&Config::buffer_size)),
      close_timeout_ms_(read_setting(&Config::close_timeout_ms)) {}

IOBackendBase::~IOBackendBase() = default;

void IOBackendBase::release_owner() {
    close_without_waiting();
    unpin();
}

void IOBackendBase::begin_operation(OpContext *ctx, const DescriptorShare &descriptor) noexcept {
    ctx->descriptor = descriptor;
    ctx->pinned = true;
    pins_.fetch_add(1, std::memory_order_relaxed);
    inflight_.fetch_add(1, std::memory_order_seq_cst);
}

void IOBackendBase::end_transfer(OpContext *ctx) noexcept {
    // The share goes before the transfer stops counting: a close that sees
    // nothing left in flight closes the number itself, off the loop.
    ctx->descriptor.reset();
    finish_accounting();
}

void IOBackendBase::buffer_released() noexcept {
    buffers_held_.fetch_sub(1, std::memory_order_seq_cst);
    if (close_pending_.load(std::memory_order_seq_cst)) Closer::instance().wake();
}

void IOBackendBase::finish_accounting() noexcept {
    inflight_.fetch_sub(1, std::memory_order_seq_cst);
    completion_signal_.release();
    if (close_pending_.load(std::memory_order_seq_cst)) Closer::instance().wake();
}

void IOBackendBase::unpin() noexcept {
    if (pins_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void IOBackendBase::drain_inflight_but(int64_t remaining, std::chrono::milliseconds wait) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + wait;
    while (inflight_.load(std::memory_order_acquire) > remaining) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0) return;
        ReleasedInterpreter released;
        (void)completion_signal_.try_acquire_for(left);
    }
}

OpContext *IOBackendBase::take_context(PyObject *future) {
    return new_operation(this, loop_record_, future);
}

OpContext *IOBackendBase::new_readinto_context(PyObject *target, Py_buffer *view, size_t size,
                                               PyObject *future) {
    OpContext *ctx = take_context(future);
    ctx->size = size;
    ctx->result_kind = ResultKind::Bytes;
    Py_INCREF(target);
    ctx->view_owner = target;
    ctx->view = *view;
    ctx->owns_caller_view = true;
    buffers_held_.fetch_add(1, std::memory_order_seq_cst);
    return ctx;
}

OpContext *IOBackendBase::new_bytes_context(size_t size, PyObject *future) {
    PyObject *bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (bytes == nullptr) return nullptr;
    OpContext *ctx = take_context(future);
    ctx->size = size;
    ctx->result_kind = ResultKind::Bytes;
    ctx->result_bytes = bytes;
    return ctx;
}

OpContext *IOBackendBase::new_write_context(Py_buffer *data, PyObject *future) {
    OpContext *ctx = take_context(future);
    ctx->size = static_cast<size_t>(data->len);
    ctx->result_kind = ResultKind::Count;
    ctx->owns_own_view = true;
    if (data->obj == nullptr || PyObject_GetBuffer(data->obj, &ctx->view, PyBUF_SIMPLE) != 0) {
        if (data->obj == nullptr) {
            PyErr_SetString(PyExc_BufferError, "write() requires an object exporting a buffer");
        }
        ctx->view = Py_buffer{};
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        release_operation(ctx);
        PyErr_Restore(type, value, traceback);
        return nullptr;
    }
    Py_INCREF(data->obj);
    ctx->view_owner = data->obj;
    return ctx;
}

void IOBackendBase::resolve_now(OpContext *ctx, int64_t result) {
    if (carry_on(ctx, result)) return;
    settle_now(ctx, result);
}

void IOBackendBase::settle_now(OpContext *ctx, int64_t result) {
    end_transfer(ctx);
    ctx->state.finish();
    // Settled here and now: a future cancelled before a later drain would
    // drop bytes no one can read again.
    bool settle_here = ctx->keeps_unread;
    if (!ctx->loop_record) {
        settle_operation(ctx, result);
        return;
    }
    std::shared_ptr<LoopRecord> loop_record = ctx->loop_record;
    loop_record->deliver_in_place(ctx, result, settle_here);  // `this` may be gone from here on
}

}  // namespace quillmoss
