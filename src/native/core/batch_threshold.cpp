/*
 * Turns result arrival times into a batch-size limit. Each arrival stores the microsecond gap
 * since the previous one in a 128-slot ring. On every 16th arrival, when adaptive, the target
 * latency is divided by the median gap.
 */
#include "core/batch_threshold.h"

#include <algorithm>
#include <cmath>

namespace quillmoss {

BatchThreshold::BatchThreshold(uint64_t max_batch, bool adaptive,
                               uint32_t target_latency_us) noexcept
    : max_batch_(max_batch),
      adaptive_(adaptive),
      target_latency_us_(target_latency_us),
      threshold_(max_batch) {}

void BatchThreshold::record_arrival(int64_t now_ns) noexcept {
    if (sample_count_ == 0) {
        // No previous arrival to measure from: seed with a neutral 1 ms.
        gap_samples_[0] = kFirstGapUs;
        // Slot 0 holds the seed, so the first measured gap lands in slot 1.
        sample_index_ = 1;
        sample_count_ = 1;
    } else {
        // A backwards clock gives a gap of 0, and gaps are capped at one second.
        int64_t gap_ns = std::max<int64_t>(now_ns - last_arrival_ns_, 0);
        record_gap(std::min<uint64_t>(static_cast<uint64_t>(gap_ns) / 1000, kMaxGapUs));
    }
    last_arrival_ns_ = now_ns;
    if (++arrivals_since_recompute_ >= kRecomputeEvery) {
        arrivals_since_recompute_ = 0;
        recompute();
    }
}

void BatchThreshold::record_gap(uint64_t gap_us) noexcept {
    gap_samples_[sample_index_] = gap_us;
    sample_index_ = (sample_index_ + 1) % kSampleCapacity;
    if (sample_count_ < kSampleCapacity) ++sample_count_;
}

void BatchThreshold::recompute() noexcept {
    // Below four samples the previous threshold stays, starting as max_batch.
    if (!adaptive_ || sample_count_ < 4) return;
    // A copy is sorted because nth_element reorders in place and would scramble the ring.
    std::array<uint64_t, kSampleCapacity> scratch = gap_samples_;
    uint64_t median = median_of(scratch.data(), std::min(sample_count_, kSampleCapacity));
    threshold_ = threshold_for(target_latency_us_, median, max_batch_);
}

uint64_t BatchThreshold::median_of(uint64_t *samples, uint64_t count) noexcept {
    uint64_t *mid = samples + count / 2;
    std::nth_element(samples, mid, samples + count);
    uint64_t median = *mid;
    // Gaps 2,4,6,8: mid is 6, the lower half's largest is 4, so the median is 5.
    if (count % 2 == 0) {
        uint64_t lower = *std::max_element(samples, mid);
        median = (lower + median) / 2;
    }
    return median == 0 ? 1 : median;
}

uint64_t BatchThreshold::threshold_for(uint32_t target_latency_us, uint64_t median_us,
                                       uint64_t max_batch) noexcept {
    // Target 5000 us over median 2000 us gives 2.5, which rounds to 3.
    double ratio = static_cast<double>(target_latency_us) / static_cast<double>(median_us);
    auto rounded = static_cast<uint64_t>(std::llround(ratio));
    // The upper bound of at least 1 keeps clamp's bounds ordered when max_batch is 0.
    return std::clamp<uint64_t>(rounded, 1, std::max<uint64_t>(max_batch, 1));
}

}  // namespace quillmoss
