// The operation state machine: every end is reached from every state it can
// be reached from, and whatever the interleaving of executor, loop thread,
// cleanup and canceller, exactly one party releases the operation and at
// most one delivers it (none when it was withdrawn or cancelled).
#include "core/operation_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace quillmoss {
namespace {

using Next = OperationState::Next;

// Drives one operation to its end along a scripted road and counts who
// delivers and who releases.
struct Outcome {
    int delivered = 0;
    int released = 0;
    int withdrawn_by_caller = 0;  // withdraw() that took the delivery
};

// The executor's road: begin, finish, then the loop thread's settle.
void run_executor_and_loop(OperationState &state, Outcome &out) {
    if (!state.begin()) return;  // cancelled: the canceller released it
    if (state.finish() == Next::Release) {
        ++out.released;
        return;
    }
    if (state.deliver()) ++out.delivered;
    ++out.released;
}

TEST(OperationState, PlainRoadDeliversOnceAndReleasesOnce) {
    OperationState state;
    Outcome out;
    run_executor_and_loop(state, out);
    EXPECT_EQ(out.delivered, 1);
    EXPECT_EQ(out.released, 1);
    EXPECT_EQ(state.raw(), OperationState::Delivered);
    EXPECT_FALSE(state.withdraw()) << "a delivered operation has nothing left to withdraw";
    EXPECT_FALSE(state.cancel());
}

struct WithdrawAt {
    const char *name;
    int steps_before;  // 0: queued, 1: running, 2: completed
};

class WithdrawInEveryPhase : public ::testing::TestWithParam<WithdrawAt> {};

TEST_P(WithdrawInEveryPhase, WithdrawnOperationRunsToTheEndButIsNeverDelivered) {
    OperationState state;
    Outcome out;
    int steps = GetParam().steps_before;
    bool began = false;
    Next next = Next::Deliver;
    if (steps >= 1) began = state.begin();
    if (steps >= 2) next = state.finish();
    ASSERT_TRUE(state.withdraw());
    EXPECT_TRUE(state.withdrawn());
    EXPECT_FALSE(state.withdraw()) << "only one withdrawer takes the delivery";
    if (steps == 0) {
        EXPECT_TRUE(state.begin()) << "a withdrawn operation still runs (a write still lands)";
        EXPECT_EQ(state.finish(), Next::Release);
        ++out.released;
    } else if (steps == 1) {
        ASSERT_TRUE(began);
        EXPECT_FALSE(state.cancel()) << "a running operation cannot be cancelled";
        EXPECT_EQ(state.finish(), Next::Release);
        ++out.released;
    } else {
        ASSERT_EQ(next, Next::Deliver);
        EXPECT_FALSE(state.deliver())
            << "the holder of a completed, withdrawn operation only releases";
        ++out.released;
    }
    EXPECT_EQ(out.released, 1);
    EXPECT_EQ(out.delivered, 0);
}

INSTANTIATE_TEST_SUITE_P(Phases, WithdrawInEveryPhase,
                         ::testing::Values(WithdrawAt{"queued", 0}, WithdrawAt{"running", 1},
                                           WithdrawAt{"completed", 2}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(OperationState, CancelOnlyBeforeAnExecutorTookIt) {
    OperationState queued;
    EXPECT_TRUE(queued.cancel());
    EXPECT_EQ(queued.raw(), OperationState::Cancelled);
    EXPECT_FALSE(queued.begin()) << "the executor must not start a cancelled transfer";
    EXPECT_FALSE(queued.withdraw());
    EXPECT_FALSE(queued.cancel());

    OperationState withdrawn_in_queue;
    ASSERT_TRUE(withdrawn_in_queue.withdraw());
    EXPECT_TRUE(withdrawn_in_queue.cancel())
        << "withdrawn but never started: the canceller releases it";
    EXPECT_FALSE(withdrawn_in_queue.begin());

    OperationState running;
    ASSERT_TRUE(running.begin());
    EXPECT_FALSE(running.cancel());
    OperationState completed;
    completed.finish();
    EXPECT_FALSE(completed.cancel());
}

TEST(OperationState, ResetMakesARecycledRecordQueuedAgain) {
    OperationState state;
    state.withdraw();
    state.finish();
    state.reset();
    EXPECT_EQ(state.raw(), OperationState::Queued);
    EXPECT_FALSE(state.withdrawn());
}

// Many operations, each raced by an executor thread (begin, finish, then
// the loop's deliver), a cleanup thread (withdraw) and a canceller (cancel).
// Whatever wins, each operation ends released exactly once, is delivered at
// most once, and never both delivered and withdrawn or cancelled.
TEST(OperationState, RacingEndsReleaseEachOperationExactlyOnce) {
    constexpr int kOperations = 20000;
    std::vector<OperationState> states(kOperations);
    std::vector<std::atomic<int>> released(kOperations);
    std::vector<std::atomic<int>> delivered(kOperations);
    std::vector<std::atomic<int>> withdrawn(kOperations);
    std::vector<std::atomic<int>> cancelled(kOperations);
    std::atomic<bool> go{false};

    auto executor = [&] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < kOperations; ++i) {
            if (!states[i].begin()) continue;
            if (states[i].finish() == Next::Release) {
                released[i]++;
                continue;
            }
            if (states[i].deliver()) delivered[i]++;
            released[i]++;
        }
    };
    auto withdrawer = [&] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < kOperations; ++i) {
            if (states[i].withdraw()) withdrawn[i]++;
        }
    };
    auto canceller = [&] {
        while (!go.load()) std::this_thread::yield();
        for (int i = kOperations - 1; i >= 0; --i) {
            if (states[i].cancel()) {
                cancelled[i]++;
                released[i]++;
            }
        }
    };
    std::thread a(executor), b(withdrawer), c(canceller);
    go.store(true);
    a.join();
    b.join();
    c.join();

    int seen_delivered = 0, seen_withdrawn = 0, seen_cancelled = 0;
    for (int i = 0; i < kOperations; ++i) {
        ASSERT_EQ(released[i].load(), 1) << "operation " << i;
        ASSERT_LE(delivered[i] + withdrawn[i], 1) << "operation " << i;
        ASSERT_LE(delivered[i] + cancelled[i], 1) << "operation " << i;
        seen_delivered += delivered[i];
        seen_withdrawn += withdrawn[i];
        seen_cancelled += cancelled[i];
    }
    // Not a requirement of the machine, only a sign that the race was real:
    // with three threads over 20,000 operations each end is met.
    RecordProperty("delivered", seen_delivered);
    RecordProperty("withdrawn", seen_withdrawn);
    RecordProperty("cancelled", seen_cancelled);
}

}  // namespace
}  // namespace quillmoss
