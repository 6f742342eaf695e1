/*
 * Binds AsyncFile to Python. Each method forwards to the backend of the file's core, turns a null
 * result into the pending Python error and returns the result as an owned object. Every entry
 * except fileno runs through exit_safe. BufferView borrows buffers for the length of one call, and
 * write_at checks its offset before handing it on. The three batched methods carry their own
 * docstrings.
 */
#include "binding/async_file.h"

#include <nanobind/stl/string.h>

#include "core/interpreter.h"

#include <limits>

namespace nb = nanobind;

namespace quillmoss {
namespace {

// A backend result: a new reference, or null with the Python error set.
nb::object take_result(PyObject *result) {
    // Throwing python_error lets nanobind raise again the error the backend set.
    if (result == nullptr) throw nb::python_error();
    return nb::steal(result);
}

// Every method is an entry from Python: exit-safe (see interpreter.h).
template <auto Method, typename... Args>
auto entry(PyAsyncFile &self, Args... args) {
    // Arguments are captured by reference; the lambda runs inside exit_safe before entry returns.
    return exit_safe([&] { return (self.*Method)(args...); });
}

// A simple view of `data`, released when it goes out of scope.
class BufferView {
public:
    explicit BufferView(nb::handle data) {
        // PyBUF_SIMPLE asks for one contiguous run of bytes. An object that cannot give one raises
        // here, before the backend is called.
        if (PyObject_GetBuffer(data.ptr(), &view_, PyBUF_SIMPLE) != 0) throw nb::python_error();
    }
    // The view is released on every way out, including when the backend call throws.
    ~BufferView() { PyBuffer_Release(&view_); }
    BufferView(const BufferView &) = delete;
    // Copying is disabled, so one view is never released twice.
    BufferView &operator=(const BufferView &) = delete;
    Py_buffer *get() { return &view_; }

private:
    Py_buffer view_;
};

// These texts state the batched methods' contract, while the code here only forwards the requests,
// so they must match what the backend does.
constexpr const char *kReadManyDoc =
    "Read many ranges at once: `requests` is a sequence of (offset, size) pairs.\n\n"
    "Returns one future, resolved once every read has ended, to a list with one\n"
    "entry per pair, in order: the bytes read (shorter at the end of the file), or,\n"
    "for a read that failed, its exception (an OSError) in its place: one failed\n"
    "read never hides the others' bytes. A size of -1 reads to the end of the file.\n"
    "A malformed pair or a negative offset raises at once and starts nothing.\n"
    "Cancelling the future gives up the outcomes; reads already started end by\n"
    "themselves.";

constexpr const char *kReadintoManyDoc =
    "Read into many buffers at once: `requests` is a sequence of (offset, buffer)\n"
    "pairs, each buffer writable.\n\n"
    "Returns one future, resolved once every read has ended, to a list with one\n"
    "entry per pair, in order: the number of bytes read into that buffer, or, for\n"
    "a read that failed, its exception (an OSError) in its place. The buffers stay\n"
    "held (they cannot be resized) until their reads end. A malformed pair, a\n"
    "negative offset or a read-only buffer raises at once and starts nothing.";

constexpr const char *kWriteManyDoc =
    "Write many ranges at once: `requests` is a sequence of (offset, data) pairs.\n\n"
    "Returns one future, resolved once every write has ended, to a list with one\n"
    "entry per pair, in order: the number of bytes written (all of `data` unless\n"
    "that write failed), or, for a write that failed, its exception (an OSError)\n"
    "in its place: the other writes still land. The data is held until its write\n"
    "ends. A malformed pair, a negative offset or a file opened for appending\n"
    "raises at once and starts nothing. Ranges that overlap land in no set\n"
    "order, as write_at calls in flight together do. Cancelling the future gives\n"
    "up the outcomes; writes already started still land.";

}  // namespace

// All three constructors build an AsyncFileCore; if it throws, no PyAsyncFile is built.
PyAsyncFile::PyAsyncFile(const std::string &path, const std::string &mode)
    : core_(std::make_unique<AsyncFileCore>(path, mode)) {}

PyAsyncFile::PyAsyncFile(int fd, const std::string &mode, bool owns_fd)
    : core_(std::make_unique<AsyncFileCore>(fd, mode, owns_fd)) {}

PyAsyncFile::PyAsyncFile(DescriptorShare opened, const std::string &mode)
    : core_(std::make_unique<AsyncFileCore>(std::move(opened), mode)) {}

// size is passed through unchecked; its range is left to the backend.
nb::object PyAsyncFile::read(int64_t size) { return take_result(backend().read(size)); }

nb::object PyAsyncFile::read_at(int64_t offset, int64_t size) {
    return take_result(backend().read_at(offset, size));
}

nb::object PyAsyncFile::write(nb::handle data) {
    BufferView view(data);
    // -1 here takes the place of write_at's non-negative offset.
    return take_result(backend().write(view.get(), -1));
}

nb::object PyAsyncFile::write_at(int64_t offset, nb::handle data) {
    // The offset is checked before the buffer is taken, so a bad offset borrows nothing.
    if (offset < 0) throw nb::value_error("offset must be non-negative");
    BufferView view(data);
    // The check is rearranged so it cannot overflow itself. With offset INT64_MAX - 10 and a
    // 20-byte buffer, INT64_MAX - 20 is smaller than the offset, so OverflowError is raised
    // instead of an end that wraps.
    if (offset > std::numeric_limits<int64_t>::max() - view.get()->len) {
        PyErr_SetString(PyExc_OverflowError, "offset + buffer size exceeds INT64_MAX");
        throw nb::python_error();
    }
    return take_result(backend().write(view.get(), offset));
}

nb::object PyAsyncFile::seek(int64_t offset, int whence) {
    return take_result(backend().seek(offset, whence));
}

nb::object PyAsyncFile::flush() { return take_result(backend().flush()); }
nb::object PyAsyncFile::close() { return take_result(backend().close()); }
nb::object PyAsyncFile::tell() { return take_result(backend().tell()); }

nb::object PyAsyncFile::truncate(int64_t size) { return take_result(backend().truncate(size)); }

nb::object PyAsyncFile::readinto(nb::handle buffer) {
    // buffer may be None, which the binding allows, and reaches the backend as Py_None.
    return take_result(backend().readinto(buffer.ptr()));
}

nb::object PyAsyncFile::read_many(nb::handle requests) {
    return take_result(backend().read_many(requests.ptr()));
}

nb::object PyAsyncFile::readinto_many(nb::handle requests) {
    return take_result(backend().readinto_many(requests.ptr()));
}

nb::object PyAsyncFile::write_many(nb::handle requests) {
    return take_result(backend().write_many(requests.ptr()));
}

int PyAsyncFile::fileno() { return backend().fileno(); }
// Unlike close, this returns nothing to Python and only runs the backend's close_impl.
void PyAsyncFile::close_impl() { backend().close_impl(); }

void bind_async_file(nb::module_ &module) {
    // There are two __init__ overloads: a path, with default mode rb, or a descriptor that is not
    // owned unless owns_fd is true. fileno is bound directly, without entry.
    nb::class_<PyAsyncFile>(module, "AsyncFile")
        .def(
            "__init__",
            [](PyAsyncFile *self, const std::string &path, const std::string &mode) {
                // nanobind hands __init__ storage that is not yet constructed, so the object is
                // built in place into self.
                exit_safe([&] { new (self) PyAsyncFile(path, mode); });
            },
            nb::arg("path"), nb::arg("mode") = "rb")
        .def(
            "__init__",
            [](PyAsyncFile *self, int fd, const std::string &mode, bool owns_fd) {
                exit_safe([&] { new (self) PyAsyncFile(fd, mode, owns_fd); });
            },
            nb::arg("fd"), nb::arg("mode") = "rb", nb::arg("owns_fd") = false)
        .def("read", &entry<&PyAsyncFile::read, int64_t>, nb::arg("size") = -1)
        .def("read_at", &entry<&PyAsyncFile::read_at, int64_t, int64_t>, nb::arg("offset"),
             nb::arg("size") = -1)
        .def("write", &entry<&PyAsyncFile::write, nb::handle>)
        .def("write_at", &entry<&PyAsyncFile::write_at, int64_t, nb::handle>, nb::arg("offset"),
             nb::arg("data"))
        .def("seek", &entry<&PyAsyncFile::seek, int64_t, int>, nb::arg("offset"),
             nb::arg("whence") = 0)
        .def("flush", &entry<&PyAsyncFile::flush>)
        .def("close", &entry<&PyAsyncFile::close>)
        .def("tell", &entry<&PyAsyncFile::tell>)
        .def("truncate", &entry<&PyAsyncFile::truncate, int64_t>, nb::arg("size"))
        .def("readinto", &entry<&PyAsyncFile::readinto, nb::handle>, nb::arg("buf").none())
        .def("read_many", &entry<&PyAsyncFile::read_many, nb::handle>, nb::arg("requests"),
             kReadManyDoc)
        .def("readinto_many", &entry<&PyAsyncFile::readinto_many, nb::handle>, nb::arg("requests"),
             kReadintoManyDoc)
        .def("write_many", &entry<&PyAsyncFile::write_many, nb::handle>, nb::arg("requests"),
             kWriteManyDoc)
        .def("fileno", &PyAsyncFile::fileno)
        .def("_close_impl", &entry<&PyAsyncFile::close_impl>);
}

}  // namespace quillmoss
