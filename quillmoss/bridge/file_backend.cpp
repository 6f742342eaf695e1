/*
 * Implements the shared file operations on top of a descriptor share and a loop batcher: each
 * operation first binds to the running loop, then makes a future, checks the closed state and
 * reserves its range in the position bookkeeping under `position_mutex_`. Data operations build a
 * context and go through start_transfer, which pins the operation, tries a non-blocking read or
 * write on the calling thread for small requests, and otherwise registers the context with the
 * batcher and hands it to the kind's submit_transfer. Seek, tell and truncate resolve their
 * futures at once. Closing happens once, and drops only the file's share, so the number closes
 * with the last operation using it.
 */
#include "quillmoss/bridge/file_backend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "quillmoss/bridge/python_globals.h"
#include "quillmoss/config/config.h"

namespace nb = nanobind;

namespace quillmoss {

// The worker count is fixed when the backend is made, before any binding asks the pool for
// workers.
FileBackend::FileBackend() : worker_count_(effective_worker_count()) {}

FileBackend::~FileBackend() {
    // close_file acts only on the first close, so this waits for operations only when the file was
    // still open.
    close_impl();
}

void FileBackend::install_descriptor(int fd, bool owns_fd, bool append) {
    owns_fd_ = owns_fd;
    append_ = append;
    reported_fd_.store(fd, std::memory_order_relaxed);
    // A lent number is the caller's to close and reuse: our operations use a
    // private duplicate of it.
    int error = 0;
    // With owns_fd false and a number that is not open, duplicate_of gives a share of -1 rather
    // than null, so that case still installs and is marked just below.
    DescriptorShare share = owns_fd ? Descriptor::adopt(fd) : Descriptor::duplicate_of(fd, error);
    if (!share) raise_os_error(error, "Failed to adopt file descriptor", nullptr);
    lent_number_not_open_ = share->number() < 0;
    // The other overload sets owns_fd_ to true and reports the duplicate's number; the two stores
    // after it put back the caller's ownership and number.
    install_descriptor(std::move(share), append);
    owns_fd_ = owns_fd;
    reported_fd_.store(fd, std::memory_order_relaxed);
}

void FileBackend::install_descriptor(DescriptorShare opened, bool append) {
    owns_fd_ = true;
    append_ = append;
    int fd = opened->number();
    reported_fd_.store(fd, std::memory_order_relaxed);
    descriptor_.store(std::move(opened), std::memory_order_release);
    open_.store(true, std::memory_order_release);
    // Only ESPIPE marks a stream; any other lseek failure leaves the file treated as seekable.
    stream_ = ::lseek(fd, 0, SEEK_CUR) == -1 && errno == ESPIPE;
    struct stat info;
    if (!stream_ && ::fstat(fd, &info) == 0) {
        file_size_ = static_cast<uint64_t>(info.st_size);
        // Example: appending to a 100-byte file starts the position at 100.
        if (append_) position_ = file_size_;
    }
}

bool FileBackend::bind_to_loop() {
    if (loop_bound_.load(std::memory_order_acquire)) {
        // Bound and not retired: nothing to do. A retired record means cleanup ran since binding,
        // so the backend binds again.
        return !batcher_->retired() || rebind_after_cleanup();
    }
    return bind_first_time();
}

bool FileBackend::bind_first_time() {
    PyObject *loop = running_loop_or_null();
    // No running loop: the caller raises through binding_failed.
    if (loop == nullptr) return false;
    nb::object running = nb::steal(loop);
    auto lock = lock_with_interpreter_released(bind_mutex_);
    // Another thread may have bound while this one waited for the lock (with the interpreter
    // released), so the flag is checked again under it.
    if (loop_bound_.load(std::memory_order_acquire)) return true;
    if (!attach_to_loop(std::move(running))) return false;
    loop_bound_.store(true, std::memory_order_release);
    return true;
}

bool FileBackend::rebind_after_cleanup() {
    auto lock = lock_with_interpreter_released(bind_mutex_);
    if (!batcher_->retired()) return true;
    // The same loop again; when that loop is gone (collected), the loop
    // running now.
    nb::object loop = nb::steal(batcher_->loop());
    if (!loop.is_valid()) {
        PyObject *running = running_loop_or_null();
        if (running == nullptr) return false;
        loop = nb::steal(running);
    }
    return attach_to_loop(loop);
}

bool FileBackend::attach_to_loop(nb::object loop) {
    // A cleanup() on another thread can retire the record between the lookup
    // and the attach (both may let go of the interpreter): look again.
    for (int attempt = 0; attempt < kBindAttempts; ++attempt) {
        try {
            std::shared_ptr<LoopBatcher> record = LoopBatcher::for_loop(loop.ptr());
            // A record retired between lookup and use is looked up again rather than used.
            if (record->retired()) continue;
            batcher_ = std::move(record);
            attach_services();
            // A cleanup during attach_services retires the record; the loop tries again with a
            // fresh one.
            if (!batcher_->retired()) return true;
        } catch (const std::exception &) {
            PyErr_Clear();
            // A failure caused by a retirement is retried; any other failure ends binding with no
            // Python error left set.
            if (batcher_ && batcher_->retired()) continue;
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
PyObject *FileBackend::new_future() { return batcher_->new_future(); }

bool FileBackend::is_closed() const noexcept { return !open_.load(std::memory_order_acquire); }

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
    // A closed file still gets a future, failed with ValueError, instead of a raised exception.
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

PyObject *FileBackend::flush() {
    PyObject *future = start_operation();
    if (future == nullptr) return nullptr;
    DescriptorShare share = descriptor();
    // flush on a closed file fails with OSError, unlike the ValueError of the data operations.
    if (is_closed() || !share) return fail_closed_with(future, py_globals().os_error, "flush on closed file");
    return sync_to_disk(future, share);
}

PyObject *FileBackend::start_transfer(PyObject *future, OpContext *ctx, Transfer kind,
                                      uint64_t offset, uint64_t count) {
    if (ctx == nullptr) {
        // No context: the future is dropped and null is returned to the caller.
        Py_DECREF(future);
        return nullptr;
    }
    DescriptorShare share = descriptor();
    if (!share) {
        // Closed on another thread since the check: nothing is started.
        ctx->backend = nullptr;  // never begun: holds no pin
        release_operation(ctx);
        return fail_closed(future);
    }
    // From here the context holds its own share and a pin, so a concurrent close cannot close or
    // reuse the number under it.
    begin_operation(ctx, share);
    int fd = share->number();
    // A fast path that succeeds has already resolved the future, so the context is not tracked or
    // submitted.
    if (kind == Transfer::Read && read_from_page_cache(ctx, fd, offset, count)) return future;
    if (kind == Transfer::Write && write_without_blocking(ctx, fd, offset, count)) return future;
    // From here the operation outlives this call: cleanup() must find it.
    if (ctx->batcher) ctx->batcher->track(ctx);
    submit_transfer(ctx, kind, fd, offset, count);
    return future;
}

bool FileBackend::write_without_blocking(OpContext *ctx, int fd, uint64_t offset, uint64_t count) {
    if (stream_ || count > kCachedReadLimit || nowait_writes_ == NowaitWrites::Unsupported) {
        return false;
    }
    struct iovec source = {ctx->data(), static_cast<size_t>(count)};
    ssize_t done = ::pwritev2(fd, &source, 1, static_cast<off_t>(offset), RWF_NOWAIT);
    // Zero bytes or a failure fall through to the ordinary transfer, which reports the real
    // outcome.
    if (done > 0) {
        // A short count is the result, as from any write.
        nowait_writes_ = NowaitWrites::Supported;
        resolve_now(ctx, done);
        return true;
    }
    // Only EOPNOTSUPP disables the fast path for good; EAGAIN and other errors leave it in place
    // for later writes.
    if (done < 0 && errno == EOPNOTSUPP) nowait_writes_ = NowaitWrites::Unsupported;
    return false;
}

bool FileBackend::read_from_page_cache(OpContext *ctx, int fd, uint64_t offset, uint64_t count) {
    if (stream_ || count > kCachedReadLimit || !cached_reads_supported_) return false;
    struct iovec target = {ctx->data(), static_cast<size_t>(count)};
    ssize_t done = ::preadv2(fd, &target, 1, static_cast<off_t>(offset), RWF_NOWAIT);
    // Unlike writes, a read is settled here only when every requested byte came back; a short read
    // could be mistaken for the end of the file.
    if (done == static_cast<ssize_t>(count)) {
        resolve_now(ctx, done);
        return true;
    }
    // Anything else (not all of it cached, end of file, an error) goes the
    // ordinary way, which reports the real outcome.
    if (done < 0 && errno == EOPNOTSUPP) cached_reads_supported_ = false;
    return false;
}

PyObject *FileBackend::read_bytes_from(PyObject *future, uint64_t offset, uint64_t count) {
    if (count == 0) {
        // A zero-byte read resolves with empty bytes at once, without a context or a transfer.
        resolve_future_with_bytes(future, nullptr, 0);
        return future;
    }
    return start_transfer(future, new_bytes_context(count, future), Transfer::Read, offset, count);
}

uint64_t FileBackend::read_count(int64_t size, uint64_t offset) const {
    uint64_t wanted;
    if (stream_) {
        // A stream has no size: ask for what the caller wants, or one
        // buffer's worth for "everything".
        wanted = size < 0 ? buffer_size_ : static_cast<uint64_t>(size);
    } else {
        // The unsigned difference wraps when the offset lies past the end, and the signed cast
        // makes it negative. Example: size 100, offset 150 gives -50, so 0; size -1 at offset 40
        // gives 60.
        auto remaining = static_cast<int64_t>(file_size_ - offset);
        if (remaining <= 0) return 0;
        wanted = size < 0 ? static_cast<uint64_t>(remaining)
                          : std::min<uint64_t>(size, static_cast<uint64_t>(remaining));
    }
    // Every request is capped at kMaxTransfer, so a larger read returns fewer bytes than asked.
    return std::min(wanted, kMaxTransfer);
}

PyObject *FileBackend::read(int64_t size) {
    bool finished;
    PyObject *future = start_data_operation(finished);
    if (finished) return future;
    uint64_t offset, count;
    {
        std::lock_guard lock(position_mutex_);
        offset = position_;
        count = read_count(size, position_);
        // The range is reserved before the transfer starts: two read(10) calls from position 0 get
        // offsets 0 and 10, whatever order their transfers finish in.
        position_ += count;
    }
    return read_bytes_from(future, offset, count);
}

PyObject *FileBackend::read_at(int64_t offset, int64_t size) {
    bool finished;
    PyObject *future = start_data_operation(finished);
    if (finished) return future;
    if (offset < 0) {
        fail_future_with(future, py_globals().value_error, 0, "negative offset not allowed");
        return future;
    }
    uint64_t count;
    {
        std::lock_guard lock(position_mutex_);
        // read_at takes the lock only to read file_size_; it leaves the position unchanged.
        count = read_count(size, static_cast<uint64_t>(offset));
    }
    return read_bytes_from(future, static_cast<uint64_t>(offset), count);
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
    uint64_t offset, count;
    {
        std::lock_guard lock(position_mutex_);
        offset = position_;
        // The buffer's length is the requested size, clamped like a read to the remaining bytes.
        count = read_count(view.len, position_);
        position_ += count;
    }
    if (count == 0) {
        // Nothing to transfer: the view is released here because no context takes it over.
        PyBuffer_Release(&view);
        PyObject *zero = PyLong_FromLong(0);
        resolve_future_with(future, zero);
        Py_XDECREF(zero);
        return future;
    }
    // The view is handed to the context, which releases it when recycled.
    return start_transfer(future, new_readinto_context(buffer, &view, count, future),
                          Transfer::Read, offset, count);
}

PyObject *FileBackend::write(Py_buffer *data, int64_t offset) {
    if (!bind_to_loop()) return binding_failed();
    // A non-negative offset means a positional write; that is refused when the file was opened for
    // append or its descriptor has O_APPEND. An fcntl failure (-1) is not taken as append mode.
    if (offset >= 0) {
        DescriptorShare share = descriptor();
        int status = append_ || !share ? 0 : ::fcntl(share->number(), F_GETFL);
        if (append_ || (status != -1 && (status & O_APPEND) != 0)) {
            PyErr_SetString(PyExc_ValueError, "write_at() does not support append mode");
            return nullptr;
        }
    }
    auto length = static_cast<uint64_t>(data->len);
    // Too large a buffer raises at once and returns null rather than a failed future.
    if (length > kMaxWrite) {
        PyErr_SetString(PyExc_OverflowError, "write buffer exceeds 4 GiB - 1");
        return nullptr;
    }
    PyObject *future = new_future();
    if (future == nullptr) return nullptr;
    if (is_closed()) return fail_closed(future);
    if (length == 0) {
        PyObject *zero = PyLong_FromLong(0);
        resolve_future_with(future, zero);
        Py_XDECREF(zero);
        return future;
    }
    uint64_t at;
    {
        std::lock_guard lock(position_mutex_);
        if (offset < 0) {
            // Example: appending 20 bytes to a 100-byte file writes at 100 and leaves position and
            // size at 120.
            at = append_ ? file_size_ : position_;
            position_ = at + length;
        } else {
            at = static_cast<uint64_t>(offset);
        }
        // The size grows at submission from the requested length; a later short or failed write
        // does not shrink it back.
        file_size_ = std::max(file_size_, at + length);
    }
    return start_transfer(future, new_write_context(data, future), Transfer::Write, at, length);
}

PyObject *FileBackend::seek(int64_t offset, int whence) {
    PyObject *future = start_operation();
    if (future == nullptr) return nullptr;
    // Anything but 0 (start), 1 (current) or 2 (end) is refused before the position is touched.
    if (whence < 0 || whence > 2) {
        fail_future_with(future, py_globals().value_error, 0, "Invalid whence value");
        return future;
    }
    int64_t target;
    {
        std::lock_guard lock(position_mutex_);
        uint64_t base = whence == 0 ? 0 : whence == 1 ? position_ : file_size_;
        // The sum is computed unsigned and read back signed: position 10 with whence 1 and offset
        // -20 gives -10, which is refused below.
        target = static_cast<int64_t>(base + static_cast<uint64_t>(offset));
        if (target >= 0) position_ = static_cast<uint64_t>(target);
    }
    if (target < 0) {
        // Like Python's own files: a position below zero is refused and the
        // position stays where it was.
        std::string message = "negative seek position " + std::to_string(target);
        fail_future_with(future, py_globals().value_error, 0, message.c_str());
        return future;
    }
    PyObject *position = PyLong_FromUnsignedLongLong(static_cast<uint64_t>(target));
    resolve_future_with(future, position);
    Py_XDECREF(position);
    return future;
}

PyObject *FileBackend::tell() {
    PyObject *future = start_operation();
    if (future == nullptr) return nullptr;
    uint64_t position;
    {
        std::lock_guard lock(position_mutex_);
        // The bookkeeping position is reported; no descriptor is consulted.
        position = position_;
    }
    PyObject *value = PyLong_FromUnsignedLongLong(position);
    resolve_future_with(future, value);
    Py_XDECREF(value);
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
    // The size is changed on the descriptor first; the bookkeeping changes only when ftruncate
    // succeeded.
    if (::ftruncate(share->number(), size) != 0) {
        fail_future_with(future, py_globals().os_error, errno, "truncate failed");
        return future;
    }
    {
        std::lock_guard lock(position_mutex_);
        file_size_ = static_cast<uint64_t>(size);
        // A position past the new end moves back to it: position 500 after truncate(100) becomes
        // 100.
        position_ = std::min(position_, file_size_);
    }
    resolve_future_with(future, Py_None);
    return future;
}

// For a lent descriptor this stays the caller's number, not the private duplicate.
int FileBackend::fileno() { return reported_fd_.load(std::memory_order_relaxed); }

PyObject *FileBackend::close() {
    if (loop_bound_.load(std::memory_order_acquire)) {
        PyObject *future = new_future();
        if (future == nullptr) return nullptr;
        // The file is closed, waiting for operations in flight, before the future is resolved.
        close_impl();
        resolve_future_with(future, Py_None);
        return future;
    }
    PyObject *loop = running_loop_or_null();
    // Without a running loop there is nothing to make a future from, so close completes
    // synchronously and returns None.
    if (loop == nullptr) {
        close_impl();
        Py_RETURN_NONE;
    }
    PyObject *future = PyObject_CallMethodNoArgs(loop, py_globals().name_create_future);
    Py_DECREF(loop);
    if (future != nullptr) resolve_future_with(future, Py_None);
    // The file is closed even when no future could be made; that error
    // is raised afterwards.
    PyObject *type, *value, *traceback;
    // The pending error is set aside so close_impl runs without one set, and restored for the
    // caller.
    PyErr_Fetch(&type, &value, &traceback);
    close_impl();
    PyErr_Restore(type, value, traceback);
    return future;
}

void FileBackend::close_impl() { close_file(true); }

void FileBackend::close_without_waiting() { close_file(false); }

void FileBackend::close_file(bool wait_for_operations) {
    bool was_open = true;
    // Only the call that switches open_ from true to false continues, so closing happens exactly
    // once.
    if (!open_.compare_exchange_strong(was_open, false, std::memory_order_acq_rel)) return;
    if (wait_for_operations) drain_inflight();
    on_close();
    // Operations still running hold their own shares: the number closes with
    // the last of them, never under them.
    if (owns_fd_) reported_fd_.store(-1, std::memory_order_relaxed);
    // Dropping the file's share closes the number now when no operation holds another share, or
    // later with the last of them.
    descriptor_.store(nullptr, std::memory_order_release);
}

}  // namespace quillmoss
