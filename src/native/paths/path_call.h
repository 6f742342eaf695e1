// Calls on paths, bare descriptors and whole files: a path's metadata (stat,
// rename, unlink, mkdir, link, symlink, access, readlink, statvfs, truncate,
// chmod, utime), open, close and fsync of a bare descriptor, a directory's
// entries, copies inside the kernel, and whole-file reads and writes.
//
// Owns: PathCall, the record of one call: its arguments as the kernel takes
// them, the memory the call fills, and the names its errors carry (the
// caller's own objects, as the os module's errors carry them). It is the
// CallRecord of its operation record (core/backend_base.h).
// Threads: made on the loop thread (interpreter held); while the call runs
// only its executor touches it (a pool worker, or the kernel through the
// ring); `completed` runs on the executor's thread; the result is built on
// the loop thread; it is destroyed with the record, interpreter held.
// Road: a call the ring has a request for, where the loop has a ring and the
// running kernel knows the request (the ring's probe), is a ring request;
// every other call, and every call on the worker-pool backend, is one task
// on the worker pool. Either way its result reaches its future through the
// loop record, as a transfer's does.
#pragma once

#include <Python.h>
#include <fcntl.h>
#include <linux/stat.h>
#include <sys/statvfs.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>

#include "core/backend_base.h"

struct io_uring_sqe;

namespace quillmoss {

// The calls, as the Python layer numbers them (quillmoss/_fs.py).
enum class PathCallKind : uint8_t {
    Stat = 0,
    Rename = 1,
    Unlink = 2,
    Mkdir = 3,
    Link = 4,
    Symlink = 5,
    Open = 6,
    Close = 7,
    Fsync = 8,
    Access = 9,
    Readlink = 10,
    Statvfs = 11,
    Truncate = 12,
    Chmod = 13,
    Utime = 14,
    ReadDir = 15,
    CopyData = 16,
    Sendfile = 17,
    ReadFile = 18,
    WriteFile = 19,
};
inline constexpr uint8_t kPathCallKinds = 20;

// write_file's options, in `flags`.
inline constexpr int kWriteAtomic = 1;
inline constexpr int kWriteDurable = 2;
// sendfile's `flags`: from the input's own position (no offset given).
inline constexpr int kSendfileAtPosition = 1;
// utime's `mode` asking for the kernel's now.
inline constexpr uint32_t kUtimeNow = 1;

// One entry of a directory, as read_dir answers it.
struct DirectoryEntry {
    std::string name;
    uint32_t type;  // S_IFMT bits of the entry itself; 0 when unknown
    uint64_t inode;
    int32_t target;  // a link's target's S_IFMT bits, or minus its error; else `type`
};

class PathCall final : public CallRecord {
public:
    // Arguments, set on the loop thread before the call leaves it.
    PathCallKind kind = PathCallKind::Stat;
    std::string path;            // what the kernel is given (no NUL inside)
    std::string path2;           // the second path: a rename's or link's target
    bool by_descriptor = false;  // the call is on `fd` itself, not on `path`
    int fd = AT_FDCWD;           // the descriptor, or the directory `path` is relative to
    int fd2 = AT_FDCWD;          // the same for `path2`; a copy's destination
    int flags = 0;               // the system call's flags
    uint32_t mode = 0;           // permission bits, access's mode
    int64_t number = 0;          // a length, an offset, an access time, a count
    int64_t number2 = 0;         // a count, a modification time
    Py_buffer data{};            // write_file's bytes: a view held until release
    bool has_data = false;
    // Set by its record when the caller gave up on it (a cancelled future):
    // a whole-file read stops between two reads rather than go on filling
    // memory for nobody (a device that never ends). Null until it starts.
    const std::atomic<bool> *given_up = nullptr;
    PyObject *filename = nullptr;   // strong: what errors name first
    PyObject *filename2 = nullptr;  // strong: what errors name second
    bool names_as_str = false;      // readlink of a str path answers a str

    PathCall() = default;
    ~PathCall() override;  // interpreter held

    void completed(int64_t result) noexcept override;
    PyObject *build_result(int64_t result) override;
    PyObject *build_error(int error_number) override;

    // The call done by blocking system calls, on a pool worker; minus an
    // error number on failure.
    int64_t run_blocking();
    // A whole-file read done on the loop thread when the kernel answers it
    // from its caches without waiting; false (nothing kept) when it cannot,
    // and the call goes to a worker as usual. The size read in `size`.
    bool read_whole_file_in_place(int64_t &size);
    // The ring's request kind for this call, or -1 when the ring has none.
    int ring_opcode() const noexcept;
    // Fills the ring entry of the call of `ctx` (PendingRequest::prepare).
    static void prepare_request(io_uring_sqe *sqe, OpContext *ctx);

private:
    int64_t read_directory();
    int64_t copy_data();
    int64_t read_whole_file();
    int64_t write_whole_file();
    int64_t read_link();

    // Results, written by the executor, read on the loop thread.
    struct statx stx_ {};
    struct statvfs vfs_ {};
    std::string bytes_;                    // a link's target, a whole file
    std::vector<DirectoryEntry> entries_;  // a directory's next entries
    int opened_ = -1;                      // an open's descriptor until handed out
};

// Starts `call` on the running loop and returns its future. `ring_allowed`:
// the io_uring backend serves this process (else the pool does everything).
nanobind::object start_path_call(std::unique_ptr<PathCall> call, bool ring_allowed);

}  // namespace quillmoss
