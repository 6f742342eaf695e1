#include "binding/open_async.h"

#include <fcntl.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <utility>

#include "binding/async_file.h"
#include "config/config.h"
#include "core/backend_base.h"
#include "core/interpreter.h"
#include "core/loop_record.h"
#include "core/open_mode.h"
#include "core/python_globals.h"
#include "workers/thread_pool.h"

namespace nb = nanobind;

namespace quillmoss {
namespace {

// The open itself, on a pool worker, without the interpreter. The descriptor
// becomes the operation's share at once, so an open whose delivery was
// withdrawn (cleanup, the loop gone) closes it when it is released.
struct OpenTask {
    OpContext *ctx;
    int flags;

    void operator()() const {
        if (!ctx->state.begin()) return;
        int fd = ::open(ctx->path.c_str(), flags, kNewFilePermissions);
        if (fd < 0) {
            complete_operation(ctx, -static_cast<int64_t>(errno));
            return;
        }
        ctx->descriptor = Descriptor::adopt(fd);
        // The file is made on the loop thread: what it needs to know of the
        // descriptor is learnt here.
        ctx->descriptor->learn_facts();
        if (ctx->descriptor->facts().directory) {
            // A directory is no file to read: refused as the built-in open
            // refuses it (the number closes here, off the loop).
            ctx->descriptor.reset();
            complete_operation(ctx, -EISDIR);
            return;
        }
        complete_operation(ctx, fd);
    }
};

// The result of a successful open, built on the loop thread: an AsyncFile
// that takes over the operation's descriptor.
PyObject *build_opened_file(OpContext *ctx, int64_t) {
    try {
        auto file = std::make_unique<PyAsyncFile>(ctx->descriptor, ctx->mode);
        nb::object wrapped = nb::cast(file.get(), nb::rv_policy::take_ownership);
        (void)file.release();  // the Python object owns it now
        return wrapped.release().ptr();
    } catch (nb::python_error &error) {
        error.restore();
    } catch (const std::exception &error) {
        PyErr_SetString(py_globals().os_error, error.what());
    }
    return nullptr;
}

}  // namespace

nb::object open_async(const std::string &path, const std::string &mode) {
    return exit_safe([&] {
        nb::object loop = nb::steal(PyObject_CallNoArgs(py_globals().get_running_loop));
        if (!loop.is_valid()) throw nb::python_error();
        std::shared_ptr<LoopRecord> record = LoopRecord::for_loop(loop.ptr());
        nb::object future = nb::steal(record->new_future());
        if (!future.is_valid()) throw nb::python_error();
        OpenMode parsed;
        try {
            parsed = parse_open_mode(mode);
        } catch (const std::invalid_argument &error) {
            fail_future_with(future.ptr(), py_globals().value_error, 0, error.what());
            return future;
        }
        OpContext *ctx = new_operation(nullptr, record, future.ptr());
        ctx->result_kind = ResultKind::Object;
        ctx->build_object = build_opened_file;
        ctx->path = path;
        ctx->mode = mode;
        record->track(ctx);
        GlobalThreadPool &pool = GlobalThreadPool::instance();
        {
            uint32_t workers = effective_worker_count();
            ReleasedInterpreter released;
            pool.ensure_started(workers);
        }
        pool.submit(OpenTask{ctx, parsed.open_flags});
        return future;
    });
}

}  // namespace quillmoss
