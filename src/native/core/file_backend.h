// The file operations both backends share: binding to the running loop,
// the handle's position and its chain of sequential operations, whole
// transfers, argument checks and their messages, and closing. A backend kind
// adds how one piece of a transfer is performed and what binding acquires.
// The code: file_backend.cpp (descriptor, loop, operations), file_chain.cpp,
// file_transfer.cpp and file_close.cpp.
//
// Position model: the position is this handle's own (`chain_->position`);
// every transfer is positional, so the descriptor's own offset is never used
// (streams, which have none, read and write at the kernel's stream position).
// The position moves by what a transfer really moved, when the transfer ends.
// Sizes are never remembered: a read goes on until it has what it asked for
// or meets the end of the file; `seek(0, 2)` and an append ask the file.
// Chain: the sequential operations of one handle (read, readinto, write,
// seek, tell, truncate, flush) run one at a time in submission order. The
// first runs at once; the others wait in their lane of `chain_` and each is
// started when the one before it is released, on the thread that settled
// its future (holding the interpreter, mostly the loop thread): there a
// waiting step whose future was cancelled meanwhile, or a read cleanup()
// withdrew, is seen and taken out before it runs. A stream has a second lane
// for its writes, so that a read waiting for the other end never holds back
// what is sent to it. Positional read_at/write_at never join a chain. Lock:
// `chain_->mutex`, a leaf, guards the position and the lanes.
// Whole transfers: a write goes on, piece after piece, until all of it
// landed or an error stops it (then the error is the result and the position
// counts only what landed); a read goes on until its count, the end of the
// file, or (on a stream) the first piece with data. Each piece is resubmitted
// by the thread that saw the previous one end (carry_on), so a transfer never
// waits for the loop between pieces.
// Binding: the first operation binds the backend to the running loop for good
// (`bind_mutex_`, then the loop table's mutex, in that order). `loop_record_` is
// written under `bind_mutex_` before `loop_bound_` is published (release) and
// read after it is seen (acquire). The file reaches its loop only through the
// record's weak reference: it never keeps the loop alive.
// After `cleanup` retired the loop's record, the next operation binds again
// to the same loop.
// Descriptor: `descriptor_` is the file's share (descriptor.h), dropped at
// close; every operation takes its own share, so the number it uses stays
// this file's until the operation ends. `reported_fd_` is what fileno()
// says: the caller's own number for a lent descriptor.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/backend_base.h"

namespace quillmoss {

// What a backend performs for an operation: one piece of a transfer, the
// fsync of a flush, or `Blocking`: the part of a step that may wait on the
// file system (ftruncate, the fstat that sizes a read to the end or places
// an append), which never runs on a thread that holds the interpreter.
enum class Transfer : uint8_t { Read, Write, Sync, Blocking };

// One piece of a whole transfer: where it goes and how much it moves.
struct Piece {
    void *address;
    uint64_t length;
    uint64_t offset;  // kStreamOffset: the stream's own position
};
inline constexpr uint64_t kStreamOffset = UINT64_MAX;

// The positional writes of one file that wait for a worker (pool_transfer.cpp).
// One worker at a time writes them, one after another: writers of one file
// take its inode's lock in turn anyway, so more of them only wait for each
// other, and a worker that finds the next write already queued goes on
// without a hand-off. Shared with that worker, which may outlive the file.
struct WriteLine {
    std::mutex mutex;
    std::deque<OpContext *> waiting;  // GUARDED_BY(mutex)
    bool writing = false;             // GUARDED_BY(mutex): a worker has the line
};

// The position and the sequential operations of one handle. Shared with the
// cancellation callback of its waiting futures, which may outlive the file.
struct HandleChain {
    // One line of steps run one at a time. A file has one; a stream (which
    // has no position) has a second for its writes and flushes, so that a
    // read waiting for the other end never holds back what is sent to it
    // (a socket's request, a terminal's input).
    struct Lane {
        bool busy = false;                // a step is running
        std::deque<OpContext *> waiting;  // steps behind it, in order
    };
    static constexpr uint8_t kMainLane = 0;
    static constexpr uint8_t kStreamWriteLane = 1;
    // Not a lane: the awaitable close's release, after which later closes
    // of the file settle too.
    static constexpr uint8_t kCloseRelease = 2;

    std::mutex mutex;
    uint64_t position = 0;  // GUARDED_BY(mutex)
    Lane lanes[2];          // GUARDED_BY(mutex)
    // Stream bytes read for a future that was cancelled meanwhile: the next
    // read of the stream takes them first.
    std::string unread;  // GUARDED_BY(mutex)
    // Barriers: a flush or truncate of a file also waits for the positional
    // transfers (read_at, write_at) started before it, and those issued
    // while one is pending queue behind it in the main lane.
    uint32_t positional = 0;      // GUARDED_BY(mutex): running read_at/write_at
    uint32_t barriers = 0;        // GUARDED_BY(mutex): flushes/truncates not ended
    OpContext *parked = nullptr;  // GUARDED_BY(mutex): a barrier waiting for them
};

class FileBackend : public IOBackendBase {
public:
    // Largest byte count one transfer moves; Linux never moves more in one
    // read or write call.
    static constexpr uint64_t kMaxTransfer = 0x7ffff000;
    // Largest write accepted in one call.
    static constexpr uint64_t kMaxWrite = 4294967295ULL;
    // Largest read first tried straight from the page cache on the calling
    // thread. A cached read is a memory copy: done in place it costs one
    // system call, where a ring request costs a submission, a completion and
    // a wake-up of the completion thread, and a pool task a thread hop and a
    // loop wake-up. Larger copies stay off the loop thread.
    static constexpr uint64_t kCachedReadLimit = uint64_t{64} * 1024;
    // Largest read whose bytes object is made before it starts (the result,
    // with no copy). A larger count asks for more than a file is likely to
    // hold: its buffer grows with what the file gives, so read(2**40) of a
    // small file costs what the file holds, and the bytes are copied once.
    static constexpr uint64_t kLargestPreparedRead = uint64_t{64} * 1024 * 1024;

    ~FileBackend() override;

    PyObject *read(int64_t size) override;
    PyObject *read_at(int64_t offset, int64_t size) override;
    PyObject *write(Py_buffer *data, int64_t offset) override;
    PyObject *seek(int64_t offset, int whence) override;
    PyObject *flush() override;
    PyObject *close() override;
    PyObject *tell() override;
    PyObject *truncate(int64_t size) override;
    PyObject *readinto(PyObject *buffer) override;
    PyObject *read_many(PyObject *requests) override;
    PyObject *readinto_many(PyObject *requests) override;
    PyObject *write_many(PyObject *requests) override;
    int fileno() override;
    void close_impl() override;
    void close_without_waiting() override;
    bool carry_on(OpContext *ctx, int64_t &result) override;
    void keep_unread(const void *data, size_t length) override;
    void operation_released(uint8_t lane) override;

    // The next piece of a transfer: from where the last one ended.
    static Piece piece_of(const OpContext *ctx) noexcept;
    // Submits the next piece of a transfer the stream waiter held (any
    // thread).
    void resume_transfer(OpContext *ctx);
    // The part of a step that may block (Transfer::Blocking), on a worker.
    void run_blocking_part(OpContext *ctx);
    // A transfer a batch handed to a worker with others (file_batch.cpp),
    // on that worker: a write as it comes; a read from the page cache
    // without waiting, or sent on its own to the pool when it must wait for
    // the device.
    static void transfer_gathered(OpContext *ctx);
    // The line of this file's positional writes waiting for a worker.
    const std::shared_ptr<WriteLine> &write_line() const noexcept { return write_line_; }
    // The awaitable close on the closer's thread (closer.h): its deadline
    // passed with operations still pending, which are told to stop; then
    // the close ends (the descriptor goes, the future is settled).
    void cancel_pending(OpContext *closing);
    void finish_closing(OpContext *closing);
    // Tells this file's listed operations on `record` (but `except`) to
    // stop, and asks the kernel to give back their requests. Any thread.
    void cancel_operations(LoopRecord *record, const OpContext *except);

protected:
    FileBackend();

private:
    // Puts an open descriptor in place: size from fstat, position at the end
    // in append mode. A lent descriptor (owns_fd false) is duplicated.
    void install_descriptor(int fd, bool owns_fd, bool append);
    // Puts a descriptor this library opened itself in place (open_async).
    void install_descriptor(DescriptorShare opened, bool append);
    // The descriptor opened at `path`, learnt; a directory is refused.
    static DescriptorShare opened_file(int fd, const std::string &path);

protected:
    // The three ways a backend gets its descriptor, one per constructor of
    // both backends:
    // opens `path` in `mode` (ValueError for a bad mode, OSError naming the
    // path; a directory is refused with EISDIR, as the built-in open does),
    // the interpreter released around the open;
    void open_path(const std::string &path, std::string_view mode);
    // adopts a caller's descriptor (a lent one, owns_fd false, is duplicated);
    void adopt_descriptor(int fd, std::string_view mode, bool owns_fd);
    // takes a descriptor open_async opened and learnt on a worker.
    void adopt_opened(DescriptorShare opened, std::string_view mode);

    // Binds on the first call (and again after cleanup). False when there is
    // no running loop or the loop's services cannot be had.
    bool bind_to_loop();
    // The future returned when binding failed (raises with no running loop).
    static PyObject *binding_failed();
    // New future of the bound loop, or null with the loop's error set.
    PyObject *new_future();
    bool is_closed() const noexcept;

    // Hooks of a backend kind.
    // Acquires what operations on the bound loop need (pool workers, a ring).
    // Throws std::exception on failure.
    virtual void attach_services() = 0;
    // Starts the next piece (piece_of) of a context already counted by
    // begin_operation(), or its fsync. Any thread, interpreter or not.
    virtual void submit_transfer(OpContext *ctx, Transfer kind) = 0;
    // The file's share of its descriptor; null once closed.
    DescriptorShare descriptor() const { return descriptor_.load(std::memory_order_acquire); }
    // Kind-specific release at close, before the descriptor goes.
    virtual void on_close() {}
    // Asks the kernel to give back the request of one operation (the ring
    // cancels it; the pool has nothing in the kernel to ask).
    virtual void cancel_request_in_kernel(const OpContext *ctx) { (void)ctx; }
    // Whether an operation started now may wait long before it runs or
    // ends (a stream's transfer; a task behind a busy pool): its future is
    // watched, and cancelling it withdraws the work.
    bool may_wait_to_start(const OpContext *ctx) const noexcept {
        bool stream_transfer =
            stream_ && (ctx->step == StepKind::Read || ctx->step == StepKind::Write);
        return stream_transfer ||
               (waits_for_a_worker(ctx) && (workers_busy() || waits_in_write_line(ctx)));
    }
    // Whether a positional write would queue in its file's write line behind
    // a worker that has the line now (pool_transfer.cpp).
    bool waits_in_write_line(const OpContext *ctx) const noexcept {
        if (ctx->step != StepKind::Write || ctx->sequential || stream_) return false;
        std::lock_guard lock(write_line_->mutex);
        return write_line_->writing;
    }
    // Whether the operation's first part goes to a pool worker, and whether
    // such a task would wait in the queue now.
    virtual bool waits_for_a_worker(const OpContext *ctx) const noexcept {
        return has_blocking_part(ctx);
    }
    virtual bool workers_busy() const noexcept { return false; }
    // Whether the operation has a part that runs on a worker (a truncate,
    // an fstat).
    bool has_blocking_part(const OpContext *ctx) const noexcept;

    // Pipes, FIFOs, sockets and terminals: no size to clamp reads to and no
    // offsets; transfers use the descriptor's own stream position.
    bool stream_ = false;
    // Character devices (/dev/null, /dev/zero, a tape): sequential transfers
    // use the device's own position, and seek/tell ask it, as its own read,
    // write and lseek do; read_at/write_at stay positional.
    bool kernel_position_ = false;
    // Workers asked of the pool at binding (io_worker_count at open, or the
    // automatic count).
    uint32_t worker_count_;
    // Whether the file system can start a buffered write without blocking;
    // learnt from the first write (loop thread only).
    enum class NowaitWrites : uint8_t { Unknown, Supported, Unsupported };
    NowaitWrites nowait_writes_ = NowaitWrites::Unknown;
    std::shared_ptr<HandleChain> chain_ = std::make_shared<HandleChain>();
    std::shared_ptr<WriteLine> write_line_ = std::make_shared<WriteLine>();
    bool append_ = false;
    std::atomic<bool> loop_bound_{false};
    bool owns_fd_ = false;
    bool lent_number_not_open_ = false;  // set at adoption
    std::atomic<int> reported_fd_{-1};   // fileno(); -1 once an owned descriptor is closed
    std::atomic<bool> open_{false};
    std::atomic<DescriptorShare> descriptor_;
    std::mutex bind_mutex_;

private:
    bool bind_first_time();
    bool rebind_after_cleanup();
    // How often binding looks the loop's record up again when a cleanup()
    // retired it meanwhile.
    static constexpr int kBindAttempts = 8;
    // bind_mutex_ held: takes the loop's future factory and record, then the
    // kind's services. False (nothing raised) on failure.
    bool attach_to_loop(const nanobind::object &loop);
    void close_file(bool wait_for_operations);
    // Closed for new operations, at once; false when it was already.
    bool mark_closed();
    // Waits (interpreter released, bounded) while an awaitable close runs.
    void wait_for_awaitable_close();
    // The awaitable close: its future settles once the descriptor is
    // closed, after the operations before it ended or were cancelled.
    PyObject *close_awaitable(std::shared_ptr<LoopRecord> record, PyObject *future);
    PyObject *fail_closed(PyObject *future);
    PyObject *fail_without_positions(PyObject *future);
    PyObject *fail_closed_with(PyObject *future, PyObject *exception_class, const char *message);
    // Binds and makes the future: null with an error set on failure.
    PyObject *start_operation();
    // start_operation plus the closed check of the data operations;
    // `finished` when the returned future (or null) is already the outcome.
    PyObject *start_data_operation(bool &finished);

    // Contexts of the transfers (null with an error set on failure).
    OpContext *new_read_context(int64_t size, PyObject *future);
    // A step that is not a transfer, queued behind the running one.
    OpContext *new_step_context(StepKind step, PyObject *future);

    // Gives `ctx` its share of the descriptor and counts it in flight. False
    // when there is nothing to start: `future` is then the outcome (failed
    // when the file closed meanwhile, null with an error set when `ctx` is).
    bool take_descriptor_for(OpContext *ctx, PyObject *&future);
    // Starts an operation on the calling (loop) thread.
    void run_first(OpContext *ctx);
    // A positional transfer (read_at, write_at): started at once.
    PyObject *start_transfer(PyObject *future, OpContext *ctx);
    // Whether writes go to the end whatever their offset (opened for
    // appending, or the descriptor's own O_APPEND): positional writes are
    // refused then.
    bool appends();
    // A batch under way (file_batch.cpp): its future and its outcomes.
    struct BatchStart;
    // False when the batch ends before any item starts: `start.future` is
    // then the call's result (settled, or null with an error set).
    bool begin_batch(Py_ssize_t count, BatchStart &start);
    // Starts item `index` of the batch; a null record fills the item with
    // the error set now.
    void start_batch_item(BatchStart &start, Py_ssize_t index, OpContext *ctx);
    // Every item started: the batch's future (the call's result).
    PyObject *end_batch(BatchStart &start);
    // Makes item `index` of a batch: its record (null with an error set when
    // it cannot be made), or, for an empty range, its outcome at once in
    // `ready` (a new reference).
    using BatchItem =
        std::function<OpContext *(Py_ssize_t index, PyObject *future, PyObject *&ready)>;
    // Starts `count` items as one batch; the batch's future, or null with an
    // error set.
    PyObject *run_batch(Py_ssize_t count, const BatchItem &item);
    // The transfers a batch is gathering for the workers, set on the loop
    // thread while it starts its items (file_batch.cpp); null otherwise.
    struct GatheredTransfers;
    static thread_local GatheredTransfers *gathering_;
    // True when `ctx` was gathered: it starts with the batch's others.
    bool gathered_for_workers(OpContext *ctx);
    // A sequential operation: started at once when the chain is idle, else
    // queued behind the running one.
    PyObject *start_step(PyObject *future, OpContext *ctx);
    // True, with the chain now busy, when nothing runs: the caller runs its
    // step at once.
    bool claim_idle_chain(uint8_t lane);
    // A seek with nothing pending (chain_->mutex held): the new position, or
    // a negative target left unapplied; `error` set when the size is unknown.
    int64_t seek_now_locked(int fd, int64_t offset, int whence, int &error);
    // The position now (chain_->mutex held).
    int64_t position_now_locked(int fd);
    // Runs a step that is not a transfer (any thread). True when it ended at
    // once (settled in place on the loop thread, else handed over); false
    // when its fsync is under way.
    bool run_step(OpContext *ctx, bool on_loop_thread);
    // Whether starting this transfer asks the file for its size (an append,
    // a read sized by the file): then it starts on a worker.
    bool starts_with_fstat(const OpContext *ctx) const noexcept;
    // Hands the blocking part of an operation to a worker (interpreter
    // held): the loop thread never waits on the file system.
    void send_off_loop(OpContext *ctx);
    // Starts the first piece of a transfer; on the loop thread a piece the
    // page cache or the file system serves at once is done in place.
    void begin_transfer(OpContext *ctx, bool on_loop_thread);
    // Starts what waits behind a step that was released (interpreter held),
    // skipping steps whose futures were cancelled meanwhile and withdrawn
    // reads; marks the chain idle when nothing waits.
    void advance_chain(uint8_t lane);
    // The operation's transfer or step ended (any thread): a step's position
    // is settled (the chain goes on once its future is: operation_released),
    // a barrier is no longer pending, a positional transfer no longer holds
    // one back.
    void step_ended(OpContext *ctx);
    static bool is_barrier(const OpContext *ctx) noexcept;
    // A barrier ended or was taken out before it ran: no longer pending.
    void forget_barrier(const OpContext *ctx);
    bool counts_as_positional(const OpContext *ctx) const noexcept;
    // An operation told to stop before it started ends with ECANCELED.
    void end_unstarted(OpContext *ctx);
    // A counted positional transfer ended: the barrier parked behind the
    // last one runs.
    void positional_ended();
    // A barrier's turn came: true when it runs now, false when it was
    // parked behind positional transfers still running.
    bool barrier_may_run(OpContext *ctx);
    // A transfer that ended on the loop thread: its step ends and its future
    // is settled here.
    void finish_in_place(OpContext *ctx, int64_t result);
    // A waiting step whose future was cancelled, or a withdrawn read, before
    // it started (interpreter held): taken out. True when it was.
    static bool drop_if_cancelled(OpContext *ctx);
    // Serves a stream read from bytes given back by a cancelled one. True
    // when that ended it.
    bool read_from_unread(OpContext *ctx);
    // A transfer told to stop (OpContext::abandoned) at the end of a piece:
    // true, with its final result, unless it was ending anyway.
    bool stops_early(OpContext *ctx, int64_t &result);
    // A transfer ended: the position follows what it moved (any thread).
    void settle_position(const OpContext *ctx);
    // Whether a transfer that moved `ctx->done` bytes so far goes on.
    bool wants_more(const OpContext *ctx) const noexcept;
    // A read into a buffer of its own that grows as it goes (a read to the
    // end, or one larger than kLargestPreparedRead).
    static bool grows(const OpContext *ctx) noexcept;
    // Room for the next piece of a growing read; false when it may not grow
    // (or out of memory).
    static bool make_room(OpContext *ctx);
    // The file's size now, or minus an error number.
    static int64_t current_size(const OpContext *ctx);
    // Pieces done in place on the loop thread: reads the page cache holds,
    // writes the file system takes without blocking. True when the whole
    // transfer ended here (and was settled); false leaves the rest for a
    // real transfer.
    bool read_from_page_cache(OpContext *ctx);
    bool write_without_blocking(OpContext *ctx);
    // A cancelled future's step is taken out of the chain before it runs;
    // one already started is told to stop (withdraw_started).
    void watch_for_cancellation(PyObject *future);
    // The cancelled future's operation, if it is still under way, is told
    // to stop: not started if it waits for a worker, given back if it waits
    // for a stream, cancelled in the kernel. Interpreter held.
    static void withdraw_started(PyObject *future);
    static PyObject *step_future_done(PyObject *chain_capsule, PyObject *future);
    PyObject *cancel_watcher_ = nullptr;  // strong; loop thread only
    // Closes issued while the awaitable close that closed the file is under
    // way: they settle once it is released (strong; loop thread only).
    bool closing_ = false;
    std::vector<PyObject *> close_waiters_;
    bool settle_with_the_first_close(PyObject *future);
    void settle_close_waiters();
    bool cached_reads_supported_ = true;  // loop thread only
    // A read the page cache does not hold is not only refused by the try in
    // place: the try also starts the disk read, on the loop thread, where the
    // block layer may make it wait for a free request slot. After a run of
    // misses the file counts as cold and its reads skip the try, but for one
    // in kColdProbeEvery, which finds out whether it has warmed up.
    static constexpr uint32_t kColdAfterMisses = 4;
    static constexpr uint32_t kColdProbeEvery = 32;
    uint32_t cache_misses_in_a_row_ = 0;  // loop thread only
    uint32_t cold_reads_skipped_ = 0;     // loop thread only
    bool skips_try_in_place() noexcept;
};

}  // namespace quillmoss
