// Reusable native I/O buffers.
//
// Owns: two levels of idle buffers. Level one is a per-thread cache of at most
// eight buffers, touched only by its own thread and therefore unlocked. Level
// two is the process-wide pool: buckets keyed by exact capacity, guarded by
// `mutex_` (a leaf lock: never held with another lock, never while Python runs).
// `limit_` bounds how many buffers level two keeps; it is atomic so that
// `set_limit` never waits for a drain.
// Buffers move freely between threads: a context takes one on the loop thread
// and usually gives it back on a worker or completion thread.
// Interpreter-free.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace quillmoss {

struct PooledBuffer {
    void *data;
    size_t capacity;  // 4096 or a larger power of two
};

class BufferPool {
public:
    static constexpr size_t kMinCapacity = 4096;
    static constexpr size_t kThreadCacheSize = 8;

    static BufferPool &instance();

    // A buffer of at least `size` bytes; throws std::bad_alloc when memory
    // cannot be had.
    static PooledBuffer *acquire(size_t size);
    static void release(PooledBuffer *buffer);
    static void set_limit(uint64_t limit);
    static void drain();

    static size_t capacity_for(size_t size) noexcept;
    // In a child made by fork(): forget a lock held by a vanished thread.
    static void after_fork_in_child() noexcept;

    // Introspection for tests and diagnostics.
    uint64_t total() const;
    uint64_t limit() const noexcept { return limit_.load(std::memory_order_relaxed); }
    static size_t thread_cache_size() noexcept;

    ~BufferPool();

private:
    BufferPool();
    PooledBuffer *take_shared(size_t size);
    void give_shared(PooledBuffer *buffer);
    void free_all_locked();

    mutable std::mutex mutex_;
    std::map<size_t, std::vector<PooledBuffer *>> buckets_;  // GUARDED_BY(mutex_)
    uint64_t total_ = 0;                                     // GUARDED_BY(mutex_)
    std::atomic<uint64_t> limit_;  // relaxed: a lone bound, published with no other data
};

}  // namespace quillmoss
