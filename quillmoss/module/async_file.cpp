/*
 * PyAsyncFile exposes an AsyncFileCore to Python through nanobind. Each method forwards to
 * backend() and passes the raw PyObject it returns through take_result, which either takes
 * ownership of it or raises the pending Python error. Writes first borrow a simple buffer view of
 * the data, held only for that call. bind_async_file registers two constructors: one takes a path
 * and mode, the other a descriptor, mode and ownership flag.
 */
#include "quillmoss/module/async_file.h"

#include <nanobind/stl/string.h>

#include <limits>

namespace nb = nanobind;

namespace quillmoss {
namespace {

// A backend result: a new reference, or null with the Python error set.
nb::object take_result(PyObject *result) {
    // Null means the backend has already set a Python error; python_error captures it so nanobind
    // raises it in the caller.
    if (result == nullptr) throw nb::python_error();
    // steal takes over the backend's new reference without adding one, so the result is owned
    // exactly once.
    return nb::steal(result);
}

// A simple view of `data`, released when it goes out of scope.
class BufferView {
public:
    explicit BufferView(nb::handle data) {
        // PyBUF_SIMPLE requests plain contiguous bytes; objects that cannot export them raise
        // here, before the backend is called.
        if (PyObject_GetBuffer(data.ptr(), &view_, PyBUF_SIMPLE) != 0) throw nb::python_error();
    }
    ~BufferView() { PyBuffer_Release(&view_); }
    // A copy would release the same Py_buffer twice.
    BufferView(const BufferView &) = delete;
    BufferView &operator=(const BufferView &) = delete;
    Py_buffer *get() { return &view_; }

private:
    Py_buffer view_;
};

}  // namespace

PyAsyncFile::PyAsyncFile(const std::string &path, const std::string &mode)
    : core_(std::make_unique<AsyncFileCore>(path, mode)) {}

PyAsyncFile::PyAsyncFile(int fd, const std::string &mode, bool owns_fd)
    : core_(std::make_unique<AsyncFileCore>(fd, mode, owns_fd)) {}

nb::object PyAsyncFile::read(int64_t size) { return take_result(backend().read(size)); }

nb::object PyAsyncFile::read_at(int64_t offset, int64_t size) {
    return take_result(backend().read_at(offset, size));
}

nb::object PyAsyncFile::write(nb::handle data) {
    BufferView view(data);
    // The -1 offset marks a plain write; write_at passes only offsets of zero or more.
    return take_result(backend().write(view.get(), -1));
}

nb::object PyAsyncFile::write_at(int64_t offset, nb::handle data) {
    if (offset < 0) throw nb::value_error("offset must be non-negative");
    BufferView view(data);
    // Written as a subtraction so the check itself cannot overflow. For example, offset =
    // INT64_MAX - 10 with a 20-byte buffer fails because the offset exceeds INT64_MAX - 20.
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
    return take_result(backend().readinto(buffer.ptr()));
}

int PyAsyncFile::fileno() { return backend().fileno(); }
void PyAsyncFile::close_impl() { backend().close_impl(); }

void bind_async_file(nb::module_ &module) {
    nb::class_<PyAsyncFile>(module, "AsyncFile")
        .def(
            "__init__",
            [](PyAsyncFile *self, const std::string &path, const std::string &mode) {
                // nanobind hands __init__ uninitialised storage, so the object is built there with
                // placement new.
                new (self) PyAsyncFile(path, mode);
            },
            nb::arg("path"), nb::arg("mode") = "rb")
        .def(
            "__init__",
            [](PyAsyncFile *self, int fd, const std::string &mode, bool owns_fd) {
                new (self) PyAsyncFile(fd, mode, owns_fd);
            },
            nb::arg("fd"), nb::arg("mode") = "rb", nb::arg("owns_fd") = false)
        .def("read", &PyAsyncFile::read, nb::arg("size") = -1)
        .def("read_at", &PyAsyncFile::read_at, nb::arg("offset"), nb::arg("size") = -1)
        .def("write", &PyAsyncFile::write)
        .def("write_at", &PyAsyncFile::write_at, nb::arg("offset"), nb::arg("data"))
        .def("seek", &PyAsyncFile::seek, nb::arg("offset"), nb::arg("whence") = 0)
        .def("flush", &PyAsyncFile::flush)
        .def("close", &PyAsyncFile::close)
        .def("tell", &PyAsyncFile::tell)
        .def("truncate", &PyAsyncFile::truncate, nb::arg("size"))
        .def("readinto", &PyAsyncFile::readinto, nb::arg("buf"))
        .def("fileno", &PyAsyncFile::fileno)
        .def("_close_impl", &PyAsyncFile::close_impl);
}

}  // namespace quillmoss
