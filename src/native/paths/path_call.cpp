#include "paths/path_call.h"

#include <dirent.h>
#include <fcntl.h>
#include <liburing.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>

#include "config/config.h"
#include "core/closer.h"
#include "core/interpreter.h"
#include "core/loop_record.h"
#include "core/python_globals.h"
#include "uring/uring_instance.h"
#include "workers/thread_pool.h"

namespace nb = nanobind;

namespace quillmoss {
namespace {

// Largest piece one copy or read call is asked to move: big enough that a
// whole file rarely takes two calls, small enough to stay within what one
// Linux read or write moves.
constexpr size_t kCopyPiece = size_t{1} << 30;
// The directory buffer of one read_dir: room for a few hundred entries.
constexpr size_t kDirectoryBuffer = size_t{32} * 1024;
// A whole-file read starts with the size fstat reports, plus this much to
// see the end in the same call; files that report no size (/proc) grow
// from here.
constexpr size_t kReadSlack = 4096;
// A whole file read on the loop thread starts with this much room and
// gives up past the limit: copying a megabyte out of the page cache takes
// a fraction of a millisecond, the most a loop should wait for it.
constexpr size_t kInPlaceFirstRoom = size_t{16} * 1024;
constexpr size_t kInPlaceLimit = size_t{1} << 20;
// Whole files read on the loop thread hand their descriptors to the closing
// thread; past this many not yet closed, the read goes to a worker, which
// closes its own.
constexpr int64_t kInPlaceUnclosedLimit = 32;

int64_t minus_errno() { return -static_cast<int64_t>(errno); }

int64_t zero_or_errno(int result) { return result == 0 ? 0 : minus_errno(); }

// Writes all of `data` at the descriptor's position; retries short writes
// and interruptions.
int64_t write_all(int fd, const char *data, size_t length) {
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::write(fd, data + done, std::min(length - done, kCopyPiece));
        if (n < 0) {
            if (errno == EINTR) continue;
            return minus_errno();
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(done);
}

uint32_t type_of_dirent(unsigned char d_type) {
    switch (d_type) {
        case DT_REG: return S_IFREG;
        case DT_DIR: return S_IFDIR;
        case DT_LNK: return S_IFLNK;
        case DT_FIFO: return S_IFIFO;
        case DT_SOCK: return S_IFSOCK;
        case DT_CHR: return S_IFCHR;
        case DT_BLK: return S_IFBLK;
        default: return 0;
    }
}

// The directory part of `path` ("." when it has none) and its last part.
std::pair<std::string, std::string> split_path(const std::string &path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return {".", path};
    std::string directory = slash == 0 ? "/" : path.substr(0, slash);
    return {directory, path.substr(slash + 1)};
}

// A name beside `base` in `directory` that no other writer picks: hidden, so
// that a rewrite interrupted by a kill never leaves a file under the
// target's own name.
std::string temporary_name(const std::string &directory, const std::string &base) {
    uint64_t random = 0;
    if (getrandom(&random, sizeof random, 0) != sizeof random) {
        random = static_cast<uint64_t>(::getpid()) * 0x9e3779b97f4a7c15ULL ^
                 reinterpret_cast<uintptr_t>(&random);
    }
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%016llx.tmp", static_cast<unsigned long long>(random));
    // The name stays within NAME_MAX however long the target's is.
    std::string stem = base.substr(0, 200);
    return directory + "/." + stem + suffix;
}

// The path `path` names once every link is followed (the last one may
// dangle: that is the path a write creates). -ELOOP past 40 links, as the
// kernel counts.
int64_t follow_links(const std::string &path, std::string &out) {
    std::string current = path;
    for (int hops = 0; hops <= 40; ++hops) {
        struct stat st;
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            out = current;
            return 0;
        }
        std::string link(PATH_MAX, '\0');
        ssize_t n = ::readlink(current.c_str(), link.data(), link.size());
        if (n < 0) return minus_errno();
        link.resize(static_cast<size_t>(n));
        if (link.front() == '/') {
            current = std::move(link);
        } else {
            std::string directory = split_path(current).first;
            directory += '/';
            directory += link;
            current = std::move(directory);
        }
    }
    return -ELOOP;
}

PyObject *long_from_ns(int64_t seconds, uint32_t nanoseconds) {
    int64_t total = 0;
    if (!__builtin_mul_overflow(seconds, int64_t{1000000000}, &total) &&
        !__builtin_add_overflow(total, static_cast<int64_t>(nanoseconds), &total)) {
        return PyLong_FromLongLong(total);
    }
    nb::object s = nb::steal(PyLong_FromLongLong(seconds));
    nb::object billion = nb::steal(PyLong_FromLong(1000000000));
    nb::object ns = nb::steal(PyLong_FromUnsignedLong(nanoseconds));
    nb::object product = nb::steal(PyNumber_Multiply(s.ptr(), billion.ptr()));
    if (!product.is_valid()) return nullptr;
    return PyNumber_Add(product.ptr(), ns.ptr());
}

PyObject *long_from_id(uint32_t id) {
    // As os.stat: the "no id" value (uid_t)-1 is -1.
    if (id == static_cast<uint32_t>(-1)) return PyLong_FromLong(-1);
    return PyLong_FromUnsignedLong(id);
}

// os.stat_result from statx, field by field as os.stat fills it from stat.
PyObject *stat_result_of(const struct statx &st) {
    nb::object fields = nb::steal(PyTuple_New(19));
    if (!fields.is_valid()) return nullptr;
    const struct statx_timestamp *times[3] = {&st.stx_atime, &st.stx_mtime, &st.stx_ctime};
    PyObject *items[19] = {};
    items[0] = PyLong_FromLong(st.stx_mode);
    items[1] = PyLong_FromUnsignedLongLong(st.stx_ino);
    items[2] = PyLong_FromUnsignedLongLong(makedev(st.stx_dev_major, st.stx_dev_minor));
    items[3] = PyLong_FromLong(st.stx_nlink);
    items[4] = long_from_id(st.stx_uid);
    items[5] = long_from_id(st.stx_gid);
    items[6] = PyLong_FromLongLong(static_cast<long long>(st.stx_size));
    for (int i = 0; i < 3; ++i) {
        items[7 + i] = PyLong_FromLongLong(times[i]->tv_sec);
        items[10 + i] =
            PyFloat_FromDouble(static_cast<double>(times[i]->tv_sec) + times[i]->tv_nsec * 1e-9);
        items[13 + i] = long_from_ns(times[i]->tv_sec, times[i]->tv_nsec);
    }
    items[16] = PyLong_FromLong(st.stx_blksize);
    items[17] = PyLong_FromLongLong(static_cast<long long>(st.stx_blocks));
    items[18] = PyLong_FromUnsignedLongLong(makedev(st.stx_rdev_major, st.stx_rdev_minor));
    bool complete = true;
    for (int i = 0; i < 19; ++i) {
        if (items[i] == nullptr) complete = false;
        PyTuple_SET_ITEM(fields.ptr(), i, items[i] != nullptr ? items[i] : Py_NewRef(Py_None));
    }
    if (!complete) return nullptr;
    return PyObject_CallOneArg(py_globals().stat_result, fields.ptr());
}

PyObject *statvfs_result_of(const struct statvfs &st) {
    return PyObject_CallFunction(
        py_globals().statvfs_result, "((llLLLLLLllk))", static_cast<long>(st.f_bsize),
        static_cast<long>(st.f_frsize), static_cast<long long>(st.f_blocks),
        static_cast<long long>(st.f_bfree), static_cast<long long>(st.f_bavail),
        static_cast<long long>(st.f_files), static_cast<long long>(st.f_ffree),
        static_cast<long long>(st.f_favail), static_cast<long>(st.f_flag),
        static_cast<long>(st.f_namemax), static_cast<unsigned long>(st.f_fsid));
}

PyObject *entries_list(const std::vector<DirectoryEntry> &entries) {
    nb::object list = nb::steal(PyList_New(static_cast<Py_ssize_t>(entries.size())));
    if (!list.is_valid()) return nullptr;
    for (size_t i = 0; i < entries.size(); ++i) {
        const DirectoryEntry &entry = entries[i];
        nb::object name = nb::steal(PyBytes_FromStringAndSize(
            entry.name.data(), static_cast<Py_ssize_t>(entry.name.size())));
        if (!name.is_valid()) return nullptr;
        PyObject *item = Py_BuildValue("(OkKi)", name.ptr(), static_cast<unsigned long>(entry.type),
                                       static_cast<unsigned long long>(entry.inode), entry.target);
        if (item == nullptr) return nullptr;
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release().ptr();
}

// The call on a pool worker: the record goes through its state like a
// transfer's, so a call cleanup() withdrew before it started still ends.
struct PathCallTask {
    OpContext *ctx;

    void operator()() const {
        if (!ctx->state.begin()) return;
        auto *call = static_cast<PathCall *>(ctx->call.get());
        call->given_up = &ctx->abandoned;
        int64_t result;
        try {
            result = call->run_blocking();
        } catch (const std::bad_alloc &) {
            // A whole file larger than memory: the caller gets MemoryError,
            // as a read of it with the built-in open would give.
            result = -ENOMEM;
        }
        complete_operation(ctx, result);
    }
};

void submit_to_pool(OpContext *ctx) {
    GlobalThreadPool &pool = GlobalThreadPool::instance();
    {
        uint32_t workers = effective_worker_count();
        ReleasedInterpreter released;
        pool.ensure_started(workers);
    }
    pool.submit(PathCallTask{ctx});
}

}  // namespace

PathCall::~PathCall() {
    if (opened_ >= 0) ::close(opened_);  // made for a caller who is gone
    if (has_data) PyBuffer_Release(&data);
    Py_XDECREF(filename);
    Py_XDECREF(filename2);
}

void PathCall::completed(int64_t result) noexcept {
    // From here the descriptor is this record's until the caller has it: a
    // withdrawn or abandoned open closes it at release.
    if (kind == PathCallKind::Open && result >= 0) opened_ = static_cast<int>(result);
}

PyObject *PathCall::build_result(int64_t result) {
    switch (kind) {
        case PathCallKind::Stat: return stat_result_of(stx_);
        case PathCallKind::Statvfs: return statvfs_result_of(vfs_);
        case PathCallKind::Open: {
            PyObject *number = PyLong_FromLong(opened_);
            if (number != nullptr) opened_ = -1;  // the caller's now
            return number;
        }
        case PathCallKind::Access: return PyBool_FromLong(result != 0);
        case PathCallKind::Readlink:
            if (names_as_str) {
                return PyUnicode_DecodeFSDefaultAndSize(bytes_.data(),
                                                        static_cast<Py_ssize_t>(bytes_.size()));
            }
            [[fallthrough]];
        case PathCallKind::ReadFile:
            return PyBytes_FromStringAndSize(bytes_.data(), static_cast<Py_ssize_t>(bytes_.size()));
        case PathCallKind::ReadDir: return entries_list(entries_);
        case PathCallKind::CopyData:
        case PathCallKind::Sendfile:
        case PathCallKind::WriteFile: return PyLong_FromLongLong(result);
        default: Py_RETURN_NONE;
    }
}

PyObject *PathCall::build_error(int error_number) {
    // OSError's constructor picks the subclass from the number, exactly as
    // the os module's errors are made.
    if (error_number == ENOMEM && kind == PathCallKind::ReadFile) {
        return PyObject_CallNoArgs(PyExc_MemoryError);  // as bytes too large to make
    }
    char text[256];
    const char *message = ::strerror_r(error_number, text, sizeof text);  // GNU: the text
    if (filename2 != nullptr) {
        return PyObject_CallFunction(py_globals().os_error, "isOOO", error_number, message,
                                     filename != nullptr ? filename : Py_None, Py_None, filename2);
    }
    if (filename != nullptr) {
        return PyObject_CallFunction(py_globals().os_error, "isO", error_number, message, filename);
    }
    return PyObject_CallFunction(py_globals().os_error, "is", error_number, message);
}

int PathCall::ring_opcode() const noexcept {
    switch (kind) {
        // No stat: the kernel hands every statx request to one of its own
        // worker threads, so on the ring a stat costs a submission, that
        // thread's wake-up and the completion thread's hop; measured here
        // (10,000 stats gathered 64 at a time) it took 12-16 us a call
        // against 5 us as a pool task.
        case PathCallKind::Rename: return IORING_OP_RENAMEAT;
        case PathCallKind::Unlink: return IORING_OP_UNLINKAT;
        case PathCallKind::Mkdir: return IORING_OP_MKDIRAT;
        case PathCallKind::Link: return IORING_OP_LINKAT;
        case PathCallKind::Symlink: return IORING_OP_SYMLINKAT;
        // No open: the ring's open first tries with O_NONBLOCK forced, which
        // changes what opening a FIFO or a terminal does (ENXIO for a FIFO
        // with no reader, where os.open waits for one).
        // No close: the last close of a file runs its release (ext4 then
        // allocates the blocks of a file it truncated, writing with a
        // gigabyte dirty takes milliseconds) on the thread that submitted
        // it, which for a ring request is the loop's. A pool worker closes.
        case PathCallKind::Fsync: return IORING_OP_FSYNC;
        default: return -1;
    }
}

void PathCall::prepare_request(io_uring_sqe *sqe, OpContext *ctx) {
    auto *call = static_cast<PathCall *>(ctx->call.get());
    const char *path = call->path.c_str();
    const char *path2 = call->path2.c_str();
    switch (call->kind) {
        case PathCallKind::Rename:
            io_uring_prep_renameat(sqe, call->fd, path, call->fd2, path2, 0);
            break;
        case PathCallKind::Unlink: io_uring_prep_unlinkat(sqe, call->fd, path, call->flags); break;
        case PathCallKind::Mkdir:
            io_uring_prep_mkdirat(sqe, call->fd, path, static_cast<mode_t>(call->mode));
            break;
        case PathCallKind::Link:
            io_uring_prep_linkat(sqe, call->fd, path, call->fd2, path2, call->flags);
            break;
        case PathCallKind::Symlink: {
            const char *target = path;  // what the new link says
            const char *link_path = path2;
            io_uring_prep_symlinkat(sqe, target, call->fd2, link_path);
            break;
        }
        case PathCallKind::Fsync: io_uring_prep_fsync(sqe, call->fd, 0); break;
        default: break;  // never submitted to the ring (ring_opcode is -1)
    }
}

int64_t PathCall::run_blocking() {
    const char *p = path.c_str();
    switch (kind) {
        case PathCallKind::Stat:
            // AT_FDCWD with an empty path would be the working directory.
            if (by_descriptor && fd < 0) return -EBADF;
            return zero_or_errno(::statx(fd, by_descriptor ? "" : p,
                                         flags | (by_descriptor ? AT_EMPTY_PATH : 0),
                                         STATX_BASIC_STATS, &stx_));
        case PathCallKind::Rename: return zero_or_errno(::renameat(fd, p, fd2, path2.c_str()));
        case PathCallKind::Unlink: return zero_or_errno(::unlinkat(fd, p, flags));
        case PathCallKind::Mkdir: return zero_or_errno(::mkdirat(fd, p, mode));
        case PathCallKind::Link: return zero_or_errno(::linkat(fd, p, fd2, path2.c_str(), flags));
        case PathCallKind::Symlink: return zero_or_errno(::symlinkat(p, fd2, path2.c_str()));
        case PathCallKind::Open: {
            int opened = ::openat(fd, p, flags, mode);
            return opened >= 0 ? opened : minus_errno();
        }
        case PathCallKind::Close: return zero_or_errno(::close(fd));
        case PathCallKind::Fsync: return zero_or_errno(::fsync(fd));
        case PathCallKind::Access:
            // As os.access: any failure is a "no".
            return ::faccessat(fd, p, static_cast<int>(mode), flags) == 0 ? 1 : 0;
        case PathCallKind::Readlink: return read_link();
        case PathCallKind::Statvfs:
            return zero_or_errno(by_descriptor ? ::fstatvfs(fd, &vfs_) : ::statvfs(p, &vfs_));
        case PathCallKind::Truncate:
            return zero_or_errno(by_descriptor ? ::ftruncate(fd, number) : ::truncate(p, number));
        case PathCallKind::Chmod:
            if (by_descriptor) return zero_or_errno(::fchmod(fd, mode));
            return zero_or_errno(::fchmodat(fd, p, mode, flags));
        case PathCallKind::Utime: {
            struct timespec times[2] = {{number / 1000000000, number % 1000000000},
                                        {number2 / 1000000000, number2 % 1000000000}};
            for (auto &t : times) {
                if (t.tv_nsec < 0) {  // floor division for times before 1970
                    t.tv_nsec += 1000000000;
                    t.tv_sec -= 1;
                }
            }
            // mode kUtimeNow: no times, the kernel's now (needs only write access).
            struct timespec *given = mode == kUtimeNow ? nullptr : times;
            if (by_descriptor) return zero_or_errno(::futimens(fd, given));
            return zero_or_errno(::utimensat(fd, p, given, flags));
        }
        case PathCallKind::ReadDir: return read_directory();
        case PathCallKind::CopyData: return copy_data();
        case PathCallKind::Sendfile: {
            off_t offset = number;
            ssize_t sent =
                ::sendfile(fd, fd2, (flags & kSendfileAtPosition) != 0 ? nullptr : &offset,
                           static_cast<size_t>(number2));
            return sent >= 0 ? sent : minus_errno();
        }
        case PathCallKind::ReadFile: return read_whole_file();
        case PathCallKind::WriteFile: return write_whole_file();
    }
    return -EINVAL;
}

int64_t PathCall::read_link() {
    size_t room = PATH_MAX;
    for (;;) {
        bytes_.resize(room);
        ssize_t n = ::readlinkat(fd, path.c_str(), bytes_.data(), room);
        if (n < 0) return minus_errno();
        if (static_cast<size_t>(n) < room) {
            bytes_.resize(static_cast<size_t>(n));
            return 0;
        }
        room *= 2;  // possibly cut short: ask again with more room
    }
}

int64_t PathCall::read_directory() {
    // getdents64 continues from the descriptor's position, so successive
    // calls stream the directory. Entries past `number` go back by seeking
    // to the last one taken.
    struct LinuxDirent64 {
        uint64_t d_ino;
        int64_t d_off;
        unsigned short d_reclen;
        unsigned char d_type;
        char d_name[1];
    };
    entries_.clear();
    std::vector<char> buffer(kDirectoryBuffer);
    int64_t resume_at = 0;  // the position after the last entry taken
    size_t most = number > 0 ? static_cast<size_t>(number) : 1;
    while (entries_.size() < most) {
        long got = ::syscall(SYS_getdents64, fd, buffer.data(), buffer.size());
        if (got < 0) return minus_errno();
        if (got == 0) break;
        size_t at = 0;
        while (at < static_cast<size_t>(got)) {
            const auto *d = reinterpret_cast<const LinuxDirent64 *>(buffer.data() + at);
            at += d->d_reclen;
            if (entries_.size() == most) {
                // Not taken: the next call starts at this entry.
                if (::lseek(fd, resume_at, SEEK_SET) < 0) return minus_errno();
                return 0;
            }
            resume_at = d->d_off;
            std::string name(d->d_name);
            if (name == "." || name == "..") continue;
            DirectoryEntry entry{std::move(name), type_of_dirent(d->d_type), d->d_ino, 0};
            struct stat st;
            if (entry.type == 0 &&
                ::fstatat(fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
                entry.type = st.st_mode & S_IFMT;
            }
            entry.target = static_cast<int32_t>(entry.type);
            if (entry.type == S_IFLNK) {
                entry.target = ::fstatat(fd, entry.name.c_str(), &st, 0) == 0
                                   ? static_cast<int32_t>(st.st_mode & S_IFMT)
                                   : -errno;
            }
            entries_.push_back(std::move(entry));
        }
    }
    return 0;
}

int64_t PathCall::copy_data() {
    // In the kernel, without the bytes crossing into this process:
    // copy_file_range where the file systems allow it, sendfile where they
    // do not, and a plain read/write only where neither applies.
    int64_t total = 0;
    // At most `number` bytes (0: no limit), so that a caller can copy in
    // steps and stop between them.
    auto piece = [&](int64_t copied) -> size_t {
        if (number <= 0) return kCopyPiece;
        return std::min<size_t>(kCopyPiece, static_cast<size_t>(number - copied));
    };
    bool ranges = true;
    bool sendfile_works = true;
    for (;;) {
        ssize_t n = -1;
        if (ranges) {
            n = ::copy_file_range(fd, nullptr, fd2, nullptr, piece(total), 0);
            if (n < 0 && total == 0 &&
                (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                 errno == EBADF || errno == EPERM)) {
                ranges = false;
                continue;
            }
        } else if (sendfile_works) {
            n = ::sendfile(fd2, fd, nullptr, piece(total));
            if (n < 0 && total == 0 && (errno == EINVAL || errno == ENOSYS)) {
                sendfile_works = false;
                continue;
            }
        } else {
            std::vector<char> buffer(size_t{1} << 20);
            for (;;) {
                if (piece(total) == 0) return total;
                ssize_t got = ::read(fd, buffer.data(), std::min(buffer.size(), piece(total)));
                if (got < 0 && errno == EINTR) continue;
                if (got < 0) return minus_errno();
                if (got == 0) return total;
                int64_t written = write_all(fd2, buffer.data(), static_cast<size_t>(got));
                if (written < 0) return written;
                total += got;
            }
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            return minus_errno();
        }
        if (n == 0) return total;
        total += n;
        if (number > 0 && total >= number) return total;
    }
}

int64_t PathCall::read_whole_file() {
    int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) return minus_errno();
    struct stat st;
    size_t room = kReadSlack;
    if (::fstat(file, &st) == 0 && st.st_size > 0) room += static_cast<size_t>(st.st_size);
    size_t filled = 0;
    int64_t result = 0;
    bytes_.resize(room);
    // Until a read gives nothing: the size fstat reports is only a hint
    // (/proc reports 0; a file may grow while it is read).
    for (;;) {
        if (filled == bytes_.size()) bytes_.resize(bytes_.size() * 2);
        ssize_t n =
            ::read(file, bytes_.data() + filled, std::min(bytes_.size() - filled, kCopyPiece));
        if (n < 0) {
            if (errno == EINTR) continue;
            result = minus_errno();
            break;
        }
        if (n == 0) break;
        filled += static_cast<size_t>(n);
        if (given_up != nullptr && given_up->load(std::memory_order_acquire)) {
            result = -ECANCELED;
            break;
        }
    }
    ::close(file);
    bytes_.resize(result < 0 ? 0 : filled);
    return result < 0 ? result : static_cast<int64_t>(filled);
}

namespace {

// openat2 resolving `path` from the kernel's caches alone: a name that
// needs the disk or a server says EAGAIN.
int open_from_cache(const std::string &path, uint64_t flags) {
    struct open_how how {};
    how.flags = flags | O_CLOEXEC;
    how.resolve = RESOLVE_CACHED;
    return static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
}

// Whether `path` names a regular file, asked without opening the file
// itself (opening a FIFO's reading end, even for a moment, lets a writer
// waiting for a reader go on into a pipe nobody reads) and without waiting:
// the name from the caches, the type from the cached inode (a network file
// system is not asked).
bool names_a_regular_file(const std::string &path) {
    int place = open_from_cache(path, O_PATH);
    if (place < 0) return false;
    struct statx facts {};
    bool regular =
        ::statx(place, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_TYPE, &facts) == 0 &&
        S_ISREG(facts.stx_mode);
    ::close(place);  // a path-only descriptor holds no open file: nothing to release
    return regular;
}

}  // namespace

bool PathCall::read_whole_file_in_place(int64_t &size) {
    // Only a regular file, opened without waiting as the kernel's own ring
    // tries an open inline. (A name swapped for a FIFO between the two
    // looks is opened for a moment; nothing else is.)
    if (Closer::instance().unclosed() >= kInPlaceUnclosedLimit || !names_a_regular_file(path)) {
        return false;
    }
    int file = open_from_cache(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (file < 0) return false;
    // Positional reads from the page cache only: a stream (ESPIPE), a page
    // not in the cache (EAGAIN), a file system without such reads
    // (EOPNOTSUPP), a directory, any error at all: the worker does the
    // whole call again and gives its real outcome.
    size_t filled = 0;
    bool whole = false;
    bytes_.resize(kInPlaceFirstRoom);
    while (filled < kInPlaceLimit) {
        if (filled == bytes_.size()) bytes_.resize(bytes_.size() * 2);
        struct iovec target = {bytes_.data() + filled, bytes_.size() - filled};
        ssize_t n = ::preadv2(file, &target, 1, static_cast<off_t>(filled), RWF_NOWAIT);
        if (n <= 0) {
            whole = n == 0;
            break;
        }
        filled += static_cast<size_t>(n);
    }
    // A last close may do work of its file system's: not on the loop.
    Closer::instance().close_number(file);
    bytes_.resize(whole ? filled : 0);
    size = static_cast<int64_t>(filled);
    return whole;
}

int64_t PathCall::write_whole_file() {
    const char *bytes = static_cast<const char *>(data.buf);
    size_t length = static_cast<size_t>(data.len);
    bool durable = (flags & kWriteDurable) != 0;
    auto finish = [&](int file, int64_t result) -> int64_t {
        if (result >= 0 && durable && ::fsync(file) != 0) result = minus_errno();
        // A failed close can be the first word of a failed write (NFS).
        if (::close(file) != 0 && result >= 0) result = minus_errno();
        return result;
    };
    if ((flags & kWriteAtomic) == 0) {
        int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
        if (file < 0) return minus_errno();
        return finish(file, write_all(file, bytes, length));
    }
    // Rewritten whole or not at all: the bytes go to a new file beside the
    // target, which then takes the target's name in one rename. Links are
    // followed to the file they name, dangling ones included, as writing in
    // place would write to (or create) it.
    if (!path.empty() && path.back() == '/') return -EISDIR;  // as open() says
    std::string target;
    if (int64_t resolved = follow_links(path, target); resolved < 0) return resolved;
    struct stat st;
    bool existed = ::stat(target.c_str(), &st) == 0;
    if (existed && S_ISDIR(st.st_mode)) return -EISDIR;
    if (existed && !S_ISREG(st.st_mode)) {
        // A device or a FIFO is written to, never replaced by a file.
        int file = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (file < 0) return minus_errno();
        return finish(file, write_all(file, bytes, length));
    }
    auto [directory, base] = split_path(target);
    std::string temporary;
    int file = -1;
    for (int attempt = 0; attempt < 100 && file < 0; ++attempt) {
        temporary = temporary_name(directory, base);
        // An existing file's permission bits are given after the open: the
        // temporary is private until it is complete.
        file = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                      existed ? 0600 : mode);
        if (file < 0 && errno != EEXIST) return minus_errno();
    }
    if (file < 0) return -EEXIST;
    int64_t result = write_all(file, bytes, length);
    if (result >= 0 && existed) {
        // The owner stays where this process may keep it (root, or no
        // change); first, because a change of owner clears set-id bits.
        if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) {
            (void)::fchown(file, st.st_uid, st.st_gid);
        }
        if (::fchmod(file, st.st_mode & 07777) != 0) result = minus_errno();
    }
    result = finish(file, result);
    if (result >= 0 && ::rename(temporary.c_str(), target.c_str()) != 0) result = minus_errno();
    if (result < 0) {
        ::unlink(temporary.c_str());
        return result;
    }
    if (durable) {
        // The rename itself is durable once the directory is.
        int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) return minus_errno();
        int64_t synced = zero_or_errno(::fsync(dir));
        ::close(dir);
        if (synced < 0) return synced;
    }
    return result;
}

namespace {

// A call's future is done: when it was cancelled, its record is told, so
// that a call that can stop part-way does (a done-callback; interpreter
// held, on the loop).
PyObject *call_future_done(PyObject *, PyObject *future) {
    int cancelled = future_was_cancelled(future);
    if (cancelled < 0) return nullptr;
    if (cancelled == 1) (void)LoopRecord::abandon_on_running_loop(future);
    Py_RETURN_NONE;
}

void watch_for_giving_up(PyObject *future) {
    static PyMethodDef definition = {"_quillmoss_call_done", &call_future_done, METH_O, nullptr};
    static PyObject *watcher = PyCFunction_New(&definition, nullptr);  // kept for good
    if (watcher == nullptr) {
        PyErr_Clear();
        return;
    }
    PyObject *added = PyObject_CallMethod(future, "add_done_callback", "O", watcher);
    if (added == nullptr) PyErr_Clear();
    Py_XDECREF(added);
}

}  // namespace

nb::object start_path_call(std::unique_ptr<PathCall> call, bool ring_allowed) {
    return exit_safe([&] {
        nb::object loop = nb::steal(PyObject_CallNoArgs(py_globals().get_running_loop));
        if (!loop.is_valid()) throw nb::python_error();
        std::shared_ptr<LoopRecord> record = LoopRecord::for_loop(loop.ptr());
        nb::object future = nb::steal(record->new_future());
        if (!future.is_valid()) throw nb::python_error();
        std::shared_ptr<UringInstance> ring;
        int opcode = call->ring_opcode();
        if (ring_allowed && opcode >= 0) {
            ring = UringInstance::of_loop(*record);
            if (ring && !ring->supports(static_cast<uint8_t>(opcode))) ring.reset();
        }
        int64_t size = 0;
        bool whole_file = call->kind == PathCallKind::ReadFile;
        // Only while the loop's in-place window is open: a task reading file
        // after file goes on in place until it closes, and the calls after
        // that (the other tasks' in the same turn of the loop) leave their
        // system calls to a worker instead of lengthening the turn, since
        // their results wait for the next turn either way.
        bool done_in_place =
            whole_file && record->may_resolve_in_place() && call->read_whole_file_in_place(size);
        OpContext *ctx = new_operation(nullptr, record, future.ptr());
        ctx->result_kind = ResultKind::Object;
        ctx->call = std::move(call);
        if (done_in_place) {
            // Settled at once while the loop's in-place window is open, else
            // queued so that the awaiting task yields first.
            ctx->state.begin();
            ctx->state.finish();
            record->deliver_in_place(ctx, size, false);
            return future;
        }
        record->track(ctx);
        if (ring) {
            PendingRequest request{ctx, 0, -1, 0, 0, 0};
            request.prepare = &PathCall::prepare_request;
            // Nobody cancels a call before it starts, so a ring request
            // goes from queued straight to completed.
            if (ring->submit(request)) return future;
            // The ring was shut down since (another thread's cleanup): the
            // pool does the same call.
        }
        if (whole_file) watch_for_giving_up(future.ptr());
        submit_to_pool(ctx);
        return future;
    });
}

}  // namespace quillmoss
