#include "core/buffer_pool.h"

#include <bit>
#include <cstdlib>
#include <new>

#include "config/config.h"

namespace quillmoss {
namespace {

void free_buffer(PooledBuffer *buffer) noexcept {
    std::free(buffer->data);
    delete buffer;
}

// The per-thread level. Buffers still cached when the thread ends are freed
// with it, so short-lived threads do not leak their cache.
struct ThreadCache {
    std::vector<PooledBuffer *> buffers;
    ~ThreadCache() {
        for (PooledBuffer *buffer : buffers) free_buffer(buffer);
    }
};

ThreadCache &thread_cache() {
    thread_local ThreadCache cache;
    return cache;
}

}  // namespace

BufferPool::BufferPool() : limit_(read_setting(&Config::buffer_pool_max)) {}

BufferPool::~BufferPool() {
    std::lock_guard lock(mutex_);
    free_all_locked();
}

BufferPool &BufferPool::instance() {
    // Never destroyed: a thread still running at process exit may give a
    // buffer back after static destructors have run.
    static auto *pool = new BufferPool();
    return *pool;
}

size_t BufferPool::capacity_for(size_t size) noexcept {
    return size <= kMinCapacity ? kMinCapacity : std::bit_ceil(size);
}

PooledBuffer *BufferPool::acquire(size_t size) {
    auto &cached = thread_cache().buffers;
    for (auto it = cached.begin(); it != cached.end(); ++it) {
        if ((*it)->capacity >= size) {
            PooledBuffer *found = *it;
            cached.erase(it);
            return found;
        }
    }
    if (PooledBuffer *shared = instance().take_shared(size)) return shared;

    size_t capacity = capacity_for(size);
    void *memory = std::malloc(capacity);
    if (memory == nullptr) throw std::bad_alloc();
    return new PooledBuffer{memory, capacity};
}

void BufferPool::release(PooledBuffer *buffer) {
    auto &cached = thread_cache().buffers;
    if (cached.size() < kThreadCacheSize) {
        cached.push_back(buffer);
        return;
    }
    instance().give_shared(buffer);
}

PooledBuffer *BufferPool::take_shared(size_t size) {
    std::lock_guard lock(mutex_);
    // Only the first bucket at or above the request is looked at: an empty
    // bucket ends the search rather than paying for a walk on every miss.
    auto bucket = buckets_.lower_bound(size);
    if (bucket == buckets_.end() || bucket->second.empty()) return nullptr;
    PooledBuffer *buffer = bucket->second.back();
    bucket->second.pop_back();
    --total_;
    return buffer;
}

void BufferPool::give_shared(PooledBuffer *buffer) {
    {
        std::lock_guard lock(mutex_);
        if (total_ < limit_.load(std::memory_order_relaxed)) {
            buckets_[buffer->capacity].push_back(buffer);
            ++total_;
            return;
        }
    }
    free_buffer(buffer);
}

void BufferPool::after_fork_in_child() noexcept { new (&instance().mutex_) std::mutex(); }

void BufferPool::set_limit(uint64_t limit) {
    instance().limit_.store(limit, std::memory_order_relaxed);
}

void BufferPool::drain() {
    BufferPool &pool = instance();
    std::lock_guard lock(pool.mutex_);
    pool.free_all_locked();
}

void BufferPool::free_all_locked() {
    for (auto &[capacity, stack] : buckets_) {
        for (PooledBuffer *buffer : stack) free_buffer(buffer);
    }
    buckets_.clear();
    total_ = 0;
}

uint64_t BufferPool::total() const {
    std::lock_guard lock(mutex_);
    return total_;
}

size_t BufferPool::thread_cache_size() noexcept { return thread_cache().buffers.size(); }

}  // namespace quillmoss
