// A move-only callable without arguments or result, stored inline.
//
// The worker pool queues one of these per blocking operation. Small callables
// (the I/O tasks carry four words) live inside the object, so queueing an
// operation allocates nothing; larger ones fall back to the heap.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace quillmoss {

class Task {
public:
    static constexpr size_t kInlineSize = 48;

    Task() noexcept = default;

    template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Task>>>
    Task(F &&callable) {  // NOLINT: implicit by design, like std::function
        using Fn = std::decay_t<F>;
        // Both size tests are constants of each instantiation; the redundancy
        // check sees two equal constants where two different questions stand.
        // NOLINTNEXTLINE(misc-redundant-expression)
        if constexpr (sizeof(Fn) <= kInlineSize && alignof(Fn) <= alignof(std::max_align_t) &&
                      std::is_nothrow_move_constructible_v<Fn>) {
            new (storage_) Fn(std::forward<F>(callable));
            ops_ = &inline_ops<Fn>;
        } else {
            *reinterpret_cast<Fn **>(storage_) = new Fn(std::forward<F>(callable));
            ops_ = &heap_ops<Fn>;
        }
    }

    Task(Task &&other) noexcept { take(other); }
    Task &operator=(Task &&other) noexcept {
        if (this != &other) {
            reset();
            take(other);
        }
        return *this;
    }
    Task(const Task &) = delete;
    Task &operator=(const Task &) = delete;
    ~Task() { reset(); }

    explicit operator bool() const noexcept { return ops_ != nullptr; }
    void operator()() { ops_->invoke(storage_); }

private:
    struct Ops {
        void (*invoke)(void *);
        void (*move)(void *from, void *to) noexcept;
        void (*destroy)(void *) noexcept;
    };

    template <typename Fn>
    static constexpr Ops inline_ops = {
        [](void *s) { (*static_cast<Fn *>(s))(); },
        [](void *from, void *to) noexcept {
            new (to) Fn(std::move(*static_cast<Fn *>(from)));
            static_cast<Fn *>(from)->~Fn();
        },
        [](void *s) noexcept { static_cast<Fn *>(s)->~Fn(); },
    };

    template <typename Fn>
    static constexpr Ops heap_ops = {
        [](void *s) { (**static_cast<Fn **>(s))(); },
        [](void *from, void *to) noexcept { *static_cast<Fn **>(to) = *static_cast<Fn **>(from); },
        [](void *s) noexcept { delete *static_cast<Fn **>(s); },
    };

    void take(Task &other) noexcept {
        if (other.ops_ != nullptr) {
            other.ops_->move(other.storage_, storage_);
            ops_ = other.ops_;
            other.ops_ = nullptr;
        }
    }
    void reset() noexcept {
        if (ops_ != nullptr) {
            ops_->destroy(storage_);
            ops_ = nullptr;
        }
    }

    alignas(std::max_align_t) unsigned char storage_[kInlineSize];
    const Ops *ops_ = nullptr;
};

}  // namespace quillmoss
