#include "quillmoss/module/open_async.h"

#include <memory>
#include <utility>

#include "quillmoss/bridge/loop_batcher.h"
#include "quillmoss/bridge/python_globals.h"
#include "quillmoss/config/config.h"
#include "quillmoss/module/async_file.h"
#include "quillmoss/pool/thread_pool.h"

namespace nb = nanobind;

namespace quillmoss {
namespace {

// Travels from the calling thread to a worker; the worker releases every
// reference exactly once, holding the interpreter. A request destroyed unrun
// (the pool torn down at process exit) leaves its references alone: the
// interpreter may be gone by then.
struct OpenRequest {
    std::shared_ptr<LoopBatcher> batcher;
    PyObject *future;
    PyObject *set_result;
    PyObject *loop;
    PyObject *create_future;
    std::string path;
    std::string mode;

    void operator()();
};

// The exception the open raised, as a normalised instance (new reference).
PyObject *fetch_exception_object() {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) return PyObject_CallNoArgs(py_globals().os_error);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
    Py_XDECREF(traceback);
    if (value == nullptr) value = PyObject_CallNoArgs(type);
    Py_DECREF(type);
    return value;
}

std::pair<PyObject *, PyObject *> open_file(OpenRequest &request) {
    try {
        auto file = std::make_unique<PyAsyncFile>(request.path, request.mode);
        nb::object wrapped = nb::cast(file.get(), nb::rv_policy::take_ownership);
        file.release();
        Py_INCREF(request.set_result);
        return {request.set_result, wrapped.release().ptr()};
    } catch (nb::python_error &error) {
        error.restore();
    } catch (const nb::builtin_exception &error) {
        PyErr_SetString(py_globals().value_error, error.what());
    } catch (const std::exception &error) {
        PyErr_SetString(py_globals().os_error, error.what());
    }
    PyObject *exception = fetch_exception_object();
    PyObject *set_exception = PyObject_GetAttr(request.future, py_globals().name_set_exception);
    if (set_exception == nullptr) PyErr_Clear();
    return {set_exception, exception};
}

void OpenRequest::operator()() {
    PyGILState_STATE state = PyGILState_Ensure();
    auto [method, value] = open_file(*this);
    // The request lets go of the loop before the result can be seen: once the
    // future is done, nothing of the request still holds the loop. The bound
    // method keeps the future alive until the flush has run.
    Py_DECREF(create_future);
    Py_DECREF(future);
    Py_DECREF(set_result);
    Py_DECREF(loop);
    batcher->complete_operation(method, value);
    batcher.reset();
    PyGILState_Release(state);
}

}  // namespace

nb::object open_async(const std::string &path, const std::string &mode) {
    nb::object loop = nb::steal(PyObject_CallNoArgs(py_globals().get_running_loop));
    if (!loop.is_valid()) throw nb::python_error();
    nb::object create_future = nb::steal(PyObject_GetAttr(loop.ptr(), py_globals().name_create_future));
    if (!create_future.is_valid()) throw nb::python_error();
    nb::object future = nb::steal(PyObject_CallNoArgs(create_future.ptr()));
    if (!future.is_valid()) throw nb::python_error();
    std::shared_ptr<LoopBatcher> batcher = LoopBatcher::for_loop(loop.ptr());
    nb::object set_result = nb::steal(PyObject_GetAttr(future.ptr(), py_globals().name_set_result));
    if (!set_result.is_valid()) throw nb::python_error();

    batcher->inflight.fetch_add(1, std::memory_order_acq_rel);
    GlobalThreadPool &pool = GlobalThreadPool::instance();
    {
        uint32_t workers = effective_worker_count();
        nb::gil_scoped_release released;
        pool.ensure_started(workers);
    }
    pool.submit(OpenRequest{std::move(batcher), nb::object(future).release().ptr(),
                            set_result.release().ptr(), loop.release().ptr(),
                            create_future.release().ptr(), path, mode});
    return future;
}

}  // namespace quillmoss
