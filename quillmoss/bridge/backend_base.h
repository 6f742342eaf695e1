// The backend interface every open file talks to, and the record of one
// asynchronous operation.
//
// IOBackendBase owns: the in-flight accounting of its file, the completion
// semaphore that closing waits on, the descriptor, and its own lifetime.
// Lifetime: a backend is pinned once by its owner (the AsyncFile) and once per
// operation in flight. Closing waits at most `close_timeout_ms_`; when the
// owner lets go while operations are still running, the backend lives on
// until the last of them completes, and that completion deletes it (with the
// interpreter held). So a late completion never touches freed memory.
// Descriptor: after a close that timed out with operations in flight, the
// number is kept open (`deferred_fd_`) and closed by the last completion, so a
// late transfer can never reach a descriptor number that a later open reused.
// Threads: operations (slots 2-12, the factories) run on a Python thread with
// the interpreter held; deliver_result/deliver_error run on any thread and
// hand the operation to its loop's inbox (taking the interpreter themselves
// only when the loop has none); resolve_now/resolve_error_now need it held.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <semaphore>

#include "quillmoss/bridge/buffer_pool.h"
#include "quillmoss/bridge/loop_batcher.h"

namespace quillmoss {

class IOBackendBase;

enum class ResultKind : uint8_t { Bytes = 0, Count = 1, None = 2 };

// One asynchronous operation, carried from the loop thread to the thread that
// performs the transfer and back. Used by one thread at a time; recycled
// through per-thread free lists.
struct OpContext {
    IOBackendBase *backend = nullptr;      // pinned while the context is in flight
    std::shared_ptr<LoopBatcher> batcher;  // its `inflight` was raised at creation
    PyObject *future = nullptr;            // strong
    PyObject *set_result = nullptr;        // strong, may be null
    PyObject *set_exception = nullptr;     // strong, looked up when an error arrives
    PooledBuffer *pooled_buffer = nullptr;
    void *heap_buffer = nullptr;
    size_t size = 0;
    ResultKind result_kind = ResultKind::None;
    PyObject *view_owner = nullptr;  // strong: exporter of `view`
    Py_buffer view{};
    bool owns_caller_view = false;  // readinto: the caller's view, handed over
    bool owns_own_view = false;     // write: a view the context took itself
    PyObject *result_bytes = nullptr;  // strong: preallocated read target

    // Where the transfer reads into or writes from.
    void *data() const noexcept;
};

class IOBackendBase {
public:
    IOBackendBase();
    IOBackendBase(const IOBackendBase &) = delete;
    IOBackendBase &operator=(const IOBackendBase &) = delete;

    // Slots 0/1.
    virtual ~IOBackendBase();
    // Slots 2-12: the file operations. Object results are new references, or
    // null with a Python error set.
    virtual PyObject *read(int64_t size) = 0;
    virtual PyObject *read_at(int64_t offset, int64_t size) = 0;
    virtual PyObject *write(Py_buffer *data, int64_t offset) = 0;
    virtual PyObject *seek(int64_t offset, int whence) = 0;
    virtual PyObject *flush() = 0;
    virtual PyObject *close() = 0;
    virtual PyObject *tell() = 0;
    virtual PyObject *truncate(int64_t size) = 0;
    virtual PyObject *readinto(PyObject *buffer) = 0;
    virtual int fileno() = 0;
    virtual void close_impl() = 0;
    // Closing as the owner lets go: like close_impl, without the wait.
    virtual void close_without_waiting() = 0;
    // Slots 13-20: completion and context machinery shared by both backends.
    virtual void deliver_result(OpContext *ctx, int64_t result);
    virtual void deliver_error(OpContext *ctx, int error_number);
    virtual OpContext *new_buffer_context(size_t size, PyObject *future, ResultKind kind);
    virtual OpContext *new_readinto_context(PyObject *target, Py_buffer *view, size_t size,
                                            PyObject *future);
    virtual OpContext *new_bytes_context(size_t size, PyObject *future);
    virtual OpContext *new_write_context(Py_buffer *data, PyObject *future);
    virtual void resolve_error_now(OpContext *ctx, int error_number);
    virtual void resolve_now(OpContext *ctx, int64_t result);

    // The owner (AsyncFileCore) lets go: close without waiting, then drop the
    // owner's pin. The backend is deleted now or by its last completion,
    // which also closes the descriptor: dropping a file never blocks the
    // loop for operations still running.
    void release_owner();

    int64_t inflight() const noexcept { return inflight_.load(std::memory_order_acquire); }
    LoopBatcher *batcher() const noexcept { return batcher_.get(); }

    // Contexts cached by the calling thread (tests and diagnostics).
    static size_t cached_contexts() noexcept;

protected:
    // Counts an operation whose context is made, right before its transfer.
    void begin_operation() noexcept;
    // Waits, interpreter released, until nothing is in flight or the close
    // timeout has passed.
    void drain_inflight();
    // Closes an owned descriptor now, or hands it to the last completion when
    // transfers may still be using the number.
    void release_descriptor();

    std::shared_ptr<LoopBatcher> batcher_;  // set at binding; loop thread only
    // acq_rel: the last decrement publishes the end of every transfer to the
    // closer, which reads it with acquire.
    std::atomic<int64_t> inflight_{0};
    std::counting_semaphore<> completion_signal_{0};
    size_t buffer_size_;
    size_t buffer_pool_max_;
    uint32_t close_timeout_ms_;
    bool owns_fd_ = false;
    std::atomic<int> fd_{-1};    // relaxed: workers read the number at transfer time
    std::atomic<bool> open_{false};

private:
    friend void settle_on_loop_thread(OpContext *ctx, bool failed, int64_t result, bool deliver);

    OpContext *take_context(PyObject *future);
    void deliver_through_batcher(OpContext *ctx, bool failed, int64_t result);
    void resolve_on_this_thread(OpContext *ctx, bool failed, int64_t result, bool wake_for_pending);
    void finish_accounting() noexcept;
    void unpin() noexcept;
    void close_deferred_descriptor() noexcept;

    // Owner pin plus one per operation in flight; the last unpin deletes.
    std::atomic<int64_t> pins_{1};
    // seq_cst with inflight_: whichever of the closer and the last completion
    // runs second sees the other's write and closes the number exactly once.
    std::atomic<int> deferred_fd_{-1};
};

// Recycles a context: releases its references, views and buffer, and keeps
// the record on the calling thread's free list. Interpreter held.
void recycle_context(OpContext *ctx);

}  // namespace quillmoss
