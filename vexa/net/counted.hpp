#pragma once

// The share of a counted heap object that the socket's handle and the owning pointer both hold:
// copies share it, the last one lets go of it. One thread only: the count is a plain integer.

namespace vexa::detail {

// Counter: a heap object with an int count, 1 when made. Dispose(counter) ends it once the last
// share is released.
template<class Counter, class Dispose>
class counted {
public:
    counted() = default;
    counted(const counted& other) : counter_(other.counter_) {
        if (counter_ != nullptr) ++counter_->count;
    }

    // Self-assignment shares its counter, so the first test covers it.
    // NOLINTNEXTLINE(bugprone-unhandled-self-assignment)
    counted& operator=(const counted& other) {
        if (counter_ == other.counter_) return *this;
        // Share first: releasing ours may destroy the object that holds other.
        Counter* c = other.counter_;
        if (c != nullptr) ++c->count;
        release();
        counter_ = c;
        return *this;
    }

    ~counted() { release(); }

    Counter* get() const { return counter_; }

    // Takes a new counter (count 1) in place of our share.
    void adopt(Counter* c) noexcept {
        release();
        counter_ = c;
    }

    void release() noexcept {
        Counter* c = counter_;
        counter_ = nullptr;
        if (c != nullptr && --c->count == 0) dispose(c);
    }

private:
    // Out of line: inlined into a chain of copies' destructors, g++ 12 cannot
    // follow the count and reports -Wuse-after-free on the later ones.
    [[gnu::noinline]] static void dispose(Counter* c) noexcept { Dispose{}(c); }

    Counter* counter_ = nullptr;
};

} // namespace vexa::detail
