#include "binding/cleanup.h"

#include <nanobind/nanobind.h>

#include "core/closer.h"
#include "core/interpreter.h"
#include "core/loop_record.h"
#include "core/stream_waiter.h"
#include "workers/thread_pool.h"

namespace quillmoss {

void cleanup() {
    exit_safe([] {
        // Every loop record first: each operation still owed a delivery is
        // withdrawn (its future fails on its own loop), and each ring is shut
        // down once the kernel has given its requests back.
        LoopRecord::retire_all(LoopRecord::Withdrawal::Fail);
        // A worker finishing a task may be waiting for the interpreter to
        // deliver its result: never join while holding it.
        ReleasedInterpreter released;
        StreamWaiter::instance().stop();
        Closer::instance().stop();
        GlobalThreadPool::instance().stop();
        LoopRecord::stop_sweep_thread();
    });
}

}  // namespace quillmoss
