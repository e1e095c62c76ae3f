#pragma once

// The socket whose system handle all its copies share, and the socket library's start-up step.
// A socket and all its copies belong to one thread: the count of sharers is a plain integer, and
// a close through one copy takes the handle from all of them.

#include "vexa/net/counted.hpp"
#include "vexa/platform.hpp"

namespace vexa {

// How a receive that returns its error beside its count takes what is queued; or them together.
constexpr int receive_waiting = 0;                      // waits for data where none is queued
constexpr int receive_nowait = platform::recv_nowait;   // returns at once, would_block() if none
constexpr int receive_peek = platform::recv_peek;       // copies and leaves it queued
constexpr int receive_discard = platform::recv_discard; // TCP: drops it uncopied, buffer may be null

// A send that returns at once with what the buffer took, would_block() where it took nothing.
constexpr int send_nowait = platform::send_nowait;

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
    basic_rawsocket(const basic_rawsocket&) = default;
    basic_rawsocket& operator=(const basic_rawsocket&) = default;
    virtual ~basic_rawsocket() = default;

    // A fresh handle of our own; copies that shared the old one keep it.
    virtual handle_type open() { return open_handle().value; }

    // Closes the handle for every copy; the counter stays with its owners.
    virtual void close() {
        shared_counter* c = counter_.get();
        if (c == nullptr) return;
        if (c->handle != platform::invalid_handle) platform::close_socket(c->handle);
        c->handle = platform::invalid_handle;
    }

    handle_type handle() const {
        return counter_.get() == nullptr ? platform::invalid_handle : counter_.get()->handle;
    }

protected:
    bool has_counter() const { return counter_.get() != nullptr; }

    // What open() does, with the system's refusal for the caller's socket_error.
    platform::result<handle_type> open_handle() {
        counter_.release();
        const platform::result<handle_type> made = platform::open_socket(Family, Type, Protocol);
        counter_.adopt(new shared_counter(made.value));
        return made;
    }

    // Takes ownership of a handle made elsewhere (accept, dup), in place of our share.
    void adopt(handle_type h) {
        counter_.release();
        counter_.adopt(new shared_counter(h));
    }

private:
    // The last owner closes the handle, then deletes the counter.
    struct close_and_delete {
        void operator()(shared_counter* c) const noexcept {
            if (c->handle != platform::invalid_handle) platform::close_socket(c->handle);
            delete c;
        }
    };

    detail::counted<shared_counter, close_and_delete> counter_;
};

} // namespace vexa
