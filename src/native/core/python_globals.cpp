/*
 * Fills a single process-wide table of Python objects (builtin exception classes, os result types,
 * asyncio's get_running_loop and InvalidStateError, interned method names), then uses it to turn
 * error numbers into exceptions and to create, resolve and fail asyncio futures.
 * load_python_globals must run first: before it every entry is null, and build_exception then
 * reports a SystemError instead of calling a class. Future hand-offs never propagate: a stale
 * future's InvalidStateError is dropped and any other failure is printed. A mutex helper releases
 * the interpreter while it waits for a busy lock.
 */
#include "core/python_globals.h"

#include "core/interpreter.h"

#include <nanobind/nanobind.h>

#include <cerrno>
#include <stdexcept>
#include <string>

namespace nb = nanobind;

namespace quillmoss {
namespace {

// Returns a new reference; the Python error is cleared and turned into a C++ exception, so module
// initialisation sees one failure type for every step.
PyObject *import_attribute(PyObject *module, const char *name) {
    PyObject *value = PyObject_GetAttrString(module, name);
    if (value == nullptr) {
        PyErr_Clear();
        throw std::runtime_error(std::string("missing attribute ") + name);
    }
    return value;
}

PyObject *import_module(const char *name) {
    PyObject *module = PyImport_ImportModule(name);
    if (module == nullptr) {
        PyErr_Clear();
        throw std::runtime_error(std::string("cannot import ") + name);
    }
    return module;
}

PyObject *intern(const char *text) {
    PyObject *name = PyUnicode_InternFromString(text);
    if (name == nullptr) {
        PyErr_Clear();
        throw std::runtime_error(std::string("cannot intern ") + text);
    }
    return name;
}

}  // namespace

// A function-local static, so every pointer reads as null until load_python_globals assigns it.
PythonGlobals &py_globals() noexcept {
    static PythonGlobals globals;
    return globals;
}

void load_python_globals() {
    PythonGlobals &g = py_globals();

    PyObject *builtins = import_module("builtins");
    // The guard drops the module's reference at scope exit, including when a later lookup throws;
    // each attribute keeps its own new reference.
    nb::object guard_builtins = nb::steal(builtins);
    g.os_error = import_attribute(builtins, "OSError");
    g.file_not_found_error = import_attribute(builtins, "FileNotFoundError");
    g.file_exists_error = import_attribute(builtins, "FileExistsError");
    g.permission_error = import_attribute(builtins, "PermissionError");
    g.value_error = import_attribute(builtins, "ValueError");

    nb::object os_module = nb::steal(import_module("os"));
    g.stat_result = import_attribute(os_module.ptr(), "stat_result");
    g.statvfs_result = import_attribute(os_module.ptr(), "statvfs_result");

    nb::object asyncio = nb::steal(import_module("asyncio"));
    g.get_running_loop = import_attribute(asyncio.ptr(), "get_running_loop");
    // Optional: when the module or attribute is missing, invalid_state_error stays null and
    // call_result_method then prints every failed hand-off.
    if (PyObject *exceptions = PyImport_ImportModule("asyncio.exceptions")) {
        g.invalid_state_error = PyObject_GetAttrString(exceptions, "InvalidStateError");
        if (g.invalid_state_error == nullptr) PyErr_Clear();
        Py_DECREF(exceptions);
    } else {
        PyErr_Clear();
    }

    g.name_set_result = intern("set_result");
    g.name_set_exception = intern("set_exception");
    g.name_create_future = intern("create_future");
    g.name_call_soon_threadsafe = intern("call_soon_threadsafe");
    g.name_call_soon = intern("call_soon");
}

// For example EROFS gives PermissionError, ENOTDIR gives FileNotFoundError, and an unlisted number
// such as EIO falls to OSError.
PyObject *exception_class_for_errno(int error_number) noexcept {
    const PythonGlobals &g = py_globals();
    switch (error_number) {
        case EPERM:
        case EACCES:
        case EROFS: return g.permission_error;
        case ENOENT:
        case ENOTDIR: return g.file_not_found_error;
        case EEXIST: return g.file_exists_error;
        case EINVAL: return g.value_error;
        default: return g.os_error;
    }
}

PyObject *build_exception(PyObject *exception_class, int error_number, const char *message,
                          const char *filename) {
    if (exception_class == nullptr) {
        PyErr_SetString(PyExc_SystemError, "quillmoss: Python globals were not loaded");
        return nullptr;
    }
    // Error number 0 means message only, e.g. ValueError("bad mode"); otherwise the class gets
    // (errno, message) and, with a filename, a third argument decoded as the file system encoding.
    if (error_number == 0) return PyObject_CallFunction(exception_class, "(s)", message);
    if (filename != nullptr) {
        return PyObject_CallFunction(exception_class, "(isN)", error_number, message,
                                     PyUnicode_DecodeFSDefault(filename));
    }
    return PyObject_CallFunction(exception_class, "(is)", error_number, message);
}

void raise_os_error(int error_number, const char *message, const char *filename) {
    PyObject *exception_class = exception_class_for_errno(error_number);
    PyObject *exception = build_exception(exception_class, error_number, message, filename);
    if (exception != nullptr) {
        // Raised with the instance's own type, so a subclass chosen by the constructor stays
        // visible; the local reference is then dropped. When building failed, its error is already
        // current, so the throw is still correct.
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exception)), exception);
        Py_DECREF(exception);
    }
    throw nb::python_error();
}

PyObject *running_loop_or_null() {
    // asyncio raises when no loop runs in this thread; that error is cleared and null returned.
    PyObject *loop = PyObject_CallNoArgs(py_globals().get_running_loop);
    if (loop == nullptr) PyErr_Clear();
    return loop;
}

bool loop_is_closed(PyObject *loop) {
    PyObject *answer = PyObject_CallMethod(loop, "is_closed", nullptr);
    if (answer == nullptr) {
        PyErr_Clear();
        return false;
    }
    // PyObject_IsTrue gives -1 on error, which counts as not closed.
    bool closed = PyObject_IsTrue(answer) == 1;
    Py_DECREF(answer);
    PyErr_Clear();
    return closed;
}

void call_result_method(PyObject *method, PyObject *argument) {
    PyObject *outcome = PyObject_CallOneArg(method, argument);
    if (outcome != nullptr) {
        Py_DECREF(outcome);
        return;
    }
    // Setting a result on a future that is already done (for example cancelled by its awaiter)
    // raises InvalidStateError; that case is expected and silent.
    PyObject *stale = py_globals().invalid_state_error;
    if (stale != nullptr && PyErr_ExceptionMatches(stale)) {
        PyErr_Clear();
    } else {
        PyErr_Print();
    }
}

namespace {

void call_future_method(PyObject *future, PyObject *name, PyObject *argument) {
    PyObject *method = PyObject_GetAttr(future, name);
    if (method == nullptr) {
        PyErr_Print();
        return;
    }
    call_result_method(method, argument);
    Py_DECREF(method);
}

}  // namespace

// The loop argument is borrowed; with null the running loop is looked up and owned only for this
// call.
PyObject *failed_future(PyObject *loop, PyObject *exception_class, const char *message,
                        int error_number) {
    nb::object owned_loop;
    if (loop == nullptr) {
        PyObject *running = PyObject_CallNoArgs(py_globals().get_running_loop);
        if (running == nullptr) {
            // The caller's words replace asyncio's "no running event loop".
            PyErr_Clear();
            // Message-only exception of the caller's class, set as the current error so the caller
            // can return null to Python.
            PyObject *exception = build_exception(exception_class, 0, message);
            if (exception != nullptr) {
                PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exception)), exception);
                Py_DECREF(exception);
            }
            return nullptr;
        }
        owned_loop = nb::steal(running);
    } else {
        owned_loop = nb::borrow(loop);
    }
    // The future is a new reference returned to the caller; owned_loop releases the loop reference
    // when it goes out of scope.
    PyObject *future = PyObject_CallMethodNoArgs(owned_loop.ptr(), py_globals().name_create_future);
    if (future == nullptr) return nullptr;
    // The future is returned even if failing it did not succeed, because fail_future_with prints
    // its own errors.
    fail_future_with(future, exception_class, error_number, message);
    return future;
}

int future_was_cancelled(PyObject *future) {
    PyObject *cancelled = PyObject_CallMethod(future, "cancelled", nullptr);
    // The error from the call is left set for the caller, matching the -1 contract.
    if (cancelled == nullptr) return -1;
    int answer = PyObject_IsTrue(cancelled);
    Py_DECREF(cancelled);
    return answer;
}

void resolve_future_with(PyObject *future, PyObject *value) {
    call_future_method(future, py_globals().name_set_result, value);
}

void resolve_future_with_bytes(PyObject *future, const void *data, size_t length) {
    PyObject *bytes =
        PyBytes_FromStringAndSize(static_cast<const char *>(data), static_cast<Py_ssize_t>(length));
    if (bytes == nullptr) {
        PyErr_Print();
        return;
    }
    resolve_future_with(future, bytes);
    Py_DECREF(bytes);
}

void fail_future_with(PyObject *future, PyObject *exception_class, int error_number,
                      const char *message) {
    PyObject *exception = build_exception(exception_class, error_number, message);
    if (exception == nullptr) {
        PyErr_Print();
        return;
    }
    call_future_method(future, py_globals().name_set_exception, exception);
    Py_DECREF(exception);
}

}  // namespace quillmoss

namespace quillmoss {

std::unique_lock<std::mutex> lock_with_interpreter_released(std::mutex &mutex) {
    // The first try_lock succeeds on an idle mutex, so the interpreter is released only when there
    // is contention.
    std::unique_lock lock(mutex, std::defer_lock);
    while (!lock.try_lock()) {
        // Wait for the holder without the interpreter, then try again with
        // it: the interpreter is never taken back while the lock is held, so
        // a thread parked at exit (see interpreter.h) never parks holding it.
        ReleasedInterpreter released;
        std::lock_guard waited(mutex);
    }
    return lock;
}

}  // namespace quillmoss
