/*
 * Turns the Python arguments of one path or whole-file call into a PathCall record and starts it,
 * returning the future that start_path_call gives back. Paths become byte strings checked for NUL,
 * file names become owned references and the data argument becomes a pinned buffer view. The
 * finished record is moved to start_path_call together with whether io_uring is available.
 */
#include "binding/path_calls.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "binding/backend_select.h"
#include "core/python_globals.h"
#include "paths/path_call.h"

namespace nb = nanobind;

namespace quillmoss {
namespace {

// A path as the kernel takes it: the bytes of `value` (bytes, or None for
// none), refused when they hold a NUL, as the os module refuses them.
std::string kernel_path(nb::handle value) {
    // None gives an empty string, but whether the call works on a descriptor is decided from None
    // itself, not from this string.
    if (value.is_none()) return {};
    char *data = nullptr;
    Py_ssize_t length = 0;
    // Anything but bytes fails here with the Python error already set, which python_error carries
    // out.
    if (PyBytes_AsStringAndSize(value.ptr(), &data, &length) != 0) throw nb::python_error();
    // The search covers the whole length, so a NUL anywhere is refused, not only a trailing one.
    if (std::memchr(data, 0, static_cast<size_t>(length)) != nullptr) {
        throw nb::value_error("embedded null byte");
    }
    return {data, static_cast<size_t>(length)};
}

// The record owns the new reference; None is stored as null.
PyObject *new_reference_or_null(nb::handle value) {
    return value.is_none() ? nullptr : Py_NewRef(value.ptr());
}

nb::object path_call(int kind, nb::handle path, nb::handle path2, int fd, int fd2, int flags,
                     uint32_t mode, int64_t number, int64_t number2, nb::handle filename,
                     nb::handle filename2, nb::handle data, bool names_as_str) {
    // Checked before the cast so no out-of-range value becomes a PathCallKind.
    if (kind < 0 || kind >= kPathCallKinds) throw nb::value_error("unknown path call");
    auto call = std::make_unique<PathCall>();
    call->kind = static_cast<PathCallKind>(kind);
    // A missing path means the call acts on `fd`. Close and Fsync keep this false even then.
    call->by_descriptor =
        path.is_none() && call->kind != PathCallKind::Close && call->kind != PathCallKind::Fsync;
    call->path = kernel_path(path);
    call->path2 = kernel_path(path2);
    call->fd = fd;
    call->fd2 = fd2;
    call->flags = flags;
    call->mode = mode;
    call->number = number;
    call->number2 = number2;
    call->filename = new_reference_or_null(filename);
    call->filename2 = new_reference_or_null(filename2);
    call->names_as_str = names_as_str;
    // A failed GetBuffer leaves `has_data` false and raises the error already set.
    if (!data.is_none()) {
        if (PyObject_GetBuffer(data.ptr(), &call->data, PyBUF_SIMPLE) != 0) {
            throw nb::python_error();
        }
        call->has_data = true;
    }
    // The record's ownership, with its references and view, passes to start_path_call.
    return start_path_call(std::move(call), io_uring_available());
}

}  // namespace

void bind_path_calls(nb::module_ &m) {
    m.def("path_call", &path_call, nb::arg("kind"), nb::arg("path").none(), nb::arg("path2").none(),
          nb::arg("fd"), nb::arg("fd2"), nb::arg("flags"), nb::arg("mode"), nb::arg("number"),
          nb::arg("number2"), nb::arg("filename").none(), nb::arg("filename2").none(),
          nb::arg("data").none(), nb::arg("names_as_str"),
          "One call on paths or a whole file, off the loop (quillmoss._fs gives the "
          "arguments). A future of its result.");
}

}  // namespace quillmoss
