#include "quillmoss/module/cleanup.h"

#include <nanobind/nanobind.h>

#include "quillmoss/bridge/closer.h"
#include "quillmoss/bridge/interpreter.h"
#include "quillmoss/bridge/loop_batcher.h"
#include "quillmoss/pool/thread_pool.h"
#include "quillmoss/bridge/stream_waiter.h"

namespace quillmoss {

void cleanup() {
    exit_safe([] {
        // Every loop record first: each operation still owed a delivery is
        // withdrawn (its future fails on its own loop), and each ring is shut
        // down once the kernel has given its requests back.
        LoopBatcher::retire_all(LoopBatcher::Withdrawal::Fail);
        // A worker finishing a task may be waiting for the interpreter to
        // deliver its result: never join while holding it.
        ReleasedInterpreter released;
        StreamWaiter::instance().stop();
        Closer::instance().stop();
        GlobalThreadPool::instance().stop();
        LoopBatcher::stop_batch_thread();
    });
}

}  // namespace quillmoss
