// The table from event loop to its ring instance.
//
// Owns: one share of every registered instance. `mutex_` guards the table and
// is held across ring set-up and across the whole of `stop_all`; a Python
// thread that finds it busy waits with the interpreter released, since
// `stop_all` may be joining a completion thread that needs the interpreter.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "quillmoss/uring_backend/uring_instance.h"

namespace quillmoss {

class UringRegistry {
public:
    static UringRegistry &instance();

    // The loop's running instance, set up if it has none. Empty on failure.
    // Interpreter held.
    std::shared_ptr<UringInstance> get_or_create(PyObject *loop, uint32_t queue_depth, bool sqpoll);
    // Stops every instance (threads joined, loops released) and empties the
    // table; instances no backend holds are torn down here.
    void stop_all();
    size_t size();
    // In a child made by fork(): the rings and completion threads are the
    // parent's. They are kept, untouched and unused, for good; the child sets
    // up its own rings on demand.
    void after_fork_in_child() noexcept;

    ~UringRegistry();

private:
    UringRegistry() = default;
    // Stops and forgets the rings of closed loops that no file holds any
    // more, so that loop after loop does not pile up threads, descriptors
    // and locked memory. mutex_ held, interpreter held.
    void release_closed_loops_locked();

    std::mutex mutex_;
    // Keyed by loop identity: the instance holds its loop alive until stopped.
    std::unordered_map<uintptr_t, std::shared_ptr<UringInstance>> table_;  // GUARDED_BY(mutex_)
};

}  // namespace quillmoss
