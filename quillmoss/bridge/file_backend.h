// The file operations both backends share: binding to the running loop,
// position bookkeeping, argument checks and their messages, seek, tell,
// truncate and closing. A backend kind adds how a transfer is performed, how
// a file is flushed and what else binding acquires.
//
// Position model: `position_` and `file_size_` are this object's own
// bookkeeping, changed only under `position_mutex_` (a leaf lock) at
// submission, from the requested counts; every transfer is positional, so the
// descriptor's own offset is never used.
// Binding: the first operation binds the backend to the running loop for good
// (`bind_mutex_`, then the loop table's mutex, in that order). `batcher_` is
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
#include <memory>
#include <mutex>
#include <string>

#include "quillmoss/bridge/backend_base.h"

namespace quillmoss {

enum class Transfer : uint8_t { Read, Write, Sync };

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
    static constexpr uint64_t kCachedReadLimit = 64 * 1024;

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
    int fileno() override;
    void close_impl() override;
    void close_without_waiting() override;

protected:
    FileBackend();

    // Puts an open descriptor in place: size from fstat, position at the end
    // in append mode. A lent descriptor (owns_fd false) is duplicated.
    void install_descriptor(int fd, bool owns_fd, bool append);
    // Puts a descriptor this library opened itself in place (open_async).
    void install_descriptor(DescriptorShare opened, bool append);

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
    // Starts the transfer of a context already counted by begin_operation().
    virtual void submit_transfer(OpContext *ctx, Transfer kind, int fd, uint64_t offset,
                                 uint64_t count) = 0;
    // Makes the file's data durable for an open file; resolves or fails
    // `future` (a new reference, returned).
    virtual PyObject *sync_to_disk(PyObject *future, const DescriptorShare &descriptor) = 0;
    // The file's share of its descriptor; null once closed.
    DescriptorShare descriptor() const { return descriptor_.load(std::memory_order_acquire); }
    // Kind-specific release at close, before the descriptor goes.
    virtual void on_close() {}

    // Pipes, FIFOs, sockets and terminals: no size to clamp reads to and no
    // offsets; transfers use the descriptor's own stream position.
    bool stream_ = false;
    // Workers asked of the pool at binding (io_worker_count at open, or the
    // automatic count).
    uint32_t worker_count_;
    // Whether the file system can start a buffered write without blocking;
    // learnt from the first write (loop thread only).
    enum class NowaitWrites : uint8_t { Unknown, Supported, Unsupported };
    NowaitWrites nowait_writes_ = NowaitWrites::Unknown;
    std::mutex position_mutex_;
    uint64_t position_ = 0;   // GUARDED_BY(position_mutex_)
    uint64_t file_size_ = 0;  // GUARDED_BY(position_mutex_)
    bool append_ = false;
    std::atomic<bool> loop_bound_{false};
    bool owns_fd_ = false;
    bool lent_number_not_open_ = false;  // set at adoption
    std::atomic<int> reported_fd_{-1};  // fileno(); -1 once an owned descriptor is closed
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
    bool attach_to_loop(nanobind::object loop);
    void close_file(bool wait_for_operations);
    PyObject *start_transfer(PyObject *future, OpContext *ctx, Transfer kind, uint64_t offset,
                             uint64_t count);
    PyObject *fail_closed_with(PyObject *future, PyObject *exception_class, const char *message);
    // Completes a small read at once when all of it is in the page cache
    // (a non-blocking read); false leaves the context for a real transfer.
    bool read_from_page_cache(OpContext *ctx, int fd, uint64_t offset, uint64_t count);
    // Completes a small write at once when the file system takes it without
    // blocking (a non-blocking write); false leaves it for a real transfer.
    bool write_without_blocking(OpContext *ctx, int fd, uint64_t offset, uint64_t count);
    bool cached_reads_supported_ = true;  // loop thread only
    PyObject *read_bytes_from(PyObject *future, uint64_t offset, uint64_t count);
    // Bytes a read of `size` (negative: to the end) at `offset` asks for.
    uint64_t read_count(int64_t size, uint64_t offset) const;
    PyObject *fail_closed(PyObject *future);
    // Binds and makes the future: null with an error set on failure.
    PyObject *start_operation();
    // start_operation plus the closed check of the data operations;
    // `finished` when the returned future (or null) is already the outcome.
    PyObject *start_data_operation(bool &finished);
};

}  // namespace quillmoss
