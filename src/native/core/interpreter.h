// How native code meets the interpreter at every point of its life, the exit
// of a process whose daemon threads still run loops included.
//
// At exit the interpreter ends every daemon thread that tries to take it back
// by unwinding the thread's stack (a forced unwind). That unwind must never
// reach a C++ frame that cannot let it through: a destructor (implicitly
// noexcept: std::terminate) or the binding layer's catch-all (which swallows
// it: abort). Three rules keep the process quiet:
// - Native threads (pool workers, ring completion threads, the sweep thread)
//   call into Python only inside a `NativeEntry`. The exit hook
//   (`close_native_entry`, run from atexit while the interpreter is still
//   whole) shuts that door and waits until every native thread inside has
//   left; after it, no native thread ever touches Python again.
// - A Python thread that lets go of the interpreter (a wait, a join, an
//   open) takes it back through `ReleasedInterpreter`. Once the exit hook has
//   run, a daemon Python thread parks for good instead of taking it back: it
//   holds nothing, and it ends with the process. (The exiting thread itself,
//   and a native thread inside a NativeEntry, which the hook waits for, take
//   it back as usual.)
// - Every entry from Python into this library runs inside `exit_safe`: once
//   the exit hook has run, a daemon thread calling in lets go of the
//   interpreter and parks at the door, and the hook waits for the threads
//   already inside to leave, so no daemon thread runs library code while the
//   interpreter finalises. `exit_safe` also catches the forced unwind of a
//   daemon thread ended inside Python code we called (a race the hook
//   narrows but cannot close) and parks the thread there, before the binding
//   layer can see it.
// State: four atomics, sequentially consistent so that a thread entering and
// the exit hook closing always see each other (one of them backs off), and
// two thread-locals (the entry depth, and whether a NativeEntry is open).
#pragma once

#include <Python.h>
#include <cxxabi.h>

#include <utility>

namespace quillmoss {

// Never returns: the thread sleeps until the process ends.
[[noreturn]] void park_forever() noexcept;

// True once the exit hook has run, on a thread that must not run library
// code any more (any thread but the exiting one and native threads inside a
// NativeEntry). Destructors that would release Python objects leave them.
bool exiting_elsewhere() noexcept;

// In a child made by fork(): only the forking thread exists, so the counts
// of threads inside are this thread's own. No Python.
void interpreter_after_fork_in_child() noexcept;

// Shuts the door for native threads and waits (interpreter released, at most
// a few seconds) until every native thread inside Python has left. Called
// from atexit with the interpreter held; later calls do nothing.
void close_native_entry();

// A native thread's visit to the interpreter. Check it: false when the
// interpreter is exiting, in which case Python must not be touched at all.
class NativeEntry {
public:
    NativeEntry() noexcept;
    ~NativeEntry();
    NativeEntry(const NativeEntry &) = delete;
    NativeEntry &operator=(const NativeEntry &) = delete;
    explicit operator bool() const noexcept { return entered_; }

private:
    PyGILState_STATE state_{};
    bool entered_ = false;
};

// Lets go of the interpreter for the scope's lifetime (the calling thread
// must hold it) and takes it back at the end, or parks the thread when the
// interpreter is exiting and this is not the exiting thread.
class ReleasedInterpreter {
public:
    ReleasedInterpreter() noexcept;
    // May end the thread (the interpreter's forced unwind): not noexcept.
    ~ReleasedInterpreter() noexcept(false);
    ReleasedInterpreter(const ReleasedInterpreter &) = delete;
    ReleasedInterpreter &operator=(const ReleasedInterpreter &) = delete;

private:
    int depth_;
    PyThreadState *saved_;
};

// One entry from Python into the library (interpreter held), counted for the
// exit hook; parks the calling thread at the door once the interpreter exits.
class LibraryEntry {
public:
    LibraryEntry() noexcept;
    ~LibraryEntry();
    LibraryEntry(const LibraryEntry &) = delete;
    LibraryEntry &operator=(const LibraryEntry &) = delete;
};

// Runs `body` (an entry from Python into the library); a daemon thread ended
// by the exiting interpreter inside it parks instead of unwinding further.
template <typename Body>
decltype(auto) exit_safe(Body &&body) {
    try {
        LibraryEntry entry;
        return std::forward<Body>(body)();
    } catch (abi::__forced_unwind &) {
        park_forever();
    }
}

}  // namespace quillmoss
