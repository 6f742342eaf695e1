// Module entry: the docstring, the cached Python objects and the function
// table, registered in a fixed order.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstdio>
#include <exception>

#include "binding/async_file.h"
#include "binding/backend_select.h"
#include "binding/cleanup.h"
#include "binding/config_bindings.h"
#include "binding/fork_safety.h"
#include "binding/line_steps.h"
#include "binding/open_async.h"
#include "binding/path_calls.h"
#include "config/config.h"
#include "core/closer.h"
#include "core/interpreter.h"
#include "core/loop_record.h"
#include "core/python_globals.h"
#include "core/stream_waiter.h"
#include "workers/thread_pool.h"

namespace nb = nanobind;
namespace qm = quillmoss;

namespace {

constexpr const char *kConfigureDoc =
    "Configure quillmoss with a dictionary of options.\n"
    "\n"
    "Options:\n"
    "    handle_pool_max_per_key (int): Max cached handles per file (Windows, default 64)\n"
    "    handle_pool_max_total (int): Max total cached handles (Windows, default 2048)\n"
    "    io_worker_count (int): IO worker threads, 0=auto (default 0, max 128)\n"
    "    buffer_pool_max (int): Max cached buffers (default 512)\n"
    "    buffer_size (int): Buffer size in bytes (default 65536)\n"
    "    close_timeout_ms (int): Close timeout in ms (default 4000)\n"
    "    io_uring_queue_depth (int): io_uring queue depth (Linux, default 256)\n"
    "    io_uring_sqpoll (bool): Enable SQPOLL mode (Linux, default False)\n"
    "    enable_debug_log (bool): Enable debug logging (default False)\n"
    "\n"
    "Example:\n"
    "    >>> quillmoss.configure({\n"
    "    ...     \"io_worker_count\": 8,\n"
    "    ...     \"buffer_size\": 131072,\n"
    "    ...     \"close_timeout_ms\": 2000,\n"
    "    ... })\n";

constexpr const char *kBackendInfoDoc =
    "Get current backend information.\n"
    "\n"
    "Returns:\n"
    "    Dictionary with keys:\n"
    "        - platform: str (\"windows\", \"linux\", \"macos\", \"posix\")\n"
    "        - backend: str (\"iocp\", \"io_uring\", \"thread_pool\")\n"
    "        - is_truly_async: bool\n"
    "        - description: str\n"
    "\n"
    "Example:\n"
    "    >>> info = quillmoss.get_backend_info()\n"
    "    >>> print(info)\n"
    "    {'platform': 'windows', 'backend': 'iocp', 'is_truly_async': True, 'description': "
    "'...'}\n";

// Runs from atexit while the interpreter is still whole. From here on no
// native thread touches Python (see interpreter.h); then the native threads
// stop and the loops are let go of, as cleanup() does, except that futures
// still pending stay untouched: a daemon thread's loop may still be running
// and awaiting them, and failing them now would only make it print errors as
// the process ends. The binding layer's leak report is silenced: the
// interpreter does not free everything at exit (frames of daemon threads,
// of threads a fork left behind, of an event loop that never lets go of its
// coroutine), and objects the program still held then are not leaks of this
// library; printing them would only add noise to a clean exit.
constexpr std::chrono::milliseconds kExitStopGrace{100};

void at_interpreter_exit() {
    qm::close_native_entry();
    qm::LoopRecord::retire_all(qm::LoopRecord::Withdrawal::Release);
    {
        qm::ReleasedInterpreter released;
        // Nothing is gained by waiting at exit for a worker stuck in the
        // kernel: the process ends it.
        qm::StreamWaiter::instance().stop();
        qm::Closer::instance().stop(/*for_good=*/true);
        qm::GlobalThreadPool::instance().stop(kExitStopGrace);
        qm::LoopRecord::stop_sweep_thread();
    }
    nb::set_leak_warnings(false);
}

int64_t debug_batcher_outstanding() {
    nb::object loop = nb::steal(PyObject_CallNoArgs(qm::py_globals().get_running_loop));
    if (!loop.is_valid()) throw nb::python_error();
    auto loop_record = qm::LoopRecord::for_loop(loop.ptr());
    return loop_record ? loop_record->inflight.load(std::memory_order_relaxed) : 0;
}

}  // namespace

NB_MODULE(_quillmoss, m) {
    m.attr("__doc__") = "Cross-platform async file I/O module";

    try {
        qm::load_python_globals();
    } catch (const std::exception &error) {
        std::printf("Warning: Failed to cache globals: %s\n", error.what());
    }

    qm::install_fork_handlers();
    // Learnt here, at import, not at a file's first open on a loop.
    (void)qm::default_worker_count();
    nb::module_::import_("atexit").attr("register")(
        nb::cpp_function(&at_interpreter_exit, nb::name("_quillmoss_at_exit")));

    m.def("cleanup", &qm::cleanup, "Perform native cleanup (safe to call from Python atexit)");
    qm::bind_async_file(m);
    m.def("open_async", &qm::open_async, nb::arg("path"), nb::arg("mode") = "rb",
          "Open a file asynchronously: the OS open runs on the C++ thread pool, resolving to a "
          "ready-to-use AsyncFile.");
    qm::bind_path_calls(m);
    qm::bind_line_steps(m);
    m.def("debug_batcher_outstanding", &debug_batcher_outstanding,
          "Current loop's in-flight op accounting (test/debug aid)");
    m.def("set_handle_pool_limits", &qm::set_handle_pool_limits, nb::arg("max_per_key"),
          nb::arg("max_total"), "Set handle pool max_per_key and max_total");
    m.def("drain_handle_pool", &qm::drain_handle_pool,
          "Drain all cached handles from the pool (useful between benchmark rounds)");
    m.def("drain_buffer_pool", &qm::drain_buffer_pool,
          "Drain all cached I/O buffers from the buffer pool");
    m.def("get_handle_pool_limits", &qm::get_handle_pool_limits,
          "Get current handle pool limits as (max_per_key, max_total)");
    m.def("set_worker_count", &qm::set_worker_count, nb::arg("count"),
          "Set global IO worker count (cross-platform)");
    m.def("configure", &qm::configure, nb::arg("options"), kConfigureDoc);
    m.def("get_config", &qm::get_config, "Get current configuration as a dictionary");
    m.def("reset_config", &qm::reset_config, "Reset configuration to defaults");
    m.def("get_backend_info", &qm::get_backend_info, kBackendInfoDoc);
}
