/*
 * Keeps one shared ring instance per event loop, keyed by the loop's address. The same instance
 * goes to every backend on that loop. A ring is torn down once its loop has closed and no file
 * holds it, or when the process ends.
 */
#include "quillmoss/uring_backend/uring_registry.h"

#include "quillmoss/bridge/python_globals.h"

namespace quillmoss {

UringRegistry &UringRegistry::instance() {
    static UringRegistry registry;
    return registry;
}

UringRegistry::~UringRegistry() { stop_all(); }

std::shared_ptr<UringInstance> UringRegistry::get_or_create(PyObject *loop, uint32_t queue_depth,
                                                            bool sqpoll) {
    auto lock = lock_with_interpreter_released(mutex_);
    auto key = reinterpret_cast<uintptr_t>(loop);
    auto found = table_.find(key);
    if (found != table_.end()) {
        // A stopped or empty entry is replaced rather than returned, so a loop is never handed a
        // stopped ring.
        if (found->second && found->second->alive()) return found->second;
        table_.erase(found);
    }
    release_closed_loops_locked();
    auto created = UringInstance::set_up(loop, queue_depth, sqpoll);
    // A failed set-up is not stored, so the next call for the same loop tries again.
    if (created) table_.emplace(key, created);
    return created;
}

void UringRegistry::release_closed_loops_locked() {
    for (auto it = table_.begin(); it != table_.end();) {
        std::shared_ptr<UringInstance> &instance = it->second;
        // A use_count of 1 means only this table holds the instance, so no file still uses the
        // ring. It is moved out first and torn down when `stopping` leaves scope.
        if (instance && instance.use_count() == 1 && instance->loop_closed()) {
            std::shared_ptr<UringInstance> stopping = std::move(instance);
            it = table_.erase(it);
            stopping->stop();  // joins with the interpreter released
        } else {
            ++it;
        }
    }
}

void UringRegistry::stop_all() {
    std::unique_lock<std::mutex> lock;
    if (Py_IsInitialized() && PyGILState_Check()) {
        lock = lock_with_interpreter_released(mutex_);
    } else {
        lock = std::unique_lock(mutex_);
    }
    for (auto &[loop, instance] : table_) {
        std::shared_ptr<UringInstance> held = instance;
        held->stop();
    }
    std::unordered_map<uintptr_t, std::shared_ptr<UringInstance>> stopped;
    stopped.swap(table_);
    stopped.clear();  // tears down what no backend still holds
}

void UringRegistry::after_fork_in_child() noexcept {
    new (&mutex_) std::mutex();
    // The parent's instances are moved into a map that is never freed, so their destructors never
    // touch rings and threads the child does not have.
    new decltype(table_)(std::move(table_));
    table_.clear();
}

size_t UringRegistry::size() {
    auto lock = lock_with_interpreter_released(mutex_);
    return table_.size();
}

}  // namespace quillmoss
