/*
 * Tests BatchThreshold, which records arrival times and derives a batch size limit from the median
 * gap between arrivals. after_gaps builds a record from a list of gaps in microseconds, and gaps
 * builds that list from two runs of equal gaps. The cases check worked thresholds, the warm-up
 * before sixteen arrivals, the fixed limit when adaptation is off, and the static median and
 * rounding helpers.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/batch_threshold.h"

namespace quillmoss {
namespace {

constexpr int64_t kUs = 1000;  // nanoseconds per microsecond

// Feeds arrivals separated by `gaps_us` after a first arrival at t = 0.
BatchThreshold after_gaps(const std::vector<int64_t> &gaps_us, bool adaptive = true) {
    // The expected thresholds below equal 1000 divided by the median gap in microseconds, rounded,
    // then kept between 1 and this 64.
    BatchThreshold loop_record(64, adaptive, 1000);
    int64_t now = 1'000'000 * kUs;
    loop_record.record_arrival(now);
    for (int64_t gap : gaps_us) {
        now += gap * kUs;
        loop_record.record_arrival(now);
    }
    return loop_record;
}

std::vector<int64_t> gaps(int first_count, int64_t first, int second_count, int64_t second) {
    std::vector<int64_t> out(first_count, first);
    out.insert(out.end(), second_count, second);
    return out;
}

TEST(BatchThreshold, WorkedExamplesAtTheSixteenthArrival) {
    // 1000 / 30 = 33.3 rounds to 33, and 1000 / 25 = 40. Moving one gap from the 30 run to the 20
    // run puts the median on the boundary between the two runs.
    EXPECT_EQ(after_gaps(gaps(7, 20, 8, 30)).threshold(), 33u);  // median 30
    EXPECT_EQ(after_gaps(gaps(8, 20, 7, 30)).threshold(), 40u);  // median (20 + 30) / 2
}

TEST(BatchThreshold, LimitStaysAtMaxBatchUntilSixteenArrivals) {
    // 14 gaps make 15 arrivals, one short of sixteen. The limit is still the maximum of 64, even
    // though gaps of 100 µs would give 10.
    BatchThreshold loop_record = after_gaps(gaps(14, 100, 0, 0));
    EXPECT_EQ(loop_record.size_limit(), 64u);
}

TEST(BatchThreshold, ThresholdFollowsArrivalRate) {
    struct Case {
        int64_t gap_us;
        uint64_t threshold;
    } cases[] = {{100, 10}, {250, 4}, {3, 64}, {2000, 1}, {5'000'000, 1}};
    // Traced through the rule: 100 gives 10 and 250 gives 4. A gap of 3 gives 333, capped to 64. A
    // gap of 2000 gives 0.5, which rounds up to 1. 5,000,000 is held at the floor of 1.
    for (const auto &c : cases) {
        // Enough arrivals that the seeded first sample is outvoted.
        EXPECT_EQ(after_gaps(gaps(31, c.gap_us, 0, 0)).threshold(), c.threshold) << c.gap_us;
    }
}

TEST(BatchThreshold, FixedLimitWhenNotAdaptive) {
    // Adaptive, these 2000 µs gaps would give 1. With adaptation off, the limit stays at the
    // maximum.
    BatchThreshold loop_record = after_gaps(gaps(31, 2000, 0, 0), false);
    EXPECT_EQ(loop_record.size_limit(), 64u);
}

TEST(BatchThreshold, MedianAndRoundingRules) {
    uint64_t zeros[] = {0, 0, 0, 0};
    // All-zero samples give a median of 1, not 0.
    EXPECT_EQ(BatchThreshold::median_of(zeros, 4), 1u);
    uint64_t odd[] = {9, 1, 5};
    // An odd count takes the middle of the sorted values 1, 5, 9.
    EXPECT_EQ(BatchThreshold::median_of(odd, 3), 5u);
    EXPECT_EQ(BatchThreshold::threshold_for(1000, 400, 64), 3u);  // 2.5 rounds away from zero
    // 1000 / 1,000,000 would round to 0, but the result never goes below 1.
    EXPECT_EQ(BatchThreshold::threshold_for(1000, 1'000'000, 64), 1u);
}

}  // namespace
}  // namespace quillmoss
