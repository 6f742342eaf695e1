/*
 * Reads, changes and resets the module's configuration through Python dictionaries. configure
 * copies the current snapshot, overwrites only the fields whose keys are present, range-checks the
 * copy and stores it whole; then the buffer-pool limit is pushed to BufferPool. Any failed cast or
 * check throws before store_config, so the stored configuration stays as it was. Keys it does not
 * name are ignored.
 */
#include "binding/config_bindings.h"

#include <stdexcept>

#include "config/config.h"
#include "core/buffer_pool.h"

namespace nb = nanobind;

namespace quillmoss {
namespace {

// Converts options[key] into `field` when the key is present.
template <typename T>
void take_option(const nb::dict &options, const char *key, T &field) {
    // A value of the wrong type makes nb::cast throw here, which also leaves the stored
    // configuration untouched.
    if (options.contains(key)) field = nb::cast<T>(options[key]);
}

// BufferPool keeps its own limit, so it is re-read from the stored configuration after every store
// or reset; otherwise the pool would keep the old limit.
void apply_buffer_pool_limit() { BufferPool::set_limit(read_setting(&Config::buffer_pool_max)); }

}  // namespace

void configure(const nb::dict &options) {
    Config next = config_snapshot();
    // Keys are visited in this fixed order, so the first bad key decides
    // which error a caller sees.
    take_option(options, "handle_pool_max_per_key", next.handle_pool_max_per_key);
    take_option(options, "handle_pool_max_total", next.handle_pool_max_total);
    take_option(options, "io_worker_count", next.io_worker_count);
    // Checked before later keys are read: with io_worker_count 200 and a bad buffer_size, the
    // caller sees the worker-count error.
    if (next.io_worker_count > 128) throw nb::value_error("io_worker_count must be 0-128");
    take_option(options, "buffer_pool_max", next.buffer_pool_max);
    take_option(options, "buffer_size", next.buffer_size);
    take_option(options, "close_timeout_ms", next.close_timeout_ms);
    take_option(options, "io_uring_queue_depth", next.io_uring_queue_depth);
    take_option(options, "iocp_batch_size", next.iocp_batch_size);
    // Zero counts as out of range, as does anything above 256.
    if (next.iocp_batch_size == 0 || next.iocp_batch_size > 256) {
        throw nb::value_error("iocp_batch_size must be 1-256");
    }
    take_option(options, "io_uring_sqpoll", next.io_uring_sqpoll);
    take_option(options, "adaptive_batch", next.adaptive_batch);
    take_option(options, "adaptive_target_latency_us", next.adaptive_target_latency_us);
    if (next.adaptive_target_latency_us == 0 || next.adaptive_target_latency_us > 10000) {
        throw nb::value_error("adaptive_target_latency_us must be 1-10000");
    }
    if (!next.is_valid()) throw std::invalid_argument("Invalid configuration");
    // Only reached when every check passed, so a partly bad dictionary applies nothing.
    store_config(next);
    apply_buffer_pool_limit();
}

nb::dict get_config() {
    Config current = config_snapshot();
    nb::dict result;
    result["handle_pool_max_per_key"] = current.handle_pool_max_per_key;
    result["handle_pool_max_total"] = current.handle_pool_max_total;
    result["io_worker_count"] = current.io_worker_count;
    result["buffer_pool_max"] = current.buffer_pool_max;
    result["buffer_size"] = current.buffer_size;
    result["close_timeout_ms"] = current.close_timeout_ms;
    result["iocp_batch_size"] = current.iocp_batch_size;
    result["io_uring_queue_depth"] = current.io_uring_queue_depth;
    result["io_uring_sqpoll"] = current.io_uring_sqpoll;
    result["adaptive_batch"] = current.adaptive_batch;
    result["adaptive_target_latency_us"] = current.adaptive_target_latency_us;
    return result;
}

void reset_config() {
    reset_config_record();
    apply_buffer_pool_limit();
}

}  // namespace quillmoss
