#include "core/file_backend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/closer.h"
#include "core/interpreter.h"
#include "core/open_mode.h"
#include "core/python_globals.h"
#include "core/stream_waiter.h"

namespace nb = nanobind;

namespace quillmoss {

FileBackend::FileBackend() : worker_count_(effective_worker_count()) {}

FileBackend::~FileBackend() {
    close_impl();
    Py_XDECREF(cancel_watcher_);
    for (PyObject *waiter : close_waiters_) Py_DECREF(waiter);
}

void FileBackend::install_descriptor(int fd, bool owns_fd, bool append) {
    owns_fd_ = owns_fd;
    append_ = append;
    reported_fd_.store(fd, std::memory_order_relaxed);
    // A lent number is the caller's to close and reuse: our operations use a
    // private duplicate of it.
    int error = 0;
    DescriptorShare share = owns_fd ? Descriptor::adopt(fd) : Descriptor::duplicate_of(fd, error);
    if (!share) raise_os_error(error, "Failed to adopt file descriptor", nullptr);
    lent_number_not_open_ = share->number() < 0;
    install_descriptor(std::move(share), append);
    owns_fd_ = owns_fd;
    reported_fd_.store(fd, std::memory_order_relaxed);
}

void FileBackend::install_descriptor(DescriptorShare opened, bool append) {
    owns_fd_ = true;
    append_ = append;
    int fd = opened->number();
    DescriptorFacts facts = opened->facts_known() ? opened->facts() : DescriptorFacts::of(fd);
    reported_fd_.store(fd, std::memory_order_relaxed);
    descriptor_.store(std::move(opened), std::memory_order_release);
    open_.store(true, std::memory_order_release);
    stream_ = facts.stream;
    // A descriptor that appends (lent with O_APPEND whatever the mode says)
    // puts every write at the end: the position follows it there.
    if (facts.appends) append_ = true;
    if (stream_ || !facts.stat_known) return;
    kernel_position_ = facts.char_device;
    if (append_) chain_->position = facts.size;
}

void FileBackend::open_path(const std::string &path, std::string_view mode) {
    OpenMode parsed;
    try {
        parsed = parse_open_mode(mode);
    } catch (const std::invalid_argument &error) {
        throw nb::value_error(error.what());
    }
    int fd;
    int open_errno;
    {
        // A plain open: the constructor blocks its thread either way (the
        // caller's for AsyncFile(path), a pool worker for open_async).
        ReleasedInterpreter released;
        fd = ::open(path.c_str(), parsed.open_flags, kNewFilePermissions);
        open_errno = errno;
    }
    if (fd == -1) raise_os_error(open_errno, "Failed to open file", path.c_str());
    install_descriptor(opened_file(fd, path), parsed.append);
}

void FileBackend::adopt_descriptor(int fd, std::string_view mode, bool owns_fd) {
    bool append = parse_fd_mode(mode);
    install_descriptor(fd, owns_fd, append);
}

void FileBackend::adopt_opened(DescriptorShare opened, std::string_view mode) {
    install_descriptor(std::move(opened), parse_fd_mode(mode));
}

DescriptorShare FileBackend::opened_file(int fd, const std::string &path) {
    DescriptorShare opened = Descriptor::adopt(fd);
    opened->learn_facts();
    if (opened->facts().directory) {
        opened->close_now();
        raise_os_error(EISDIR, "Failed to open file", path.c_str());
    }
    return opened;
}

bool FileBackend::bind_to_loop() {
    if (loop_bound_.load(std::memory_order_acquire)) {
        return !loop_record_->retired() || rebind_after_cleanup();
    }
    return bind_first_time();
}

bool FileBackend::bind_first_time() {
    PyObject *loop = running_loop_or_null();
    if (loop == nullptr) return false;
    nb::object running = nb::steal(loop);
    auto lock = lock_with_interpreter_released(bind_mutex_);
    if (loop_bound_.load(std::memory_order_acquire)) return true;
    if (!attach_to_loop(running)) return false;
    loop_bound_.store(true, std::memory_order_release);
    return true;
}

bool FileBackend::rebind_after_cleanup() {
    auto lock = lock_with_interpreter_released(bind_mutex_);
    if (!loop_record_->retired()) return true;
    // The same loop again; when that loop is gone (collected), the loop
    // running now.
    nb::object loop = nb::steal(loop_record_->loop());
    if (!loop.is_valid()) {
        PyObject *running = running_loop_or_null();
        if (running == nullptr) return false;
        loop = nb::steal(running);
    }
    return attach_to_loop(loop);
}

bool FileBackend::attach_to_loop(const nb::object &loop) {
    // A cleanup() on another thread can retire the record between the lookup
    // and the attach (both may let go of the interpreter): look again.
    for (int attempt = 0; attempt < kBindAttempts; ++attempt) {
        try {
            std::shared_ptr<LoopRecord> record = LoopRecord::for_loop(loop.ptr());
            if (record->retired()) continue;
            loop_record_ = std::move(record);
            attach_services();
            if (!loop_record_->retired()) return true;
        } catch (const std::exception &) {
            PyErr_Clear();
            if (loop_record_ && loop_record_->retired()) continue;
            return false;
        }
    }
    return false;
}

PyObject *FileBackend::binding_failed() {
    return failed_future(nullptr, py_globals().value_error, "No running event loop", 0);
}

// A file never keeps its loop alive, so a loop that holds its files (an
// attribute, a closure) is still collectable.
PyObject *FileBackend::new_future() { return loop_record_->new_future(); }

bool FileBackend::is_closed() const noexcept { return !open_.load(std::memory_order_acquire); }

PyObject *FileBackend::fail_without_positions(PyObject *future) {
    // A pipe, a socket or a terminal has no offsets: pread and pwrite refuse.
    fail_future_with(future, exception_class_for_errno(ESPIPE), ESPIPE, "I/O operation failed");
    return future;
}

PyObject *FileBackend::fail_closed(PyObject *future) {
    return fail_closed_with(future, py_globals().value_error, "I/O operation on closed file.");
}

PyObject *FileBackend::fail_closed_with(PyObject *future, PyObject *exception_class,
                                        const char *message) {
    fail_future_with(future, exception_class, 0, message);
    return future;
}

PyObject *FileBackend::start_operation() {
    if (!bind_to_loop()) return binding_failed();
    return new_future();
}

PyObject *FileBackend::start_data_operation(bool &finished) {
    finished = true;
    PyObject *future = start_operation();
    if (future == nullptr) return nullptr;
    if (is_closed()) return fail_closed(future);
    if (lent_number_not_open_) {
        // A lent number that was not open: no size to clamp to, so without
        // this a read would look like the end of the file.
        fail_future_with(future, exception_class_for_errno(EBADF), EBADF, "I/O operation failed");
        return future;
    }
    finished = false;
    return future;
}

namespace {

// Set while a worker runs a step's blocking part: there it may block. Any
// other thread (the loop's, a ring's completion thread, the stream waiter)
// sends that part to a worker.
thread_local bool in_blocking_part = false;

// The value of a seek or tell step: the position, or the refusal of a
// position before the start (Python's own message).
std::string negative_position_message(int64_t target) {
    return "negative seek position " + std::to_string(target);
}

PyObject *position_value(OpContext *ctx, int64_t) {
    if (ctx->argument < 0) {
        PyErr_SetString(py_globals().value_error, negative_position_message(ctx->argument).c_str());
        return nullptr;
    }
    return PyLong_FromLongLong(ctx->argument);
}

PyObject *new_int(int64_t value) { return PyLong_FromLongLong(value); }

void resolve_with_int(PyObject *future, int64_t value) {
    PyObject *number = new_int(value);
    resolve_future_with(future, number);
    Py_XDECREF(number);
}

// Room a read to the end of a regular file starts with: what is left of it
// by its size now, plus one byte to see the end without another round.
constexpr uint64_t kFirstRoomOfUnknownSize = 8192;

}  // namespace

Piece FileBackend::piece_of(const OpContext *ctx) noexcept {
    uint64_t room = ctx->size - ctx->done;
    uint64_t left = ctx->wanted == kToTheEnd ? room : std::min(room, ctx->wanted - ctx->done);
    uint64_t offset = ctx->offset == kStreamOffset ? kStreamOffset : ctx->offset + ctx->done;
    return Piece{static_cast<char *>(ctx->data()) + ctx->done, std::min(left, kMaxTransfer),
                 offset};
}

bool FileBackend::wants_more(const OpContext *ctx) const noexcept {
    if (ctx->step == StepKind::Write) return ctx->done < ctx->wanted;
    if (ctx->done == ctx->wanted) return false;
    // A stream gives what it has: a read of n is one piece with data, as a
    // pipe's own read is; only a read to the end goes on.
    return !(stream_ && ctx->wanted != kToTheEnd);
}

bool FileBackend::grows(const OpContext *ctx) noexcept {
    return ctx->step == StepKind::Read && ctx->result_bytes == nullptr && !ctx->owns_caller_view &&
           ctx->pooled_buffer == nullptr;
}

bool FileBackend::make_room(OpContext *ctx) {
    if (ctx->done < ctx->size) return true;
    if (!grows(ctx) || ctx->size >= ctx->wanted) return false;
    size_t grown =
        std::min<uint64_t>(std::max<size_t>(ctx->size * 2, kFirstRoomOfUnknownSize), ctx->wanted);
    void *moved = std::realloc(ctx->heap_buffer, grown);
    if (moved == nullptr) return false;
    ctx->heap_buffer = moved;
    ctx->size = grown;
    return true;
}

int64_t FileBackend::current_size(const OpContext *ctx) {
    struct stat info;
    if (::fstat(ctx->descriptor->number(), &info) != 0) return -errno;
    return static_cast<int64_t>(info.st_size);
}

bool FileBackend::carry_on(OpContext *ctx, int64_t &result) {
    if (ctx->step == StepKind::Read || ctx->step == StepKind::Write) {
        if (ctx->abandoned.load(std::memory_order_acquire) && stops_early(ctx, result)) {
            step_ended(ctx);
            return false;
        }
        if (result == -EINTR) {
            resume_transfer(ctx);  // nothing moved: the same piece again
            return true;
        }
        if (result == -EAGAIN && stream_) {
            // A non-blocking stream with nothing to give or no room: the
            // piece waits for it to be ready, without a thread.
            bool writing = ctx->step == StepKind::Write;
            auto wait = writing ? StreamWaiter::Wait::Writable : StreamWaiter::Wait::ReadHere;
            if (StreamWaiter::instance().watch(ctx, wait)) return true;
        }
        if (result > 0) {
            ctx->done += static_cast<uint64_t>(result);
            if (wants_more(ctx)) {
                if (make_room(ctx)) {
                    submit_transfer(ctx,
                                    ctx->step == StepKind::Read ? Transfer::Read : Transfer::Write);
                    return true;
                }
                result = -ENOMEM;  // the buffer could not grow: never a short success
            }
        }
        if (result >= 0) {
            // A write that moved nothing cannot go on: say so rather than
            // report the bytes that did not land as written.
            bool stalled = ctx->step == StepKind::Write && ctx->done < ctx->wanted;
            result = stalled ? -EIO : static_cast<int64_t>(ctx->done);
        }
    }
    // fsync's EINVAL means the file (a pipe, a terminal, /dev/null) has
    // nothing that could be made durable: flushing it is done at once.
    if (ctx->step == StepKind::Flush && result == -EINVAL) result = 0;
    step_ended(ctx);
    return false;
}

bool FileBackend::stops_early(OpContext *ctx, int64_t &result) {
    // ECANCELED: the piece itself was stopped (the ring, the stream waiter),
    // and what the pieces before it read must not be lost with it.
    bool piece_stopped = result == -EINTR || result == -EAGAIN || result == -ECANCELED;
    if (!piece_stopped && result <= 0) return false;  // it ends anyway
    if (result > 0) {
        ctx->done += static_cast<uint64_t>(result);
        if (!wants_more(ctx)) {
            result = static_cast<int64_t>(ctx->done);
            return true;
        }
    }
    // What a read took is its result (a stream's bytes are never dropped);
    // a write that did not land whole failed, and the position counts what
    // landed.
    bool read_something = ctx->step == StepKind::Read && ctx->done > 0;
    result = read_something ? static_cast<int64_t>(ctx->done) : -ECANCELED;
    return true;
}

void FileBackend::resume_transfer(OpContext *ctx) {
    submit_transfer(ctx, ctx->step == StepKind::Read ? Transfer::Read : Transfer::Write);
}

void FileBackend::finish_in_place(OpContext *ctx, int64_t result) {
    step_ended(ctx);
    settle_now(ctx, result);
}

void FileBackend::step_ended(OpContext *ctx) {
    if (counts_as_positional(ctx)) {
        positional_ended();
        return;
    }
    if (!ctx->sequential) return;
    // The chain goes on when the operation is released (operation_released).
    settle_position(ctx);
    forget_barrier(ctx);
}

void FileBackend::forget_barrier(const OpContext *ctx) {
    // Only a file's flushes and truncates are counted (start_step).
    if (!is_barrier(ctx) || stream_) return;
    std::lock_guard lock(chain_->mutex);
    --chain_->barriers;
}

bool FileBackend::is_barrier(const OpContext *ctx) noexcept {
    return ctx->sequential && (ctx->step == StepKind::Flush || ctx->step == StepKind::Truncate);
}

bool FileBackend::counts_as_positional(const OpContext *ctx) const noexcept {
    // Queued behind a barrier, a positional transfer runs as a step of the
    // chain instead (settles_before_next).
    return !stream_ && !ctx->sequential && !ctx->settles_before_next &&
           (ctx->step == StepKind::Read || ctx->step == StepKind::Write);
}

void FileBackend::positional_ended() {
    OpContext *barrier = nullptr;
    {
        std::lock_guard lock(chain_->mutex);
        if (--chain_->positional == 0) barrier = std::exchange(chain_->parked, nullptr);
    }
    // Its fsync or ftruncate starts from here (never on the loop thread:
    // run_step sends a truncate off it).
    if (barrier != nullptr) run_step(barrier, false);
}

bool FileBackend::barrier_may_run(OpContext *ctx) {
    if (stream_) return true;
    {
        std::lock_guard lock(chain_->mutex);
        if (chain_->positional == 0) return true;
        chain_->parked = ctx;
    }
    // It outlives this call: cleanup() must find it.
    if (ctx->loop_record && !ctx->tracked.load(std::memory_order_acquire))
        ctx->loop_record->track(ctx);
    return false;
}

void FileBackend::operation_released(uint8_t lane) {
    if (lane == HandleChain::kCloseRelease) {
        settle_close_waiters();
        return;
    }
    advance_chain(lane);
}

void FileBackend::keep_unread(const void *data, size_t length) {
    std::lock_guard lock(chain_->mutex);
    chain_->unread.insert(0, static_cast<const char *>(data), length);
}

bool FileBackend::read_from_unread(OpContext *ctx) {
    {
        std::lock_guard lock(chain_->mutex);
        if (chain_->unread.empty()) return false;
        std::string &unread = chain_->unread;
        size_t fits = std::min<uint64_t>(unread.size() + 1, ctx->wanted);
        if (grows(ctx) && ctx->size < fits) {
            // Out of memory: what fits in the room there is comes first, the
            // rest stays for the next read, still ahead of the stream.
            if (void *moved = std::realloc(ctx->heap_buffer, fits)) {
                ctx->heap_buffer = moved;
                ctx->size = fits;
            }
        }
        Piece piece = piece_of(ctx);
        size_t taken = std::min<size_t>(piece.length, unread.size());
        std::memcpy(piece.address, unread.data(), taken);
        unread.erase(0, taken);
        ctx->done += taken;
    }
    // A read to the end goes on with the stream itself.
    return !wants_more(ctx);
}

bool FileBackend::drop_if_cancelled(OpContext *ctx) {
    bool dropped;
    if (ctx->state.withdrawn()) {
        // cleanup() took its delivery: a write still lands, but what a read
        // would take from the file (a stream's bytes) no one would get.
        dropped = ctx->step == StepKind::Read;
    } else {
        PyObject *cancelled = PyObject_CallMethod(ctx->future, "cancelled", nullptr);
        dropped = cancelled != nullptr && PyObject_IsTrue(cancelled) == 1;
        Py_XDECREF(cancelled);
        if (cancelled == nullptr) PyErr_Clear();
    }
    if (!dropped || !ctx->state.cancel()) return false;
    static_cast<FileBackend *>(ctx->backend)->forget_barrier(ctx);
    ctx->backend->end_transfer(ctx);
    release_operation(ctx);
    return true;
}

void FileBackend::settle_position(const OpContext *ctx) {
    if (ctx->step != StepKind::Read && ctx->step != StepKind::Write) return;
    // What landed moved the position, also when an error stopped the rest.
    if (ctx->offset == kStreamOffset) return;
    std::lock_guard lock(chain_->mutex);
    chain_->position = ctx->offset + ctx->done;
}

bool FileBackend::take_descriptor_for(OpContext *ctx, PyObject *&future) {
    if (ctx == nullptr) {
        Py_DECREF(future);
        future = nullptr;
        return false;
    }
    DescriptorShare share = descriptor();
    if (!share) {
        // Closed on another thread since the check: nothing is started.
        release_operation(ctx);
        future = fail_closed(future);
        return false;
    }
    begin_operation(ctx, share);
    return true;
}

void FileBackend::run_first(OpContext *ctx) {
    if (may_wait_to_start(ctx)) watch_for_cancellation(ctx->future);
    ctx->state.begin();
    if (ctx->step == StepKind::Read || ctx->step == StepKind::Write) {
        begin_transfer(ctx, true);
    } else {
        run_step(ctx, true);
    }
}

PyObject *FileBackend::start_transfer(PyObject *future, OpContext *ctx) {
    if (ctx != nullptr && !stream_) {
        std::unique_lock lock(chain_->mutex);
        // A flush or truncate pending: this one starts after it.
        if (chain_->barriers > 0) {
            lock.unlock();
            return start_step(future, ctx);
        }
        ++chain_->positional;
    }
    if (take_descriptor_for(ctx, future)) {
        run_first(ctx);
    } else if (ctx != nullptr && !stream_) {
        positional_ended();  // never started
    }
    return future;
}

PyObject *FileBackend::start_step(PyObject *future, OpContext *ctx) {
    if (!take_descriptor_for(ctx, future)) return future;
    if (is_barrier(ctx) && !stream_) {
        std::lock_guard lock(chain_->mutex);
        ++chain_->barriers;
    }
    ctx->settles_before_next = true;
    ctx->keeps_unread = stream_ && ctx->step == StepKind::Read;
    bool sends = ctx->step == StepKind::Write || ctx->step == StepKind::Flush;
    ctx->lane = stream_ && sends ? HandleChain::kStreamWriteLane : HandleChain::kMainLane;
    if (claim_idle_chain(ctx->lane)) {
        run_first(ctx);
        return future;
    }
    // Queued: it may start and end on another thread from the moment it is
    // in the chain, so cleanup() must be able to find it before that.
    if (ctx->loop_record) ctx->loop_record->track(ctx);
    bool run_now = false;
    {
        std::lock_guard lock(chain_->mutex);
        HandleChain::Lane &lane = chain_->lanes[ctx->lane];
        if (lane.busy) {
            lane.waiting.push_back(ctx);
        } else {
            lane.busy = run_now = true;
        }
    }
    if (run_now) {
        run_first(ctx);
        return future;
    }
    watch_for_cancellation(future);
    return future;
}

bool FileBackend::claim_idle_chain(uint8_t lane) {
    std::lock_guard lock(chain_->mutex);
    if (chain_->lanes[lane].busy) return false;
    chain_->lanes[lane].busy = true;
    return true;
}

void FileBackend::advance_chain(uint8_t lane) {
    for (;;) {
        OpContext *next;
        {
            std::lock_guard lock(chain_->mutex);
            HandleChain::Lane &line = chain_->lanes[lane];
            if (line.waiting.empty()) {
                line.busy = false;
                return;
            }
            next = line.waiting.front();
            line.waiting.pop_front();
        }
        if (drop_if_cancelled(next)) continue;
        if (next->abandoned.load(std::memory_order_acquire)) {
            // Its file's close gave up waiting: it never starts.
            next->state.begin();
            end_unstarted(next);
            return;  // its release goes on
        }
        // Withdrawn writes run too: a write still lands.
        next->state.begin();
        if (next->step == StepKind::Read || next->step == StepKind::Write) {
            begin_transfer(next, false);
        } else {
            run_step(next, false);
        }
        return;  // the release of its operation goes on
    }
}

bool FileBackend::run_step(OpContext *ctx, bool on_loop_thread) {
    if (ctx->abandoned.load(std::memory_order_acquire)) {
        end_unstarted(ctx);  // a barrier told to stop while it was parked
        return true;
    }
    if (is_barrier(ctx) && !barrier_may_run(ctx)) return false;
    int64_t result = 0;
    switch (ctx->step) {
        case StepKind::Seek: {
            if (ctx->whence == 2 && !kernel_position_ && !in_blocking_part) {
                send_off_loop(ctx);  // the size comes from fstat
                return false;
            }
            int error = 0;
            std::lock_guard lock(chain_->mutex);
            ctx->argument =
                seek_now_locked(ctx->descriptor->number(), ctx->argument, ctx->whence, error);
            if (error != 0) result = -error;
            break;
        }
        case StepKind::Tell: {
            std::lock_guard lock(chain_->mutex);
            ctx->argument = position_now_locked(ctx->descriptor->number());
            break;
        }
        case StepKind::Truncate:
            if (!in_blocking_part) {
                send_off_loop(ctx);
                return false;
            }
            if (::ftruncate(ctx->descriptor->number(), static_cast<off_t>(ctx->argument)) != 0) {
                result = -errno;
                break;
            }
            {
                std::lock_guard lock(chain_->mutex);
                chain_->position = std::min<uint64_t>(chain_->position, ctx->argument);
            }
            break;
        case StepKind::Flush:
            if (ctx->loop_record && !ctx->tracked.load(std::memory_order_acquire))
                ctx->loop_record->track(ctx);
            submit_transfer(ctx, Transfer::Sync);
            return false;
        default: result = -EINVAL; break;
    }
    step_ended(ctx);
    if (on_loop_thread) {
        settle_now(ctx, result);
    } else {
        hand_over_operation(ctx, result);
    }
    return true;
}

bool FileBackend::starts_with_fstat(const OpContext *ctx) const noexcept {
    if (stream_) return false;
    bool appends = ctx->sequential && ctx->step == StepKind::Write && append_ && !kernel_position_;
    return appends || (grows(ctx) && ctx->size == 0);
}

bool FileBackend::has_blocking_part(const OpContext *ctx) const noexcept {
    if (ctx->step == StepKind::Truncate) return true;
    if (ctx->step == StepKind::Seek) return ctx->whence == 2 && !kernel_position_;
    return starts_with_fstat(ctx);
}

void FileBackend::send_off_loop(OpContext *ctx) {
    // From here the operation outlives this call: cleanup() must find it.
    if (ctx->loop_record && !ctx->tracked.load(std::memory_order_acquire))
        ctx->loop_record->track(ctx);
    submit_transfer(ctx, Transfer::Blocking);
}

void FileBackend::end_unstarted(OpContext *ctx) {
    // Nothing moved: no position to settle; only the counts it held.
    if (counts_as_positional(ctx)) {
        positional_ended();
    } else {
        forget_barrier(ctx);
    }
    hand_over_operation(ctx, -ECANCELED);
}

void FileBackend::run_blocking_part(OpContext *ctx) {
    if (ctx->abandoned.load(std::memory_order_acquire)) {
        end_unstarted(ctx);  // told to stop while it waited for a worker
        return;
    }
    in_blocking_part = true;
    if (ctx->step == StepKind::Read || ctx->step == StepKind::Write) {
        begin_transfer(ctx, false);
    } else {
        run_step(ctx, false);
    }
    in_blocking_part = false;
}

void FileBackend::begin_transfer(OpContext *ctx, bool on_loop_thread) {
    if (starts_with_fstat(ctx) && !in_blocking_part) {
        send_off_loop(ctx);
        return;
    }
    if (ctx->sequential) {
        if (stream_ || kernel_position_) {
            ctx->offset = kStreamOffset;
        } else if (ctx->step == StepKind::Write && append_) {
            // Appends go to the end as it is now (the kernel puts them there
            // anyway on an O_APPEND descriptor): the position follows them.
            int64_t size = current_size(ctx);
            std::lock_guard lock(chain_->mutex);
            ctx->offset = size >= 0 ? static_cast<uint64_t>(size) : chain_->position;
        } else {
            std::lock_guard lock(chain_->mutex);
            ctx->offset = chain_->position;
        }
    } else if (stream_) {
        ctx->offset = kStreamOffset;
    }
    if (grows(ctx) && ctx->size == 0) {
        // A read to the end, or a very large one: room for what the file
        // holds past the offset now (plus a byte to meet the end), grown
        // when it holds more.
        int64_t size = stream_ ? -1 : current_size(ctx);
        uint64_t left = size > static_cast<int64_t>(ctx->offset) ? size - ctx->offset : 0;
        uint64_t room = left > 0 ? left + 1 : (stream_ ? buffer_size_ : kFirstRoomOfUnknownSize);
        room = std::min<uint64_t>(room, ctx->wanted);
        ctx->heap_buffer = std::malloc(room);
        if (ctx->heap_buffer == nullptr) {
            int64_t result = -ENOMEM;
            if (!carry_on(ctx, result)) hand_over_operation(ctx, result);
            return;
        }
        ctx->size = room;
    }
    if (ctx->keeps_unread && read_from_unread(ctx)) {
        int64_t result = static_cast<int64_t>(ctx->done);
        if (on_loop_thread) {
            finish_in_place(ctx, result);
        } else {
            step_ended(ctx);
            hand_over_operation(ctx, result);
        }
        return;
    }
    if (on_loop_thread) {
        if (ctx->step == StepKind::Read && read_from_page_cache(ctx)) return;
        if (ctx->step == StepKind::Write && write_without_blocking(ctx)) return;
        // From here the operation outlives this call: cleanup() must find it.
        if (ctx->loop_record && !ctx->tracked.load(std::memory_order_acquire))
            ctx->loop_record->track(ctx);
    }
    submit_transfer(ctx, ctx->step == StepKind::Read ? Transfer::Read : Transfer::Write);
}

bool FileBackend::write_without_blocking(OpContext *ctx) {
    if (ctx->offset == kStreamOffset || nowait_writes_ == NowaitWrites::Unsupported) return false;
    while (true) {
        Piece piece = piece_of(ctx);
        if (piece.length > kCachedReadLimit) return false;
        struct iovec source = {piece.address, static_cast<size_t>(piece.length)};
        ssize_t moved = ::pwritev2(ctx->descriptor->number(), &source, 1,
                                   static_cast<off_t>(piece.offset), RWF_NOWAIT);
        if (moved <= 0) {
            if (moved < 0 && errno == EOPNOTSUPP) nowait_writes_ = NowaitWrites::Unsupported;
            return false;  // the real transfer goes on from here, or reports the error
        }
        nowait_writes_ = NowaitWrites::Supported;
        ctx->done += static_cast<uint64_t>(moved);
        if (!wants_more(ctx)) break;
    }
    finish_in_place(ctx, static_cast<int64_t>(ctx->done));
    return true;
}

bool FileBackend::read_from_page_cache(OpContext *ctx) {
    if (ctx->offset == kStreamOffset || !cached_reads_supported_) return false;
    while (true) {
        Piece piece = piece_of(ctx);
        if (piece.length > kCachedReadLimit) return false;
        struct iovec target = {piece.address, static_cast<size_t>(piece.length)};
        ssize_t moved = ::preadv2(ctx->descriptor->number(), &target, 1,
                                  static_cast<off_t>(piece.offset), RWF_NOWAIT);
        if (moved < 0) {
            // Not all of it cached, or an error: the real transfer goes on
            // from here and reports the real outcome.
            if (errno == EOPNOTSUPP) cached_reads_supported_ = false;
            return false;
        }
        ctx->done += static_cast<uint64_t>(moved);
        if (moved == 0 || !wants_more(ctx)) break;
        if (!make_room(ctx)) return false;
    }
    finish_in_place(ctx, static_cast<int64_t>(ctx->done));
    return true;
}

OpContext *FileBackend::new_read_context(int64_t size, PyObject *future) {
    OpContext *ctx;
    if (size < 0 || static_cast<uint64_t>(size) > kLargestPreparedRead) {
        // Sized when it starts, from the file as it is then.
        ctx = take_context(future);
        ctx->result_kind = ResultKind::Bytes;
        ctx->wanted = size < 0 ? kToTheEnd : static_cast<uint64_t>(size);
    } else {
        ctx = new_bytes_context(static_cast<size_t>(size), future);
        if (ctx == nullptr) return nullptr;
        ctx->wanted = static_cast<uint64_t>(size);
    }
    ctx->step = StepKind::Read;
    return ctx;
}

OpContext *FileBackend::new_step_context(StepKind step, PyObject *future) {
    OpContext *ctx = take_context(future);
    ctx->step = step;
    ctx->sequential = true;
    switch (step) {
        case StepKind::Seek:
        case StepKind::Tell:
            ctx->result_kind = ResultKind::Object;
            ctx->build_object = position_value;
            break;
        case StepKind::Truncate:
            ctx->result_kind = ResultKind::None;
            ctx->failure_message = "truncate failed";
            break;
        default: ctx->result_kind = ResultKind::None; break;
    }
    return ctx;
}

PyObject *FileBackend::step_future_done(PyObject *chain_capsule, PyObject *future) {
    auto *chain = static_cast<std::shared_ptr<HandleChain> *>(
        PyCapsule_GetPointer(chain_capsule, "quillmoss.chain"));
    if (chain == nullptr) return nullptr;
    PyObject *cancelled = PyObject_CallMethod(future, "cancelled", nullptr);
    if (cancelled == nullptr) return nullptr;
    bool was_cancelled = PyObject_IsTrue(cancelled) == 1;
    Py_DECREF(cancelled);
    if (!was_cancelled) Py_RETURN_NONE;
    OpContext *taken = nullptr;
    {
        std::lock_guard lock((*chain)->mutex);
        for (HandleChain::Lane &lane : (*chain)->lanes) {
            for (auto at = lane.waiting.begin(); at != lane.waiting.end(); ++at) {
                if ((*at)->future == future) {
                    taken = *at;
                    lane.waiting.erase(at);
                    break;
                }
            }
            if (taken != nullptr) break;
        }
    }
    // Not found: it runs already (or ran): told to stop where it is.
    if (taken == nullptr) withdraw_started(future);
    if (taken != nullptr) static_cast<FileBackend *>(taken->backend)->forget_barrier(taken);
    if (taken != nullptr && taken->state.cancel()) {
        taken->backend->end_transfer(taken);
        release_operation(taken);
    }
    Py_RETURN_NONE;
}

void FileBackend::withdraw_started(PyObject *future) {
    PyObject *loop = running_loop_or_null();
    if (loop == nullptr) return;
    std::shared_ptr<LoopRecord> record;
    try {
        record = LoopRecord::for_loop(loop);
    } catch (const std::exception &) {
        PyErr_Clear();
    }
    Py_DECREF(loop);
    // Listed operations are released only on a thread holding the
    // interpreter, which this one keeps: `found` stays valid here.
    OpContext *found = record ? record->abandon_operation_of(future) : nullptr;
    if (found == nullptr || found->backend == nullptr) return;
    StreamWaiter::instance().give_back_abandoned();
    static_cast<FileBackend *>(found->backend)->cancel_request_in_kernel(found);
}

void FileBackend::watch_for_cancellation(PyObject *future) {
    if (cancel_watcher_ == nullptr) {
        static PyMethodDef definition = {
            "_quillmoss_step_done", reinterpret_cast<PyCFunction>(&FileBackend::step_future_done),
            METH_O, nullptr};
        auto *chain = new std::shared_ptr<HandleChain>(chain_);
        PyObject *capsule = PyCapsule_New(chain, "quillmoss.chain", [](PyObject *self) {
            delete static_cast<std::shared_ptr<HandleChain> *>(
                PyCapsule_GetPointer(self, "quillmoss.chain"));
        });
        if (capsule == nullptr) {
            delete chain;
            PyErr_Clear();
            return;
        }
        cancel_watcher_ = PyCFunction_New(&definition, capsule);
        Py_DECREF(capsule);
        if (cancel_watcher_ == nullptr) {
            PyErr_Clear();
            return;
        }
    }
    PyObject *added = PyObject_CallMethod(future, "add_done_callback", "O", cancel_watcher_);
    if (added == nullptr) PyErr_Clear();
    Py_XDECREF(added);
}

PyObject *FileBackend::flush() {
    PyObject *future = start_operation();
    if (future == nullptr) return nullptr;
    if (is_closed() || !descriptor()) {
        return fail_closed_with(future, py_globals().os_error, "flush on closed file");
    }
    OpContext *ctx = new_step_context(StepKind::Flush, future);
    return start_step(future, ctx);
}

PyObject *FileBackend::read(int64_t size) {
    bool finished;
    PyObject *future = start_data_operation(finished);
    if (finished) return future;
    if (size == 0) {
        resolve_future_with_bytes(future, nullptr, 0);
        return future;
    }
    OpContext *ctx = new_read_context(size, future);
    if (ctx != nullptr) ctx->sequential = true;
    return start_step(future, ctx);
}

PyObject *FileBackend::read_at(int64_t offset, int64_t size) {
    bool finished;
    PyObject *future = start_data_operation(finished);
    if (finished) return future;
    if (offset < 0) {
        fail_future_with(future, py_globals().value_error, 0, "negative offset not allowed");
        return future;
    }
    if (stream_) return fail_without_positions(future);
    if (size == 0) {
        resolve_future_with_bytes(future, nullptr, 0);
        return future;
    }
    OpContext *ctx = new_read_context(size, future);
    if (ctx != nullptr) ctx->offset = static_cast<uint64_t>(offset);
    return start_transfer(future, ctx);
}

PyObject *FileBackend::readinto(PyObject *buffer) {
    bool finished;
    PyObject *future = start_data_operation(finished);
    if (finished) return future;
    Py_buffer view;
    if (PyObject_GetBuffer(buffer, &view, PyBUF_WRITABLE) != 0) {
        PyErr_Clear();
        fail_future_with(future, py_globals().value_error, 0,
                         "readinto() requires a writable buffer");
        return future;
    }
    if (view.len == 0) {
        PyBuffer_Release(&view);
        resolve_with_int(future, 0);
        return future;
    }
    // The context holds the caller's view (the buffer stays exported, so
    // it cannot be resized) until the operation is released.
    auto length = static_cast<size_t>(view.len);
    OpContext *ctx = new_readinto_context(buffer, &view, length, future);
    ctx->step = StepKind::Read;
    ctx->sequential = true;
    ctx->wanted = length;
    return start_step(future, ctx);
}

PyObject *FileBackend::write(Py_buffer *data, int64_t offset) {
    if (!bind_to_loop()) return binding_failed();
    if (offset >= 0) {
        DescriptorShare share = descriptor();
        int status = append_ || !share ? 0 : ::fcntl(share->number(), F_GETFL);
        if (append_ || (status != -1 && (status & O_APPEND) != 0)) {
            PyErr_SetString(PyExc_ValueError, "write_at() does not support append mode");
            return nullptr;
        }
    }
    auto length = static_cast<uint64_t>(data->len);
    if (length > kMaxWrite) {
        PyErr_SetString(PyExc_OverflowError, "write buffer exceeds 4 GiB - 1");
        return nullptr;
    }
    PyObject *future = new_future();
    if (future == nullptr) return nullptr;
    if (is_closed()) return fail_closed(future);
    if (offset >= 0 && stream_) return fail_without_positions(future);
    if (length == 0) {
        resolve_with_int(future, 0);
        return future;
    }
    OpContext *ctx = new_write_context(data, future);
    if (ctx == nullptr) {
        Py_DECREF(future);
        return nullptr;
    }
    ctx->step = StepKind::Write;
    ctx->wanted = length;
    if (offset >= 0) {
        ctx->offset = static_cast<uint64_t>(offset);
        return start_transfer(future, ctx);
    }
    ctx->sequential = true;
    return start_step(future, ctx);
}

PyObject *FileBackend::seek(int64_t offset, int whence) {
    PyObject *future = start_operation();
    if (future == nullptr) return nullptr;
    if (whence < 0 || whence > 2) {
        fail_future_with(future, py_globals().value_error, 0, "Invalid whence value");
        return future;
    }
    DescriptorShare share = descriptor();
    if (whence == 2 && !share) return fail_closed(future);
    int64_t target = 0;
    int error = 0;
    bool behind_others = false;
    {
        std::lock_guard lock(chain_->mutex);
        // The end of a file is asked of the file system, off the loop.
        bool asks_the_file = whence == 2 && !kernel_position_;
        behind_others = share && (asks_the_file || chain_->lanes[HandleChain::kMainLane].busy);
        // Nothing earlier is pending: the seek is done here and now (a
        // closed file keeps its position bookkeeping).
        if (!behind_others)
            target = seek_now_locked(share ? share->number() : -1, offset, whence, error);
    }
    if (behind_others) {
        OpContext *ctx = new_step_context(StepKind::Seek, future);
        ctx->argument = offset;
        ctx->whence = whence;
        return start_step(future, ctx);
    }
    if (error != 0) {
        fail_future_with(future, exception_class_for_errno(error), error, "I/O operation failed");
        return future;
    }
    if (target < 0) {
        // Like Python's own files: a position below zero is refused and the
        // position stays where it was.
        std::string message = negative_position_message(target);
        fail_future_with(future, py_globals().value_error, 0, message.c_str());
        return future;
    }
    resolve_with_int(future, target);
    return future;
}

int64_t FileBackend::seek_now_locked(int fd, int64_t offset, int whence, int &error) {
    if (kernel_position_ && fd >= 0) {
        // A device keeps its own position, as its lseek says (/dev/null's
        // is always 0); one before the start is refused below, unapplied.
        off_t base = whence == 0 ? 0 : ::lseek(fd, 0, whence == 1 ? SEEK_CUR : SEEK_END);
        int64_t target;
        if (base < 0 || __builtin_add_overflow(base, offset, &target)) {
            error = base < 0 ? errno : EINVAL;
            return 0;
        }
        if (target < 0) return target;  // refused below, unapplied
        base = ::lseek(fd, target, SEEK_SET);
        if (base < 0) error = errno;
        return base;
    }
    int64_t base = whence == 1 ? static_cast<int64_t>(chain_->position) : 0;
    if (whence == 2) {
        struct stat info;
        if (::fstat(fd, &info) != 0) {
            error = errno;
            return 0;
        }
        base = static_cast<int64_t>(info.st_size);
    }
    int64_t target;
    // Past what a file offset can hold: the system's lseek says EINVAL.
    if (__builtin_add_overflow(base, offset, &target)) {
        error = EINVAL;
        return 0;
    }
    if (target >= 0) chain_->position = static_cast<uint64_t>(target);
    return target;
}

int64_t FileBackend::position_now_locked(int fd) {
    if (kernel_position_ && fd >= 0) {
        off_t position = ::lseek(fd, 0, SEEK_CUR);
        if (position >= 0) return position;
    }
    return static_cast<int64_t>(chain_->position);
}

PyObject *FileBackend::tell() {
    PyObject *future = start_operation();
    if (future == nullptr) return nullptr;
    DescriptorShare share = descriptor();
    int64_t position = 0;
    bool behind_others = false;
    {
        std::lock_guard lock(chain_->mutex);
        behind_others = share && chain_->lanes[HandleChain::kMainLane].busy;
        position = position_now_locked(share ? share->number() : -1);
    }
    if (behind_others) return start_step(future, new_step_context(StepKind::Tell, future));
    resolve_with_int(future, position);
    return future;
}

PyObject *FileBackend::truncate(int64_t size) {
    PyObject *future = start_operation();
    if (future == nullptr) return nullptr;
    if (size < 0) {
        fail_future_with(future, py_globals().value_error, 0, "negative size not allowed");
        return future;
    }
    // A closed file touches no descriptor: its number may be another file's now.
    DescriptorShare share = descriptor();
    if (is_closed() || !share) return fail_closed(future);
    OpContext *ctx = new_step_context(StepKind::Truncate, future);
    ctx->argument = size;
    return start_step(future, ctx);
}

int FileBackend::fileno() { return reported_fd_.load(std::memory_order_relaxed); }

PyObject *FileBackend::close() {
    if (loop_bound_.load(std::memory_order_acquire) && bind_to_loop()) {
        PyObject *future = new_future();
        if (future == nullptr) return nullptr;
        return close_awaitable(loop_record_, future);
    }
    PyErr_Clear();
    PyObject *loop = running_loop_or_null();
    if (loop == nullptr) {
        close_impl();
        Py_RETURN_NONE;
    }
    // A file never used on this loop: its close is settled through the
    // loop's record all the same (that binds nothing and starts no service).
    std::shared_ptr<LoopRecord> record;
    try {
        record = LoopRecord::for_loop(loop);
    } catch (const std::exception &) {
        PyErr_Clear();
    }
    PyObject *future = record ? record->new_future()
                              : PyObject_CallMethodNoArgs(loop, py_globals().name_create_future);
    Py_DECREF(loop);
    if (future != nullptr && record) return close_awaitable(std::move(record), future);
    if (future != nullptr) resolve_future_with(future, Py_None);
    // The file is closed even when no future could be made; that error
    // is raised afterwards.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    close_impl();
    PyErr_Restore(type, value, traceback);
    return future;
}

// The record is taken by value: a caller passes loop_record_, which a rebind
// on another thread may replace while this close runs.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
PyObject *FileBackend::close_awaitable(std::shared_ptr<LoopRecord> record, PyObject *future) {
    if (!mark_closed()) {
        // Closing twice is harmless; a second close ends with the first.
        if (!settle_with_the_first_close(future)) resolve_future_with(future, Py_None);
        return future;
    }
    DescriptorShare share = descriptor_.exchange(nullptr, std::memory_order_acq_rel);
    if (!share) {
        on_close();
        resolve_future_with(future, Py_None);
        return future;
    }
    closing_ = true;
    OpContext *ctx = new_operation(this, record, future);
    ctx->result_kind = ResultKind::None;
    // Its release (after its future, whatever became of that) settles the
    // closes issued meanwhile.
    ctx->settles_before_next = true;
    ctx->lane = HandleChain::kCloseRelease;
    begin_operation(ctx, share);
    share.reset();
    ctx->state.begin();
    record->track(ctx);  // cleanup() withdraws its future like any other
    close_pending_.store(true, std::memory_order_seq_cst);
    auto deadline = Closer::Clock::now() + std::chrono::milliseconds(close_timeout_ms_);
    if (!Closer::instance().finish_close(ctx, deadline)) {
        // No thread to wait on: the specified wait, here.
        drain_inflight_but(1, std::chrono::milliseconds(close_timeout_ms_));
        finish_closing(ctx);
    }
    return future;
}

bool FileBackend::settle_with_the_first_close(PyObject *future) {
    if (!closing_) return false;
    Py_INCREF(future);
    close_waiters_.push_back(future);
    return true;
}

void FileBackend::settle_close_waiters() {
    closing_ = false;
    std::vector<PyObject *> waiters = std::exchange(close_waiters_, {});
    for (PyObject *waiter : waiters) {
        PyObject *done = PyObject_CallMethod(waiter, "done", nullptr);
        bool pending = done != nullptr && PyObject_IsTrue(done) == 0;
        Py_XDECREF(done);
        PyErr_Clear();
        if (pending) resolve_future_with(waiter, Py_None);
        Py_DECREF(waiter);
    }
}

void FileBackend::cancel_pending(OpContext *closing) {
    cancel_operations(closing->loop_record.get(), closing);
}

void FileBackend::cancel_operations(LoopRecord *record, const OpContext *except) {
    // Each listed operation's own request: a withdrawn one (cleanup()) is
    // not listed, and still runs to its end (a write still lands).
    if (record != nullptr) {
        record->abandon_operations_of(this, except,
                                      [this](OpContext *op) { cancel_request_in_kernel(op); });
    }
    StreamWaiter::instance().give_back_abandoned();
}

void FileBackend::finish_closing(OpContext *closing) {
    close_pending_.store(false, std::memory_order_seq_cst);
    on_close();
    // The last share closes the number here, off the loop; an operation the
    // kernel could not stop keeps it open until it ends.
    closing->descriptor.reset();
    hand_over_operation(closing, 0);
}

void FileBackend::close_impl() { close_file(true); }

void FileBackend::close_without_waiting() { close_file(false); }

void FileBackend::wait_for_awaitable_close() {
    using clock = std::chrono::steady_clock;
    auto deadline =
        clock::now() + std::chrono::milliseconds(close_timeout_ms_) + 2 * Closer::kCancelGrace;
    while (close_pending_.load(std::memory_order_seq_cst)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0) return;
        ReleasedInterpreter released;
        (void)completion_signal_.try_acquire_for(std::min(left, std::chrono::milliseconds(10)));
    }
}

bool FileBackend::mark_closed() {
    bool was_open = true;
    if (!open_.compare_exchange_strong(was_open, false, std::memory_order_acq_rel)) return false;
    if (owns_fd_) reported_fd_.store(-1, std::memory_order_relaxed);
    return true;
}

void FileBackend::close_file(bool wait_for_operations) {
    if (!mark_closed()) {
        // An awaitable close is under way: the synchronous one returns once
        // that one closed the number (or its bounded wait ran out).
        if (wait_for_operations) wait_for_awaitable_close();
        return;
    }
    if (wait_for_operations) {
        drain_inflight();
        DescriptorShare share = descriptor();
        if (inflight() > 0 && share) {
            // As the awaitable close: what is still pending after the wait
            // is told to stop (a read on a quiet pipe), with a short grace.
            std::shared_ptr<LoopRecord> record = loop_record_;
            cancel_operations(record.get(), nullptr);
            drain_inflight_but(0, Closer::kCancelGrace);
        }
    }
    on_close();
    // Operations still running hold their own shares: the number closes with
    // the last of them, never under them.
    DescriptorShare share = descriptor_.exchange(nullptr, std::memory_order_acq_rel);
    // The synchronous close's caller waits for the number to be closed.
    if (wait_for_operations && share && share.use_count() == 1) share->close_now();
}

}  // namespace quillmoss
