#pragma once

// The TCP socket that connects to one peer when it is made. A socket and its copies belong to one
// thread (they share one handle and its plain count).

#include "vexa/net/clock.hpp"
#include "vexa/net/rawsocket.hpp"
#include "vexa/net/sockaddress.hpp"
#include "vexa/net/socket_error.hpp"
#include "vexa/platform.hpp"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace vexa {

namespace tcp {

// A stream socket with the family's default protocol; its address carries TCP's number.
constexpr int kind_stream = platform::kind_stream;
constexpr int protocol_default = platform::protocol_default;
constexpr int protocol_tcp = platform::protocol_tcp;

// Selects the constructor that leaves the connecting to connect().
struct defer_connect_t {};
constexpr defer_connect_t defer_connect{};
// Tag: keep every address of the host and try them in turn (connect_each).
struct each_address_t {};
constexpr each_address_t each_address{};
// Tag: the socket takes a handle already connected to the address (connect_race).
struct connected_handle_t {};
constexpr connected_handle_t connected_handle{};

template<int Family>
class basic_socket : public basic_rawsocket<kind_stream, Family, protocol_default> {
    using base = basic_rawsocket<kind_stream, Family, protocol_default>;

public:
    using address_type = basic_sockaddress<Family, protocol_tcp>;
    using typename base::handle_type;

    // sockaddress_error leaves before any handle exists; socket_error after the
    // base has released what open() made.
    basic_socket(const std::string& host, int port) {
        address_.assign(host.c_str(), port);
        connect();
    }

    // The address only: connect() makes the connection, for a caller that times or bounds it.
    basic_socket(const std::string& host, int port, defer_connect_t) { address_.assign(host.c_str(), port); }

    // Every address of host, in the resolver's order, for connect_each(); address() is the first.
    basic_socket(const std::string& host, int port, defer_connect_t, each_address_t)
            : candidates_(address_type::assign_all(host.c_str(), port)) {
        address_ = candidates_.front();
    }

    // The addresses given, in their order, for connect_each(); address() is the first. Not empty.
    basic_socket(std::vector<address_type> candidates, defer_connect_t) : candidates_(std::move(candidates)) {
        address_ = candidates_.front();
    }

    // Owns handle, which is connected to peer.
    basic_socket(const address_type& peer, handle_type handle, connected_handle_t) : address_(peer) {
        this->adopt(handle);
        connected_ = true;
    }

    // Tries each address until one accepts the connection, all of them within limit_seconds
    // together (0: no limit); address() is then that one. When none does, the socket_error of the
    // last. later: addresses that the caller tries after these. While others follow, an address
    // that does not answer gets its share of what is left of the limit (without a limit,
    // silent_share seconds), so that a silent one cannot keep the others from being tried.
    static constexpr double silent_share = 10.0;
    void connect_each(double limit_seconds = 0, std::size_t later = 0) {
        if (candidates_.empty()) {
            connect(limit_seconds);
            return;
        }
        const double deadline = clock_seconds() + limit_seconds;
        for (std::size_t i = 0;; ++i) {
            address_ = candidates_[i];
            const std::size_t left = candidates_.size() - i + later;
            double limit = 0;
            if (limit_seconds > 0) {
                const double remaining = deadline - clock_seconds();
                if (remaining <= 0) throw socket_error("connect", platform::error_code::timed_out());
                limit = remaining / static_cast<double>(left);
            } else if (left > 1) {
                limit = silent_share;
            }
            try {
                connect(limit);
                return;
            } catch (const socket_error&) {
                if (i + 1 == candidates_.size()) throw;
            }
            // A socket whose connect failed is not connected again: a fresh handle for the next.
            const platform::result<handle_type> made = this->open_handle();
            if (!made.ok()) throw socket_error("socket", made.error);
        }
    }

    // limit_seconds above 0 gives up after that long with socket_error("connect", timed out);
    // else the system tries as long as it does (about two minutes where no SYN is answered).
    void connect(double limit_seconds = 0) {
        if (connected_) return;
        // A closed socket keeps its counter and so is not reopened here: connect
        // then fails on the invalid handle (a bad handle).
        if (!this->has_counter()) {
            const platform::result<handle_type> made = this->open_handle();
            if (!made.ok()) throw socket_error("socket", made.error);
        }
        // Whole milliseconds, rounded up; a limit beyond poll's int is none.
        const double ms = limit_seconds * 1000.0;
        if (limit_seconds > 0 && ms < 2147483647.0) {
            const int whole = static_cast<int>(ms);
            const platform::error_code refused =
                    platform::connect_within(this->handle(), address_.record(), whole + (ms > whole ? 1 : 0));
            if (refused.failed()) throw socket_error("connect", refused);
            connected_ = true;
            return;
        }
        platform::error_code refused = platform::connect(this->handle(), address_.record());
        if (refused.interrupted()) refused = platform::finish_interrupted_connect(this->handle());
        if (refused.failed()) throw socket_error("connect", refused);
        connected_ = true;
    }

    bool connected() const { return connected_; }

    void close() override {
        base::close();
        connected_ = false;
    }

    virtual long send(const std::string& text) { return send(text.data(), text.size()); }

    // The seam adds MSG_NOSIGNAL: a reset peer gives -1 (a broken pipe), not SIGPIPE.
    virtual long send(const void* buf, std::size_t len) {
        return platform::send(this->handle(), buf, len, 0).value;
    }

    virtual long recv(void* buf, std::size_t size) {
        return platform::recv(this->handle(), buf, size, 0).value;
    }

    // The count with its error beside it (error cleared on success), as the system gave them.
    // flags: send_nowait, or 0 to wait for room.
    long send(const void* buf, std::size_t len, platform::error_code& error, int flags = 0) {
        const platform::result<long> n = platform::send(this->handle(), buf, len, flags);
        error = n.error;
        return n.value;
    }

    // flags: receive_nowait, receive_peek, receive_discard, or them together.
    long recv(void* buf, std::size_t size, platform::error_code& error, int flags = receive_waiting) {
        const platform::result<long> n = platform::recv(this->handle(), buf, size, flags);
        error = n.error;
        return n.value;
    }

    // Urgent data stays in the stream (SO_OOBINLINE), so that a counter of the stream sees it.
    platform::error_code set_urgent_inline() { return platform::set_urgent_inline(this->handle()); }

    // Small writes leave at once (TCP_NODELAY), whatever is in flight.
    platform::error_code set_no_delay() { return platform::set_no_delay(this->handle()); }

    // The receive side as the kernel knows it: buffer, bytes per round trip, round trip.
    platform::error_code read_receive_state(platform::tcp_receive_state& state) const {
        return platform::read_tcp_receive_state(this->handle(), state);
    }

    // What the receiving side shows of the transfer: round trip, segments out of order, window.
    platform::result<platform::tcp_receive_view> read_receive_view() const {
        return platform::read_tcp_receive_view(this->handle());
    }

    // The receive low mark (SO_RCVLOWAT): readable once this many bytes are queued.
    platform::error_code set_receive_low_mark(int bytes) {
        return platform::set_receive_low_mark(this->handle(), bytes);
    }

    const address_type& address() const { return address_; }

private:
    address_type address_;
    std::vector<address_type> candidates_;
    bool connected_ = false;
};

} // namespace tcp

} // namespace vexa
