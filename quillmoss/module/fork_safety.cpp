#include "quillmoss/module/fork_safety.h"

#include <pthread.h>

#include <mutex>

#include "quillmoss/bridge/buffer_pool.h"
#include "quillmoss/bridge/closer.h"
#include "quillmoss/bridge/interpreter.h"
#include "quillmoss/bridge/loop_batcher.h"
#include "quillmoss/config/config.h"
#include "quillmoss/pool/thread_pool.h"
#include "quillmoss/bridge/stream_waiter.h"

namespace quillmoss {
namespace {

// Runs in the child inside fork(), before the interpreter has reinitialised
// itself: nothing here may touch Python.
void reset_in_child() noexcept {
    interpreter_after_fork_in_child();
    config_after_fork_in_child();
    BufferPool::after_fork_in_child();
    GlobalThreadPool::instance().after_fork_in_child();
    StreamWaiter::instance().after_fork_in_child();
    Closer::instance().after_fork_in_child();
    LoopBatcher::after_fork_in_child();
}

}  // namespace

void install_fork_handlers() {
    static std::once_flag installed;
    std::call_once(installed, [] { pthread_atfork(nullptr, nullptr, reset_in_child); });
}

}  // namespace quillmoss
