#include "core/interpreter.h"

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
std::atomic<int> native_inside{0};  // native threads inside a NativeEntry
std::atomic<int> python_inside{0};  // Python threads running library code with the interpreter
std::atomic<int> taking_back{0};    // threads taking the interpreter back
std::atomic<pthread_t> exiting_thread{};

// How long the exit hook waits for threads to leave; they only finish what
// they are doing with the interpreter held, so this is generous.
constexpr auto kLeaveGrace = std::chrono::seconds(3);

// Set while a native thread is inside a NativeEntry: the exit hook waits for
// such a thread, so it takes the interpreter back rather than park.
thread_local bool in_native_entry = false;
// How many library entries (exit_safe) this thread is inside; counted in
// python_inside while it holds the interpreter.
thread_local int entry_depth = 0;

bool may_take_back() noexcept {
    return in_native_entry || pthread_equal(exiting_thread.load(), pthread_self()) != 0;
}

// Parks a thread that has let go of the interpreter: it stops counting as
// inside the library first.
[[noreturn]] void leave_and_park() noexcept {
    python_inside.fetch_sub(entry_depth);
    entry_depth = 0;
    park_forever();
}

}  // namespace

void park_forever() noexcept {
    for (;;) ::pause();
}

bool exiting_elsewhere() noexcept { return exiting.load() && !may_take_back(); }

void interpreter_after_fork_in_child() noexcept {
    native_inside.store(in_native_entry ? 1 : 0);
    taking_back.store(0);
    python_inside.store(entry_depth);
}

void close_native_entry() {
    if (exiting.load()) return;
    exiting_thread.store(pthread_self());
    exiting.store(true);
    // Threads inside (or taking the interpreter back) need it to leave: let
    // go of it while they finish. A Python thread that comes back into the
    // library afterwards parks at the door.
    PyThreadState *saved = PyEval_SaveThread();
    auto deadline = std::chrono::steady_clock::now() + kLeaveGrace;
    while ((native_inside.load() != 0 || taking_back.load() != 0 || python_inside.load() != 0) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    PyEval_RestoreThread(saved);
}

LibraryEntry::LibraryEntry() noexcept {
    python_inside.fetch_add(1);
    if (exiting.load() && !may_take_back()) {
        // A daemon thread calling in while the interpreter exits: it holds
        // the interpreter, so it lets go of it, then never comes back.
        python_inside.fetch_sub(1);
        (void)PyEval_SaveThread();
        leave_and_park();
    }
    ++entry_depth;
}

LibraryEntry::~LibraryEntry() {
    --entry_depth;
    python_inside.fetch_sub(1);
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

ReleasedInterpreter::ReleasedInterpreter() noexcept : depth_(entry_depth) {
    // Waiting without the interpreter does not count as being inside: the
    // exit hook need not wait for a thread that sleeps.
    python_inside.fetch_sub(depth_);
    saved_ = PyEval_SaveThread();
}

ReleasedInterpreter::~ReleasedInterpreter() noexcept(false) {
    taking_back.fetch_add(1);
    if (exiting.load() && !may_take_back()) {
        taking_back.fetch_sub(1);
        entry_depth = 0;  // no longer counted: python_inside was lowered above
        park_forever();
    }
    python_inside.fetch_add(depth_);
    PyEval_RestoreThread(saved_);
    taking_back.fetch_sub(1);
}

}  // namespace quillmoss
