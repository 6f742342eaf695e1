/*
 * Tests BufferPool, a two-level cache of PooledBuffer. Each thread keeps up to eight released
 * buffers, and further releases go to a process-wide level bounded by set_limit and emptied by
 * drain. The cases check capacity rounding, overflow into the shared level, the shared limit, and
 * oldest-first search of the thread cache. They also check that the shared level looks only at the
 * first bucket at or above the request.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/buffer_pool.h"

namespace quillmoss {
namespace {

// Each scenario runs on a thread of its own, so it starts with an empty
// per-thread cache, and on a drained process-wide pool.
template <typename F>
void on_fresh_thread(F body) {
    // Draining and resetting the limit first keeps buffers or a lowered limit left by an earlier
    // test from changing the counts. join waits, so the body's expectations finish before the next
    // test starts.
    BufferPool::drain();
    BufferPool::set_limit(512);
    std::thread(body).join();
}

TEST(BufferPool, CapacityIsAPowerOfTwoOfAtLeast4096) {
    on_fresh_thread([] {
        struct Case {
            size_t request, capacity;
        } cases[] = {{0, 4096},    {1, 4096},      {4096, 4096},
                     {4097, 8192}, {65536, 65536}, {65537, 131072}};
        // Capacity is a power of two and never below 4096: 0 and 1 get 4096, 4097 gets 8192, and
        // 65537 gets 131072.
        for (const auto &c : cases) {
            PooledBuffer *buffer = BufferPool::acquire(c.request);
            EXPECT_EQ(buffer->capacity, c.capacity) << "request " << c.request;
            BufferPool::release(buffer);
            BufferPool::drain();
        }
    });
}

TEST(BufferPool, ThreadCacheHoldsEightThenOverflowsToSharedLevel) {
    on_fresh_thread([] {
        std::vector<PooledBuffer *> taken;
        // All nine are held at once, so no acquire here reuses a buffer released by another.
        for (int i = 0; i < 9; ++i) taken.push_back(BufferPool::acquire(100));
        for (PooledBuffer *buffer : taken) BufferPool::release(buffer);
        // The first eight releases fill the thread cache, and only the ninth reaches the shared
        // level.
        EXPECT_EQ(BufferPool::thread_cache_size(), 8u);
        EXPECT_EQ(BufferPool::instance().total(), 1u);
    });
}

TEST(BufferPool, SharedLevelFreesBuffersBeyondItsLimit) {
    on_fresh_thread([] {
        // This lowers the 512 that on_fresh_thread set before the thread started.
        BufferPool::set_limit(1);
        std::vector<PooledBuffer *> taken;
        for (int i = 0; i < 10; ++i) taken.push_back(BufferPool::acquire(100));
        for (PooledBuffer *buffer : taken) BufferPool::release(buffer);
        // Of the ten releases, eight stay in the thread cache. The shared level keeps one under
        // its limit of 1 and frees the other.
        EXPECT_EQ(BufferPool::instance().total(), 1u);
    });
    // Restores the limit, so later tests in this process see 512 again.
    BufferPool::set_limit(512);
}

TEST(BufferPool, CacheIsSearchedOldestFirstForTheFirstThatFits) {
    on_fresh_thread([] {
        PooledBuffer *small = BufferPool::acquire(4096);
        PooledBuffer *large = BufferPool::acquire(16384);
        BufferPool::release(small);
        BufferPool::release(large);
        // Both buffers sit in the thread cache, oldest first. small (4096) is looked at first but
        // cannot hold 5000, so large is handed out.
        EXPECT_EQ(BufferPool::acquire(5000), large);
        // small is now the oldest entry and holds 10 bytes easily.
        EXPECT_EQ(BufferPool::acquire(10), small);
        BufferPool::release(small);
        BufferPool::release(large);
    });
}

TEST(BufferPool, OnlyTheFirstBucketAtOrAboveTheRequestIsLookedAt) {
    on_fresh_thread([] {
        // Eight small buffers fill the thread cache, so the next two releases
        // reach the shared level.
        std::vector<PooledBuffer *> filler;
        for (int i = 0; i < 8; ++i) filler.push_back(BufferPool::acquire(1));
        PooledBuffer *eight = BufferPool::acquire(8192);
        PooledBuffer *sixteen = BufferPool::acquire(16384);
        for (PooledBuffer *buffer : filler) BufferPool::release(buffer);
        BufferPool::release(eight);
        BufferPool::release(sixteen);

        // The eight small buffers cannot hold 8192, so this request goes to the shared level. It
        // takes that level's only 8192 buffer.
        EXPECT_EQ(BufferPool::acquire(8192), eight);  // leaves an empty 8192 entry
        // 5000 rounds to the 8192 bucket, which is now empty. The 16384 bucket is not tried, so a
        // new 8192 buffer is made.
        PooledBuffer *fresh = BufferPool::acquire(5000);
        EXPECT_NE(fresh, sixteen) << "must not walk past the empty 8192 entry";
        EXPECT_EQ(fresh->capacity, 8192u);
        BufferPool::release(eight);
        BufferPool::release(fresh);
    });
}

TEST(BufferPool, DrainEmptiesSharedLevelAndIsRepeatable) {
    on_fresh_thread([] {
        std::vector<PooledBuffer *> taken;
        for (int i = 0; i < 12; ++i) taken.push_back(BufferPool::acquire(100));
        for (PooledBuffer *buffer : taken) BufferPool::release(buffer);
        // Twelve releases: eight fill the thread cache and four reach the shared level.
        EXPECT_EQ(BufferPool::instance().total(), 4u);
        BufferPool::drain();
        // Draining an already empty level leaves the count at 0.
        BufferPool::drain();
        EXPECT_EQ(BufferPool::instance().total(), 0u);
        // drain empties only the shared level, so this thread's eight cached buffers remain.
        EXPECT_EQ(BufferPool::thread_cache_size(), 8u);
    });
}

}  // namespace
}  // namespace quillmoss
