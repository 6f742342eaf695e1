#include "quillmoss/module/cleanup.h"

#include <nanobind/nanobind.h>

#include "quillmoss/bridge/file_backend.h"
#include "quillmoss/bridge/loop_batcher.h"
#include "quillmoss/pool/thread_pool.h"
#include "quillmoss/uring_backend/uring_registry.h"

namespace nb = nanobind;

namespace quillmoss {

void cleanup() {
    UringRegistry::instance().stop_all();
    {
        // A worker finishing a task may be waiting for the interpreter to
        // deliver its result: never join while holding it.
        nb::gil_scoped_release released;
        GlobalThreadPool::instance().stop();
        LoopBatcher::stop_stuck_batch_watch();
    }
    LoopCache::clear_all();
    LoopBatcher::destroy_all();
}

}  // namespace quillmoss
