#include "quillmoss/bridge/interpreter.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace quillmoss {
namespace {

// seq_cst throughout: an entering thread raises its counter, then reads the
// flag; the closer sets the flag, then reads the counters. One of the two
// always sees the other.
std::atomic<bool> exiting{false};
std::atomic<int> native_inside{0};
std::atomic<int> taking_back{0};
std::atomic<pthread_t> exiting_thread{};

// How long the exit hook waits for native threads to leave Python; they only
// deliver results, so this is generous.
constexpr auto kLeaveGrace = std::chrono::seconds(3);

// Set while a native thread is inside a NativeEntry: the exit hook waits for
// such a thread, so it takes the interpreter back rather than park.
thread_local bool in_native_entry = false;

bool may_take_back() noexcept {
    return in_native_entry || pthread_equal(exiting_thread.load(), pthread_self()) != 0;
}

}  // namespace

void park_forever() noexcept {
    for (;;) ::pause();
}

bool interpreter_exiting() noexcept { return exiting.load(); }

void close_native_entry() {
    if (exiting.load()) return;
    exiting_thread.store(pthread_self());
    exiting.store(true);
    // Threads already inside (or already taking the interpreter back) need it
    // to leave: let go of it while they finish.
    PyThreadState *saved = PyEval_SaveThread();
    auto deadline = std::chrono::steady_clock::now() + kLeaveGrace;
    while ((native_inside.load() != 0 || taking_back.load() != 0) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    PyEval_RestoreThread(saved);
}

NativeEntry::NativeEntry() noexcept {
    native_inside.fetch_add(1);
    if (exiting.load()) {
        native_inside.fetch_sub(1);
        return;
    }
    state_ = PyGILState_Ensure();
    entered_ = true;
    in_native_entry = true;
}

NativeEntry::~NativeEntry() {
    if (!entered_) return;
    in_native_entry = false;
    PyGILState_Release(state_);
    native_inside.fetch_sub(1);
}

ReleasedInterpreter::ReleasedInterpreter() noexcept : saved_(PyEval_SaveThread()) {}

ReleasedInterpreter::~ReleasedInterpreter() noexcept(false) {
    taking_back.fetch_add(1);
    if (exiting.load() && !may_take_back()) {
        taking_back.fetch_sub(1);
        park_forever();
    }
    PyEval_RestoreThread(saved_);
    taking_back.fetch_sub(1);
}

}  // namespace quillmoss
