// A file of either backend: its descriptor, its loop, and the operations
// Python calls (file_backend.h). The chain, the transfers and closing are
// in file_chain.cpp, file_transfer.cpp and file_close.cpp.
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
    // The same loop again; when that loop is gone (collected) or closed
    // (it would never run the futures), the loop running now.
    nb::object loop = nb::steal(loop_record_->loop());
    if (loop.is_valid() && loop_is_closed(loop.ptr())) loop = nb::object();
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

}  // namespace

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

bool FileBackend::appends() {
    if (append_) return true;
    DescriptorShare share = descriptor();
    int status = share ? ::fcntl(share->number(), F_GETFL) : -1;
    return status != -1 && (status & O_APPEND) != 0;
}

PyObject *FileBackend::write(Py_buffer *data, int64_t offset) {
    if (!bind_to_loop()) return binding_failed();
    if (offset >= 0 && appends()) {
        PyErr_SetString(PyExc_ValueError, "write_at() does not support append mode");
        return nullptr;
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

}  // namespace quillmoss
