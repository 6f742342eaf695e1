// Python objects looked up once at import, and the rule from error number to
// exception class.
//
// Owns: strong references to a few builtin exception classes, asyncio's
// `get_running_loop` and `InvalidStateError`, and interned method names. They
// are filled once during module initialisation, before any native thread
// exists, and only read afterwards (from any thread holding the interpreter),
// so they need no lock. They are never released: the interpreter outlives
// every use.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <mutex>

namespace quillmoss {

struct PythonGlobals {
    PyObject *os_error = nullptr;
    PyObject *file_not_found_error = nullptr;
    PyObject *file_exists_error = nullptr;
    PyObject *permission_error = nullptr;
    PyObject *value_error = nullptr;
    PyObject *stat_result = nullptr;     // os.stat_result
    PyObject *statvfs_result = nullptr;  // os.statvfs_result
    PyObject *get_running_loop = nullptr;
    PyObject *invalid_state_error = nullptr;  // may stay null
    PyObject *name_set_result = nullptr;
    PyObject *name_set_exception = nullptr;
    PyObject *name_create_future = nullptr;
    PyObject *name_call_soon_threadsafe = nullptr;
    PyObject *name_call_soon = nullptr;
};

PythonGlobals &py_globals() noexcept;

// Throws std::runtime_error naming what could not be loaded.
void load_python_globals();

// Borrowed reference to the class an error number maps to.
PyObject *exception_class_for_errno(int error_number) noexcept;

// New reference: class(errno, message[, filename]), or class(message) when
// error_number is 0. Null with a Python error set on failure.
PyObject *build_exception(PyObject *exception_class, int error_number, const char *message,
                          const char *filename = nullptr);

// Makes the mapped exception current and throws nanobind's python_error.
[[noreturn]] void raise_os_error(int error_number, const char *message, const char *filename);

// New reference to a future of `loop` (the running loop when null) that
// already holds class(message) or class(errno, message). Null with an error set.
PyObject *failed_future(PyObject *loop, PyObject *exception_class, const char *message,
                        int error_number);

// Resolve or fail a future now, on the calling thread. A failure of the call
// itself is reported through the interpreter's error report.
void resolve_future_with(PyObject *future, PyObject *value);
void resolve_future_with_bytes(PyObject *future, const void *data, size_t length);
void fail_future_with(PyObject *future, PyObject *exception_class, int error_number,
                      const char *message);

// Calls `method(argument)` for a result hand-off: a stale future's
// InvalidStateError is dropped silently, any other error is printed.
void call_result_method(PyObject *method, PyObject *argument);

// The running loop (new reference), or null with the Python error cleared.
PyObject *running_loop_or_null();
// 1 when `future` was cancelled, 0 when not, -1 with an error set.
int future_was_cancelled(PyObject *future);

// loop.is_closed(); false (error cleared) when it cannot be asked.
bool loop_is_closed(PyObject *loop);

// Locks `mutex` from a thread that holds the interpreter. When the lock is
// busy the interpreter is released while waiting, because its holder may
// itself need the interpreter before it can let go.
std::unique_lock<std::mutex> lock_with_interpreter_released(std::mutex &mutex);

}  // namespace quillmoss
