#pragma once

// The library's reference-counted owning pointer, through which the socket manager owns its
// sockets and handler copies. An owner and its copies belong to one thread: the count is plain.

namespace vexa {

// Reference-counted owner with a plain (not atomic) count: one thread only.
template<class T>
class shared_ptr {
public:
    // Its destruction deletes the object, through T's virtual destructor if any.
    class shared_counter {
    public:
        explicit shared_counter(T* p) : pointer(p) {}
        virtual ~shared_counter() { delete pointer; }
        shared_counter(const shared_counter&) = delete;
        shared_counter& operator=(const shared_counter&) = delete;

        T* pointer;
        int count = 1;
    };

    shared_ptr() = default;

    // Takes ownership; if the counter cannot be allocated the object is deleted.
    explicit shared_ptr(T* p) {
        try {
            counter_ = new shared_counter(p);
        } catch (...) {
            delete p;
            throw;
        }
    }

    shared_ptr(const shared_ptr& other) : counter_(other.counter_) {
        if (counter_ != nullptr) ++counter_->count;
    }

    // Self-assignment shares its counter, so the first test covers it.
    // NOLINTNEXTLINE(bugprone-unhandled-self-assignment)
    shared_ptr& operator=(const shared_ptr& other) {
        if (counter_ == other.counter_) return *this;
        // Share first: releasing ours may destroy the object that holds other.
        shared_counter* c = other.counter_;
        if (c != nullptr) ++c->count;
        release();
        counter_ = c;
        return *this;
    }

    virtual ~shared_ptr() { release(); }

    T* get() const { return counter_ == nullptr ? nullptr : counter_->pointer; }
    T* operator->() const { return get(); }
    T& operator*() const { return *get(); }

    // Owners of the object, 0 when empty.
    int use_count() const { return counter_ == nullptr ? 0 : counter_->count; }

private:
    void release() noexcept {
        shared_counter* c = counter_;
        counter_ = nullptr;
        if (c != nullptr && --c->count == 0) dispose(c);
    }

    // Out of line: inlined into a chain of copies' destructors, g++ 12 cannot
    // follow the count and reports -Wuse-after-free on the later ones.
    [[gnu::noinline]] static void dispose(shared_counter* c) noexcept { delete c; }

    shared_counter* counter_ = nullptr;
};

} // namespace vexa
