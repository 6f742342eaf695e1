/*
 * Tests the configuration code. It covers the default worker count from worker_count_for, and
 * is_valid at the edges of each setting's range. It also covers the cycle of storing the
 * process-wide record, reading one field back and resetting it to defaults.
 */
#include <gtest/gtest.h>

#include "config/config.h"

namespace quillmoss {
namespace {

TEST(DefaultWorkerCount, DoublesHardwareThreadsWithinBounds) {
    struct Case {
        uint32_t hardware;
        uint32_t workers;
    } cases[] = {{0, 2}, {1, 2}, {4, 8}, {8, 16}, {64, 16}, {0xffffffffu, 16}};
    for (const auto &c : cases) {
        // The count is twice the hardware threads, kept within 2 to 16. 0 and 1 give 2, 4 gives 8,
        // and both 64 and the largest 32-bit count give 16.
        EXPECT_EQ(worker_count_for(c.hardware), c.workers) << "hardware threads " << c.hardware;
    }
}

TEST(ConfigRecord, DefaultsAreValidAndEachRangeEdgeIsChecked) {
    // The untouched defaults must pass, since every case below changes one or two fields from
    // them.
    EXPECT_TRUE(Config{}.is_valid());
    struct Case {
        const char *what;
        void (*mutate)(Config &);
        bool valid;
    } cases[] = {
        {"workers 128", [](Config &c) { c.io_worker_count = 128; }, true},
        {"workers 129", [](Config &c) { c.io_worker_count = 129; }, false},
        {"pool max 0", [](Config &c) { c.buffer_pool_max = 0; }, false},
        {"buffer size 0", [](Config &c) { c.buffer_size = 0; }, false},
        {"close timeout 0", [](Config &c) { c.close_timeout_ms = 0; }, false},
        {"close timeout 30000", [](Config &c) { c.close_timeout_ms = 30000; }, true},
        {"close timeout 30001", [](Config &c) { c.close_timeout_ms = 30001; }, false},
        {"per key above total", [](Config &c) { c.handle_pool_max_total = 10; }, false},
        {"per key equals total",
         [](Config &c) { c.handle_pool_max_per_key = c.handle_pool_max_total = 10; }, true},
        {"per key 0", [](Config &c) { c.handle_pool_max_per_key = 0; }, false},
        {"queue depth 4096", [](Config &c) { c.io_uring_queue_depth = 4096; }, true},
        {"queue depth 4097", [](Config &c) { c.io_uring_queue_depth = 4097; }, false},
        {"batch 257", [](Config &c) { c.iocp_batch_size = 257; }, false},
        {"latency 10001", [](Config &c) { c.adaptive_target_latency_us = 10001; }, false},
    };
    // Each case starts from a fresh default Config, so no change carries into the next. Setting
    // only the total to 10 fails because the default per-key limit is above 10, while setting both
    // to 10 passes.
    for (const auto &c : cases) {
        Config config;
        c.mutate(config);
        EXPECT_EQ(config.is_valid(), c.valid) << c.what;
    }
}

TEST(ConfigRecord, ReadersSeeStoredValuesAndResetRestoresDefaults) {
    Config changed;
    changed.buffer_size = 4096;
    // store_config replaces the process-wide record that read_setting reads.
    store_config(changed);
    EXPECT_EQ(read_setting(&Config::buffer_size), 4096u);
    // Resetting also keeps later tests from seeing the 4096 stored above. 65536 is the default
    // buffer_size.
    reset_config_record();
    EXPECT_EQ(read_setting(&Config::buffer_size), 65536u);
}

}  // namespace
}  // namespace quillmoss
