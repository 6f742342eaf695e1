// The life of one asynchronous operation as a single atomic state.
//
// An operation has two sides that finish independently: the executor (a pool
// worker or the kernel, which owns the transfer and its memory until it
// returns) and the delivery (the future, settled on the loop thread). The
// state records both in one byte, so that every end is decided by exactly one
// compare-and-swap and everything the operation holds is released exactly
// once, by whoever makes the last transition:
//
//   from \ event   begin      finish             deliver        withdraw          cancel
//   Queued         Running    -                  -              Queued+W (yes)    Cancelled
//   (release) Running        -          Completed          -              Running+W (yes)   -
//   Completed      -          -                  Delivered      Completed+W (yes) -
//                                                (deliver, then release)
//   Queued+W       Running+W  -                  -              - (no)            Cancelled
//   (release) Running+W      -          Completed+W        -              - (no)            -
//                             (release)
//   Completed+W    -          -                  - (release)    - (no)            -
//
// W ("withdrawn") means the delivery was taken away from the operation: by
// cleanup(), by its loop going away, or at exit. The withdrawer settles the
// future itself (fails or drops it); the operation still runs to completion
// (a write still lands) and its executor or holder releases the rest.
// Ends: Delivered, Cancelled (never started; released by the canceller),
// Completed+W (released by whoever saw the last transition). "-" is an event
// that cannot happen in that state (a bug) or, for withdraw and cancel, a
// refusal that changes nothing.
// Interpreter-free; any thread; lock-free.
#pragma once

#include <atomic>
#include <cstdint>

namespace quillmoss {

class OperationState {
public:
    enum Phase : uint8_t { Queued = 0, Running = 1, Completed = 2, Delivered = 3, Cancelled = 4 };
    static constexpr uint8_t kWithdrawn = 0x10;
    static constexpr uint8_t kPhaseMask = 0x0f;

    // What the caller of finish() or deliver() must do next.
    enum class Next : uint8_t { Deliver, Release };

    void reset() noexcept { state_.store(Queued, std::memory_order_relaxed); }

    // The executor takes the operation. False when it was cancelled first:
    // the executor must not start the transfer (the canceller released it).
    bool begin() noexcept {
        uint8_t seen = state_.load(std::memory_order_acquire);
        while ((seen & kPhaseMask) == Queued) {
            uint8_t next = static_cast<uint8_t>((seen & kWithdrawn) | Running);
            if (state_.compare_exchange_weak(seen, next, std::memory_order_acq_rel)) return true;
        }
        return false;
    }

    // The executor is done with the transfer. Deliver: hand the result to the
    // loop; Release: the delivery was withdrawn, release everything now.
    Next finish() noexcept {
        uint8_t seen = state_.load(std::memory_order_acquire);
        for (;;) {
            uint8_t next = static_cast<uint8_t>((seen & kWithdrawn) | Completed);
            if (state_.compare_exchange_weak(seen, next, std::memory_order_acq_rel)) {
                return (seen & kWithdrawn) != 0 ? Next::Release : Next::Deliver;
            }
        }
    }

    // The loop thread is about to settle the future with the result. True:
    // deliver it, then release; false: the delivery was withdrawn meanwhile,
    // only release.
    bool deliver() noexcept {
        uint8_t expected = Completed;
        return state_.compare_exchange_strong(expected, Delivered, std::memory_order_acq_rel);
    }

    // Takes the delivery away (cleanup, loop gone, exit). True when this call
    // took it: the caller now settles the future; false when it was already
    // delivered, cancelled or withdrawn.
    bool withdraw() noexcept {
        uint8_t seen = state_.load(std::memory_order_acquire);
        for (;;) {
            uint8_t phase = seen & kPhaseMask;
            if ((seen & kWithdrawn) != 0 || phase == Delivered || phase == Cancelled) return false;
            if (state_.compare_exchange_weak(seen, static_cast<uint8_t>(seen | kWithdrawn),
                                             std::memory_order_acq_rel)) {
                return true;
            }
        }
    }

    // Withdraws an operation no executor has taken yet. True: it will never
    // run, and the caller releases it.
    bool cancel() noexcept {
        uint8_t seen = state_.load(std::memory_order_acquire);
        while ((seen & kPhaseMask) == Queued) {
            if (state_.compare_exchange_weak(seen, Cancelled, std::memory_order_acq_rel))
                return true;
        }
        return false;
    }

    uint8_t raw() const noexcept { return state_.load(std::memory_order_acquire); }
    bool withdrawn() const noexcept { return (raw() & kWithdrawn) != 0; }

private:
    std::atomic<uint8_t> state_{Queued};
};

}  // namespace quillmoss
