#pragma once

// The socket whose system handle all its copies share, and the socket library's start-up step.
// A socket and all its copies belong to one thread: the count of sharers is a plain integer, and
// a close through one copy takes the handle from all of them.

#include "vexa/platform.hpp"

namespace vexa {

// How a receive that returns its error beside its count takes what is queued; or them together.
constexpr int receive_waiting = 0;                      // waits for data where none is queued
constexpr int receive_nowait = platform::recv_nowait;   // returns at once, would_block() if none
constexpr int receive_peek = platform::recv_peek;       // copies and leaves it queued
constexpr int receive_discard = platform::recv_discard; // TCP: drops it uncopied, buffer may be null

// Starts the socket library before main: nothing to do on Linux, kept for systems that need it.
struct socket_startup {
    socket_startup() noexcept {}
};

namespace detail {
inline const socket_startup startup_step{};
}

template<int Type, int Family, int Protocol>
class basic_rawsocket {
public:
    using handle_type = platform::handle_type;

    // Owned by every copy of one socket; the last owner closes the handle, then deletes it.
    class shared_counter {
    public:
        explicit shared_counter(handle_type h) : handle(h) {}
        virtual ~shared_counter() = default;
        shared_counter(const shared_counter&) = delete;
        shared_counter& operator=(const shared_counter&) = delete;

        handle_type handle;
        int count = 1;
    };

    basic_rawsocket() = default;
    basic_rawsocket(const basic_rawsocket& other) { share(other.counter_); }
    basic_rawsocket& operator=(const basic_rawsocket& other) {
        if (this != &other) {
            shared_counter* c = other.counter_;
            // Take the new share before dropping ours: other may live inside what we release.
            if (c != nullptr) ++c->count;
            release();
            counter_ = c;
        }
        return *this;
    }
    virtual ~basic_rawsocket() { release(); }

    // A fresh handle of our own; copies that shared the old one keep it.
    virtual handle_type open() { return open_handle().value; }

    // Closes the handle for every copy; the counter stays with its owners.
    virtual void close() {
        if (counter_ == nullptr) return;
        if (counter_->handle != platform::invalid_handle) platform::close_socket(counter_->handle);
        counter_->handle = platform::invalid_handle;
    }

    handle_type handle() const { return counter_ == nullptr ? platform::invalid_handle : counter_->handle; }

protected:
    bool has_counter() const { return counter_ != nullptr; }

    // What open() does, with the system's refusal for the caller's socket_error.
    platform::result<handle_type> open_handle() {
        release();
        const platform::result<handle_type> made = platform::open_socket(Family, Type, Protocol);
        counter_ = new shared_counter(made.value);
        return made;
    }

    // Takes ownership of a handle made elsewhere (accept, dup), in place of our share.
    void adopt(handle_type h) {
        release();
        counter_ = new shared_counter(h);
    }

private:
    void share(shared_counter* c) {
        counter_ = c;
        if (c != nullptr) ++c->count;
    }

    void release() noexcept {
        shared_counter* c = counter_;
        counter_ = nullptr;
        if (c != nullptr && --c->count == 0) dispose(c);
    }

    // Out of line: inlined into a chain of copies' destructors, g++ 12 cannot
    // follow the count and reports -Wuse-after-free on the later ones.
    [[gnu::noinline]] static void dispose(shared_counter* c) noexcept {
        if (c->handle != platform::invalid_handle) platform::close_socket(c->handle);
        delete c;
    }

    shared_counter* counter_ = nullptr;
};

} // namespace vexa
