// The backend interface every open file talks to, and the record of one
// asynchronous operation.
//
// The operation record (OpContext) is the one owner of everything an
// operation needs: the future (and its bound methods), the buffer or the
// caller's pinned view, a share of the descriptor, a pin on its backend and a
// count on its loop record. Its `state` (operation_state.h) decides every
// hand-over; `release_operation` is the only place that lets go of those
// parts, and it runs exactly once per operation:
//   created (loop thread) -> queued/running (a pool worker or the kernel owns
//   the record and its memory) -> completed (handed to the loop record's
//   inbox) -> delivered (future settled on the loop thread) -> released;
//   or withdrawn (cleanup, loop gone: the withdrawer settles the future, the
//   operation still runs to completion and is released where it ends);
//   or cancelled before any executor took it (released by the canceller).
// See docs/ARCHITECTURE.md for the whole road of a read on both backends.
//
// IOBackendBase owns: the in-flight accounting of its file, the completion
// semaphore that closing waits on, its share of the descriptor, and its own
// lifetime. Lifetime: a backend is pinned once by its owner (the AsyncFile)
// and once per operation in flight; the last unpin deletes it (interpreter
// held). So a late completion never touches freed memory.
// Threads: operations (the factories, the file methods) run on a Python
// thread with the interpreter held; complete_operation runs on any thread
// and hands the operation to its loop record (the one road, loop_record.h);
// resolve_now needs the interpreter held.
#pragma once

#include <Python.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <semaphore>
#include <string>

#include "core/buffer_pool.h"
#include "core/descriptor.h"
#include "core/loop_record.h"
#include "core/operation_state.h"

namespace quillmoss {

class IOBackendBase;

enum class ResultKind : uint8_t { Bytes = 0, Count = 1, None = 2, Object = 3 };

// What an operation of an open file does (file_backend.h). Transfers are
// carried out whole, piece after piece; the rest are steps of the handle's
// chain that touch only its position, its size or the disk.
enum class StepKind : uint8_t { None, Read, Write, Seek, Tell, Truncate, Flush };

// `OpContext::wanted` of a read that goes on to the end of the file or stream.
inline constexpr uint64_t kToTheEnd = UINT64_MAX;

// Builds the result object of a `ResultKind::Object` operation from its
// record and the executor's result (interpreter held; new reference or null
// with an error set).
using ResultBuilder = PyObject *(*)(struct OpContext *ctx, int64_t result);

// What a call that is no transfer of an open file (a path's metadata, a
// directory's entries, a whole-file read or write: paths/) carries beside
// the record: its arguments, the memory the system call fills, and how its
// result and its errors are built. Owned by its record, released with it
// (interpreter held: it may hold Python references).
struct CallRecord {
    CallRecord() = default;
    CallRecord(const CallRecord &) = delete;
    CallRecord &operator=(const CallRecord &) = delete;
    virtual ~CallRecord() = default;
    // The executor's final result, seen on the executor's thread before it
    // travels to the loop (no interpreter): what the call made (a
    // descriptor) is owned from here on, also when nobody takes the result.
    virtual void completed(int64_t result) noexcept { (void)result; }
    // New references (interpreter held, loop thread): the future's value for
    // a result >= 0, its exception for minus an error number.
    virtual PyObject *build_result(int64_t result) = 0;
    virtual PyObject *build_error(int error_number) = 0;
};

// One asynchronous operation, carried from the loop thread to the thread that
// performs the transfer and back. Used by one thread at a time (the state
// says which); recycled through per-thread free lists.
struct OpContext {
    OperationState state;
    IOBackendBase *backend = nullptr;         // null for an open
    bool pinned = false;                      // begun: holds a pin on `backend` until released
    std::shared_ptr<LoopRecord> loop_record;  // the loop record; counted in its `inflight`
    DescriptorShare descriptor;               // the number stays open until release
    PyObject *future = nullptr;               // strong; taken by delivery or withdrawal
    PyObject *set_result = nullptr;           // strong, may be null
    PyObject *set_exception = nullptr;        // strong, looked up when an error arrives
    PooledBuffer *pooled_buffer = nullptr;
    void *heap_buffer = nullptr;
    size_t size = 0;
    ResultKind result_kind = ResultKind::None;
    PyObject *view_owner = nullptr;  // strong: exporter of `view`
    Py_buffer view{};
    bool owns_caller_view = false;     // readinto: the caller's view, handed over
    bool owns_own_view = false;        // write: a view the context took itself
    PyObject *result_bytes = nullptr;  // strong: preallocated read target
    // Object results (opens): how the result is built and what it needs.
    ResultBuilder build_object = nullptr;
    std::string path;
    std::string mode;
    // A call on paths (CallRecord): its arguments and results.
    std::unique_ptr<CallRecord> call;
    // The transfer as a whole (file_backend.h). Set on the loop thread before
    // the operation leaves it; afterwards used by the one thread the state
    // gives the operation to.
    StepKind step = StepKind::None;
    bool sequential = false;  // a step of its handle's chain: runs in order, moves the position
    uint64_t offset = 0;      // where the transfer starts in the file
    uint64_t done = 0;        // bytes moved by the pieces so far
    uint64_t wanted = 0;      // bytes the whole transfer moves, or kToTheEnd
    int64_t argument = 0;     // seek offset or truncate size in; a step's value out
    int32_t whence = 0;
    const char *failure_message = nullptr;  // an error's text; null: "I/O operation failed"
    // A step of its handle's chain: the chain goes on only once its future
    // is settled, on a thread holding the interpreter, where a waiting
    // step's cancelled future can be seen before it starts.
    bool settles_before_next = false;
    // A read of a stream in its handle's chain: bytes a cancelled future
    // would lose go back to the handle first (FileBackend::keep_unread).
    bool keeps_unread = false;
    uint8_t lane = 0;  // which line of its handle's chain (file_backend.h)
    // The stream waiter saw the stream ready: the next piece goes ahead
    // without waiting again (stream_waiter.h).
    bool stream_ready = false;
    // Told to stop (its file's close timed out, or its future was
    // cancelled): a piece not yet started is not started; the operation
    // ends with ECANCELED where it is.
    std::atomic<bool> abandoned{false};
    // Links in the loop record's list of operations whose delivery is still
    // owed (guarded by that record's operations mutex). An operation is
    // linked when it leaves the calling thread (submitted to the pool or the
    // ring); one finished in place never is. `tracked` is also read without
    // the mutex (acquire), to skip it for operations never linked.
    OpContext *tracked_prev = nullptr;
    OpContext *tracked_next = nullptr;
    std::atomic<bool> tracked{false};

    // Where the transfer reads into or writes from.
    void *data() const noexcept;
};

// A new record for `future` on `loop_record`'s loop, counted there (interpreter
// held). `backend` may be null. Link it into the record's list
// (LoopRecord::track) before it leaves the calling thread.
OpContext *new_operation(IOBackendBase *backend, const std::shared_ptr<LoopRecord> &loop_record,
                         PyObject *future);

// The executor's end of one piece of an operation (any thread, interpreter
// or not). The operation's backend may carry on with the next piece;
// otherwise the result goes to the loop thread, which settles the future and
// releases the record. Negative results are minus an error number.
void complete_operation(OpContext *ctx, int64_t result);

// The end of an operation whose result is final (any thread): hands it to
// the loop thread as complete_operation does, without asking the backend.
void hand_over_operation(OpContext *ctx, int64_t result);

// Loop thread, interpreter held: settles the future of a completed operation
// (unless its delivery was withdrawn) and releases the record. Every future
// an operation resolves is settled here.
void settle_operation(OpContext *ctx, int64_t result);

// Interpreter held: an operation whose loop record took it no more
// (retired): its outcome goes to the loop on its own, or is let go of.
void settle_late(OpContext *ctx, int64_t result);

// Releases everything the record holds, exactly once per operation.
// Interpreter held.
void release_operation(OpContext *ctx);

class IOBackendBase {
public:
    IOBackendBase();
    IOBackendBase(const IOBackendBase &) = delete;
    IOBackendBase &operator=(const IOBackendBase &) = delete;

    virtual ~IOBackendBase();
    // The file operations. Object results are new references, or null with a
    // Python error set.
    virtual PyObject *read(int64_t size) = 0;
    virtual PyObject *read_at(int64_t offset, int64_t size) = 0;
    virtual PyObject *write(Py_buffer *data, int64_t offset) = 0;
    virtual PyObject *seek(int64_t offset, int whence) = 0;
    virtual PyObject *flush() = 0;
    virtual PyObject *close() = 0;
    virtual PyObject *tell() = 0;
    virtual PyObject *truncate(int64_t size) = 0;
    virtual PyObject *readinto(PyObject *buffer) = 0;
    // Batches of positional transfers (file_batch.cpp): one future for a
    // sequence of (offset, size), (offset, buffer) or (offset, data) pairs.
    virtual PyObject *read_many(PyObject *requests) = 0;
    virtual PyObject *readinto_many(PyObject *requests) = 0;
    virtual PyObject *write_many(PyObject *requests) = 0;
    virtual int fileno() = 0;
    virtual void close_impl() = 0;
    // Closing as the owner lets go: like close_impl, without the wait.
    virtual void close_without_waiting() = 0;
    OpContext *new_readinto_context(PyObject *target, Py_buffer *view, size_t size,
                                    PyObject *future);
    OpContext *new_bytes_context(size_t size, PyObject *future);
    OpContext *new_write_context(Py_buffer *data, PyObject *future);
    // Completion of one piece on the calling thread, which holds the
    // interpreter; a negative `result` is minus an error number. The backend
    // may carry on with the next piece.
    void resolve_now(OpContext *ctx, int64_t result);
    // The executor's end of one piece: true when the backend carried the
    // operation on (the next piece is submitted), false when `result` (now
    // the whole operation's) is final. Any thread, interpreter or not.
    virtual bool carry_on(OpContext *ctx, int64_t &result) {
        (void)ctx;
        (void)result;
        return false;
    }
    // Interpreter held: the bytes a `keeps_unread` read moved for a future
    // that was cancelled meanwhile, and the release of a
    // `settles_before_next` operation.
    virtual void keep_unread(const void *data, size_t length) {
        (void)data;
        (void)length;
    }
    virtual void operation_released(uint8_t lane) { (void)lane; }

    // The executor's end of a transfer (any thread): drops the operation's
    // descriptor share, then stops counting it for close's wait.
    void end_transfer(OpContext *ctx) noexcept;
    // A record let go of the caller's buffer it held (interpreter held).
    void buffer_released() noexcept;

    // The owner (AsyncFileCore) lets go: close without waiting, then drop the
    // owner's pin. The backend is deleted now or by its last operation's
    // release: dropping a file never blocks the loop for operations still
    // running.
    void release_owner();

    // seq_cst, as finish_accounting's decrement and `close_pending_`: a
    // closer that sees the count high is woken by the operation that lowers it.
    int64_t inflight() const noexcept { return inflight_.load(std::memory_order_seq_cst); }
    // Callers' buffers the file's operations still hold. A transfer stops
    // counting in flight when it ends, but its record lets go of the
    // caller's buffer only when the loop settles it: an awaitable close
    // also waits for these, so that once it is done every buffer the file
    // was given can be resized again. seq_cst, as inflight().
    int64_t buffers_held() const noexcept { return buffers_held_.load(std::memory_order_seq_cst); }
    LoopRecord *loop_record() const noexcept { return loop_record_.get(); }

protected:
    // Counts an operation whose context is made, right before its transfer:
    // pins the backend and gives the record its share of the descriptor.
    void begin_operation(OpContext *ctx, const DescriptorShare &descriptor) noexcept;
    // Waits, interpreter released, until nothing is in flight or the close
    // timeout has passed.
    void drain_inflight() { drain_inflight_but(0, std::chrono::milliseconds(close_timeout_ms_)); }
    // The same, until at most `remaining` are in flight or `wait` passed.
    void drain_inflight_but(int64_t remaining, std::chrono::milliseconds wait);
    // Settles an operation whose result is final on the calling thread
    // (interpreter held).
    void settle_now(OpContext *ctx, int64_t result);

    std::shared_ptr<LoopRecord> loop_record_;  // set at binding; loop thread only
    // acq_rel: the last decrement publishes the end of every transfer to the
    // closer, which reads it with acquire.
    std::atomic<int64_t> inflight_{0};
    std::counting_semaphore<> completion_signal_{0};
    // An awaitable close waits on the closer's thread for this file's
    // operations: each end wakes it (seq_cst, see inflight()).
    std::atomic<bool> close_pending_{false};
    std::atomic<int64_t> buffers_held_{0};
    size_t buffer_size_;
    uint32_t close_timeout_ms_;

private:
    friend void release_operation(OpContext *ctx);

    // Counts the transfer as ended for close's wait.
    void finish_accounting() noexcept;
    void unpin() noexcept;

protected:
    OpContext *take_context(PyObject *future);

private:
    // Owner pin plus one per operation in flight; the last unpin deletes.
    std::atomic<int64_t> pins_{1};
};

}  // namespace quillmoss
