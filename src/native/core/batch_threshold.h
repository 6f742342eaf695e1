// Adaptive batch-size arithmetic of the loop loop_record.
//
// Keeps a ring of the gaps between consecutive results and turns their median
// into the number of results that may share one loop wake-up. No locking of
// its own: the loop_record calls it under its mutex.
// Interpreter-free, so the arithmetic is testable natively.
#pragma once

#include <array>
#include <cstdint>

namespace quillmoss {

class BatchThreshold {
public:
    static constexpr uint64_t kSampleCapacity = 128;
    static constexpr uint64_t kRecomputeEvery = 16;
    static constexpr uint64_t kFirstGapUs = 1000;
    static constexpr uint64_t kMaxGapUs = 1'000'000;

    BatchThreshold(uint64_t max_batch, bool adaptive, uint32_t target_latency_us) noexcept;

    // Records one result arriving at `now_ns` (steady clock) and recomputes
    // the threshold on every 16th call.
    void record_arrival(int64_t now_ns) noexcept;

    // How many queued results wake the loop.
    uint64_t size_limit() const noexcept { return adaptive_ ? threshold_ : max_batch_; }
    uint64_t threshold() const noexcept { return threshold_; }

    // Median of the samples, fraction dropped, 0 counted as 1.
    static uint64_t median_of(uint64_t *samples, uint64_t count) noexcept;
    // target / median rounded half away from zero, clamped to [1, max_batch].
    static uint64_t threshold_for(uint32_t target_latency_us, uint64_t median_us,
                                  uint64_t max_batch) noexcept;

private:
    void record_gap(uint64_t gap_us) noexcept;
    void recompute() noexcept;

    uint64_t max_batch_;
    bool adaptive_;
    uint32_t target_latency_us_;
    uint64_t threshold_;
    int64_t last_arrival_ns_ = 0;
    std::array<uint64_t, kSampleCapacity> gap_samples_{};
    uint64_t sample_index_ = 0;
    uint64_t sample_count_ = 0;
    uint64_t arrivals_since_recompute_ = 0;
};

}  // namespace quillmoss
