// Process-wide configuration record.
//
// Owns: the one `Config` record and its reader-writer lock `config_lock()`.
// Locking: writers (`configure`, `reset_config`) take the lock exclusively for
// the final write only; every reader takes it shared and reads one field per
// hold (`read_setting`). Nothing else is ever held together with it except the
// first-binding locks of a backend, which are taken before it.
// Interpreter-free: native tests link this unit without Python.
#pragma once

#include <cstdint>
#include <shared_mutex>

namespace quillmoss {

struct Config {
    uint32_t io_worker_count = 0;  // 0 = automatic (default_worker_count)
    uint64_t buffer_pool_max = 512;
    uint64_t buffer_size = 65536;
    uint32_t close_timeout_ms = 4000;
    uint64_t handle_pool_max_per_key = 64;
    uint64_t handle_pool_max_total = 2048;
    uint32_t iocp_batch_size = 64;
    uint32_t io_uring_queue_depth = 256;
    bool io_uring_sqpoll = false;
    bool adaptive_batch = true;
    uint32_t adaptive_target_latency_us = 1000;

    // True when every field lies in its accepted range and the handle-pool
    // pair is ordered.
    bool is_valid() const noexcept;
};

// The record itself, created with the defaults on first access.
Config &config_record() noexcept;
std::shared_mutex &config_lock() noexcept;

// Reads one field under its own shared hold.
template <typename T>
T read_setting(T Config::*field) {
    std::shared_lock lock(config_lock());
    return config_record().*field;
}

Config config_snapshot();
void store_config(const Config &next);
void reset_config_record();

// Worker count used wherever io_worker_count is 0: twice the hardware
// threads (a report of 0 counts as 1), capped at 16.
uint32_t default_worker_count() noexcept;
uint32_t worker_count_for(uint32_t hardware_threads) noexcept;

// io_worker_count, or default_worker_count() when that is 0.
uint32_t effective_worker_count();

// In a child made by fork(): the lock may have been held by a thread that
// does not exist there.
void config_after_fork_in_child() noexcept;

}  // namespace quillmoss
