/*
 * Holds the one process-wide Config, built with its defaults on first use and guarded by a
 * shared_mutex. Readers take a whole copy or one field under a shared hold, writers replace the
 * whole record under an exclusive hold. The worker count falls back to a hardware-based default
 * that is computed once.
 */
#include "config/config.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <thread>

namespace quillmoss {

bool Config::is_valid() const noexcept {
    // An io_worker_count of 0 passes, since it means automatic.
    return io_worker_count <= 128 && buffer_pool_max != 0 && buffer_size != 0 &&
           close_timeout_ms >= 1 && close_timeout_ms <= 30000 && handle_pool_max_per_key != 0 &&
           handle_pool_max_per_key <= handle_pool_max_total && iocp_batch_size >= 1 &&
           iocp_batch_size <= 256 && io_uring_queue_depth >= 1 && io_uring_queue_depth <= 4096 &&
           adaptive_target_latency_us >= 1 && adaptive_target_latency_us <= 10000;
}

Config &config_record() noexcept {
    static Config record;
    return record;
}

std::shared_mutex &config_lock() noexcept {
    static std::shared_mutex lock;
    return lock;
}

// A copy, so several fields are read from the same state.
Config config_snapshot() {
    std::shared_lock lock(config_lock());
    return config_record();
}

void store_config(const Config &next) {
    std::unique_lock lock(config_lock());
    config_record() = next;
}

void reset_config_record() { store_config(Config{}); }

// A new mutex is built in place without destroying the old one, so a hold left by a vanished
// thread is discarded.
void config_after_fork_in_child() noexcept { new (&config_lock()) std::shared_mutex(); }

uint32_t worker_count_for(uint32_t hardware_threads) noexcept {
    // The 64-bit math keeps the doubling from overflowing. For example, 0 threads gives 2, 4 gives
    // 8, and 12 gives 24, which is capped to 16.
    uint64_t threads = hardware_threads == 0 ? 1 : hardware_threads;
    return static_cast<uint32_t>(std::min<uint64_t>(threads * 2, 16));
}

uint32_t default_worker_count() noexcept {
    // Asked once (the module asks at import): the answer is read from
    // /sys, which no open on the loop thread should do again.
    static const uint32_t count = worker_count_for(std::thread::hardware_concurrency());
    return count;
}

uint32_t effective_worker_count() {
    uint32_t configured = read_setting(&Config::io_worker_count);
    return configured != 0 ? configured : default_worker_count();
}

}  // namespace quillmoss
