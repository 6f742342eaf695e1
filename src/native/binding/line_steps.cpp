#include "binding/line_steps.h"

#include <Python.h>
#include <nanobind/stl/string.h>

#include <string>

namespace nb = nanobind;

namespace quillmoss {
namespace {

// An awaitable whose value is ready: `await` takes the value without
// suspending (am_send), as it does from a finished future, and awaiting it
// again gives the value again. Under a tracer the interpreter steps it with
// `__next__` instead, which ends at once with StopIteration(value). It also
// has a coroutine's send, throw and close, so that what takes only
// coroutines (create_task, asyncio.iscoroutine) takes the step whether or
// not its line was ready: its line is already taken from the file.
struct ReadyValue {
    PyObject_HEAD PyObject *value;  // strong
};

PyTypeObject *ready_type = nullptr;  // made at import, kept for good

PyObject *ready_await(PyObject *self) { return Py_NewRef(self); }

PySendResult ready_send(PyObject *self, PyObject * /*sent*/, PyObject **result) {
    *result = Py_NewRef(reinterpret_cast<ReadyValue *>(self)->value);
    return PYGEN_RETURN;
}

PyObject *ready_next(PyObject *self) {
    PyObject *stop =
        PyObject_CallOneArg(PyExc_StopIteration, reinterpret_cast<ReadyValue *>(self)->value);
    if (stop != nullptr) {
        PyErr_SetObject(PyExc_StopIteration, stop);
        Py_DECREF(stop);
    }
    return nullptr;
}

PyObject *ready_send_method(PyObject *self, PyObject * /*sent*/) { return ready_next(self); }

// throw(value) or throw(type[, value[, traceback]]): raised as given, as a
// coroutine that ended raises what is thrown into it.
PyObject *ready_throw(PyObject * /*self*/, PyObject *const *args, Py_ssize_t count) {
    if (count < 1 || count > 3) {
        PyErr_SetString(PyExc_TypeError, "throw expected 1 to 3 arguments");
        return nullptr;
    }
    PyObject *kind = args[0];
    PyObject *value = count > 1 ? args[1] : Py_None;
    if (PyExceptionInstance_Check(kind)) {
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(kind)), kind);
    } else if (PyExceptionClass_Check(kind)) {
        PyErr_SetObject(kind, value);
    } else {
        PyErr_SetString(PyExc_TypeError,
                        "exceptions must be classes or instances deriving from BaseException");
    }
    return nullptr;
}

PyObject *ready_close(PyObject * /*self*/, PyObject * /*unused*/) { Py_RETURN_NONE; }

PyMethodDef ready_methods[] = {
    {"send", ready_send_method, METH_O, "Ends at once: StopIteration with the value."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(ready_throw)),
     METH_FASTCALL, "Raises what is thrown in."},
    {"close", ready_close, METH_NOARGS, "Nothing to close."},
    {nullptr, nullptr, 0, nullptr},
};

void ready_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    Py_XDECREF(reinterpret_cast<ReadyValue *>(self)->value);
    type->tp_free(self);
    Py_DECREF(type);
}

PyType_Slot ready_slots[] = {
    {Py_am_await, reinterpret_cast<void *>(ready_await)},
    {Py_am_send, reinterpret_cast<void *>(ready_send)},
    {Py_tp_iter, reinterpret_cast<void *>(ready_await)},
    {Py_tp_iternext, reinterpret_cast<void *>(ready_next)},
    {Py_tp_dealloc, reinterpret_cast<void *>(ready_dealloc)},
    {Py_tp_methods, ready_methods},
    {Py_tp_doc, const_cast<char *>("A value ready at once: awaiting it never suspends.")},
    {0, nullptr},
};

PyType_Spec ready_shape = {
    "quillmoss._quillmoss.ReadyValue",
    sizeof(ReadyValue),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    ready_slots,
};

// Steals `value`.
PyObject *ready(PyObject *value) {
    auto *made = PyObject_New(ReadyValue, ready_type);
    if (made == nullptr) {
        Py_DECREF(value);
        return nullptr;
    }
    made->value = value;
    return reinterpret_cast<PyObject *>(made);
}

struct Names {
    PyObject *lines, *line_at, *ready_lines, *closing, *lock, *waiters, *slow;
};
Names names{};  // interned at import, kept for good

// Nothing else has a claim on the file: close() was not called and no
// operation waits for its lock (one issued before this step goes first).
bool unclaimed(PyObject *dict) {
    if (PyDict_GetItemWithError(dict, names.closing) != Py_False) return false;
    PyObject *lock = Py_XNewRef(PyDict_GetItemWithError(dict, names.lock));
    if (lock == nullptr) return false;
    PyObject *waiters = PyObject_GetAttr(lock, names.waiters);
    Py_DECREF(lock);
    if (waiters == nullptr) {
        PyErr_Clear();
        return false;
    }
    bool none = waiters == Py_None || PyObject_Length(waiters) == 0;
    Py_DECREF(waiters);
    PyErr_Clear();  // a length that failed counts as waiters: the slow step decides
    return none;
}

// The binary files' ready lines: `_lines[_line_at:]`.
// unclaimed() comes first in both: it may run Python code (a lock's
// attribute), which may change the lines the references below borrow.
PyObject *take_indexed_line(PyObject *dict) {
    if (!unclaimed(dict)) return nullptr;
    PyObject *lines = PyDict_GetItemWithError(dict, names.lines);
    PyObject *at_object = PyDict_GetItemWithError(dict, names.line_at);
    if (lines == nullptr || at_object == nullptr || !PyList_CheckExact(lines) ||
        !PyLong_CheckExact(at_object)) {
        PyErr_Clear();
        return nullptr;
    }
    Py_ssize_t at = PyLong_AsSsize_t(at_object);
    if (at < 0 || at >= PyList_GET_SIZE(lines)) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject *line = Py_NewRef(PyList_GET_ITEM(lines, at));
    PyObject *next = PyLong_FromSsize_t(at + 1);
    if (next == nullptr || PyDict_SetItem(dict, names.line_at, next) != 0) {
        Py_XDECREF(next);
        Py_DECREF(line);
        PyErr_Clear();
        return nullptr;
    }
    Py_DECREF(next);
    return line;
}

// The text files' ready lines: `_ready_lines`, the next one last.
PyObject *take_popped_line(PyObject *dict) {
    if (!unclaimed(dict)) return nullptr;
    PyObject *lines = PyDict_GetItemWithError(dict, names.ready_lines);
    if (lines == nullptr || !PyList_CheckExact(lines) || PyList_GET_SIZE(lines) == 0) {
        PyErr_Clear();
        return nullptr;
    }
    Py_ssize_t last = PyList_GET_SIZE(lines) - 1;
    PyObject *line = Py_NewRef(PyList_GET_ITEM(lines, last));
    if (PyList_SetSlice(lines, last, last + 1, nullptr) != 0) {
        Py_DECREF(line);
        PyErr_Clear();
        return nullptr;
    }
    return line;
}

template <PyObject *(*Take)(PyObject *)>
PyObject *line_step(PyObject *self, PyObject * /*unused*/) {
    PyObject *dict = PyObject_GenericGetDict(self, nullptr);
    if (dict == nullptr) return nullptr;
    PyObject *line = Take(dict);
    Py_DECREF(dict);
    if (line != nullptr) return ready(line);
    return PyObject_CallMethodNoArgs(self, names.slow);
}

constexpr const char *kStepDoc =
    "The next line: at once when one is ready, else from _next_line_slow().";

PyMethodDef indexed_step_def = {"__anext__", line_step<take_indexed_line>, METH_NOARGS, kStepDoc};
PyMethodDef popped_step_def = {"__anext__", line_step<take_popped_line>, METH_NOARGS, kStepDoc};

PyObject *intern(const char *name) {
    PyObject *made = PyUnicode_InternFromString(name);
    if (made == nullptr) throw nb::python_error();
    return made;
}

}  // namespace

void bind_line_steps(nb::module_ &m) {
    names = {intern("_lines"), intern("_line_at"), intern("_ready_lines"),   intern("_closing"),
             intern("_lock"),  intern("_waiters"), intern("_next_line_slow")};
    ready_type = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&ready_shape));
    if (ready_type == nullptr) throw nb::python_error();
    m.attr("ReadyValue") = nb::borrow(reinterpret_cast<PyObject *>(ready_type));
    m.def(
        "line_step",
        [](const nb::type_object &cls, const std::string &kind) {
            PyMethodDef *def = nullptr;
            if (kind == "indexed") def = &indexed_step_def;
            if (kind == "popped") def = &popped_step_def;
            if (def == nullptr) throw nb::value_error("kind must be 'indexed' or 'popped'");
            PyObject *method = PyDescr_NewMethod(reinterpret_cast<PyTypeObject *>(cls.ptr()), def);
            if (method == nullptr) throw nb::python_error();
            return nb::steal(method);
        },
        nb::arg("cls"), nb::arg("kind"),
        "A native __anext__ for `cls`, whose instances keep their split lines in _lines and "
        "_line_at ('indexed') or in _ready_lines, the next one last ('popped'); when none is "
        "ready it returns cls._next_line_slow(self).");
}

}  // namespace quillmoss
