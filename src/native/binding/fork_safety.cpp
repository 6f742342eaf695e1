#include "binding/fork_safety.h"

#include <pthread.h>

#include <mutex>

#include "config/config.h"
#include "core/buffer_pool.h"
#include "core/closer.h"
#include "core/interpreter.h"
#include "core/loop_record.h"
#include "core/stream_waiter.h"
#include "workers/thread_pool.h"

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
    LoopRecord::after_fork_in_child();
}

}  // namespace

void install_fork_handlers() {
    static std::once_flag installed;
    std::call_once(installed, [] { pthread_atfork(nullptr, nullptr, reset_in_child); });
}

}  // namespace quillmoss
