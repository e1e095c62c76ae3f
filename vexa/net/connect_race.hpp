#pragma once

// Connecting to a host of several addresses as Happy Eyeballs does (RFC 8305): in the resolver's
// order across both families (RFC 6724), a new attempt every stagger seconds while none has
// answered, or at once when the one before failed; the first to connect wins and the others are
// closed. A silent address costs its stagger, not the kernel's two minutes of SYN retries.

#include "vexa/net/clock.hpp"
#include "vexa/net/sockaddress.hpp"
#include "vexa/net/socket_error.hpp"
#include "vexa/platform.hpp"

#include <cstddef>
#include <vector>

namespace vexa {
namespace tcp {

// The connection that won: a blocking stream socket, connected to the index-th address of its
// family's list.
struct race_winner {
    int family = 0;
    std::size_t index = 0;
    platform::handle_type handle = platform::invalid_handle;
};

struct race_timing {
    double limit = 0;      // seconds for the whole race; 0: none
    double stagger = 0.25; // between attempts while none has answered (RFC 8305 5: 250 ms)
    double attempt = 10.0; // the longest one address of several is waited for, so that the last
                           // silent one is given up like the others; a host's only address is
                           // waited for as long as the system tries
};

template<int Protocol>
class address_race {
public:
    address_race(const addresses_of_both<Protocol>& to, const race_timing& timing)
            : to_(to), timing_(timing) {
        std::size_t n4 = 0, n6 = 0;
        for (const int f : to.order) order_.push_back({f, f == family_ipv4 ? n4++ : n6++});
    }
    address_race(const address_race&) = delete;
    address_race& operator=(const address_race&) = delete;
    ~address_race() {
        for (const attempt& a : pending_) (void)platform::close_socket(a.handle);
    }

    // The first address to accept. When none does, the socket_error of the one that failed last,
    // or "connect" timed out where the limit passed first.
    race_winner run() {
        const double begin = clock_seconds();
        const double deadline = timing_.limit > 0 ? begin + timing_.limit : 0;
        double next_at = begin;
        for (int round = 0; round < 1000000; ++round) {
            const double now = clock_seconds();
            if (deadline > 0 && now >= deadline)
                throw socket_error("connect", platform::error_code::timed_out());
            if (next_ < order_.size() && (now >= next_at || pending_.empty()) &&
                pending_.size() < most_pending) {
                if (start(order_[next_++])) return take(pending_.size() - 1);
                next_at = now + timing_.stagger;
                continue;
            }
            if (pending_.empty()) throw socket_error("connect", last_);
            give_up_silent(now);
            const int ready = wait(now, deadline, next_at);
            if (ready >= 0) return take(static_cast<std::size_t>(ready));
            // A failure starts the next attempt at once (RFC 8305 5).
            if (ready == failed_one) next_at = now;
        }
        throw socket_error("connect", platform::error_code::timed_out());
    }

private:
    struct candidate {
        int family;
        std::size_t index;
    };
    struct attempt {
        platform::handle_type handle;
        candidate which;
        double given_up_at;
    };
    // As many as one wait takes; more wait their turn.
    static constexpr std::size_t most_pending = 64;
    static constexpr double unbounded = 1e18; // seconds
    static constexpr int nothing_yet = -1;
    static constexpr int failed_one = -2;

    // Opens a socket for the address and starts its connect: true when it connected at once,
    // false when it goes on (pending) or failed at once (last_).
    bool start(const candidate& c) {
        const platform::result<platform::handle_type> made =
                platform::open_socket(c.family, platform::kind_stream, platform::protocol_default);
        if (!made.ok()) throw socket_error("socket", made.error);
        platform::error_code e = platform::set_nonblocking(made.value, true);
        if (e.ok())
            e = c.family == family_ipv4 ? platform::connect(made.value, to_.v4[c.index].record())
                                        : platform::connect(made.value, to_.v6[c.index].record());
        if (e.failed() && !e.in_progress() && !e.interrupted()) {
            (void)platform::close_socket(made.value);
            last_ = e;
            return false;
        }
        const double bound = order_.size() > 1 ? timing_.attempt : unbounded;
        pending_.push_back({made.value, c, clock_seconds() + bound});
        return e.ok();
    }

    // Attempts that have had their time, as the kernel would time them out much later.
    void give_up_silent(double now) {
        for (std::size_t i = pending_.size(); i-- > 0;)
            if (now >= pending_[i].given_up_at) drop(i, platform::error_code::timed_out());
    }

    // Until an attempt ends, the next is due, or the deadline: the index of one that connected,
    // failed_one after a failure, nothing_yet otherwise.
    int wait(double now, double deadline, double next_at) {
        double until = pending_.front().given_up_at;
        for (const attempt& a : pending_)
            if (a.given_up_at < until) until = a.given_up_at;
        if (next_ < order_.size() && next_at < until) until = next_at;
        if (deadline > 0 && deadline < until) until = deadline;
        // At most an hour a wait: the loop comes round again.
        const double left = until - now < 3600 ? until - now : 3600;
        const int ms = left > 0 ? static_cast<int>(left * 1000.0) + 1 : 0;
        std::vector<platform::handle_type> handles;
        for (const attempt& a : pending_) handles.push_back(a.handle);
        bool flags[most_pending] = {};
        const platform::result<int> r =
                platform::wait_writable_any(handles.data(), handles.size(), ms, flags);
        if (!r.ok() && !r.error.interrupted()) throw socket_error("connect", r.error);
        int result = nothing_yet;
        for (std::size_t i = pending_.size(); i-- > 0;) {
            if (!flags[i]) continue;
            const platform::error_code e = platform::connect_outcome(pending_[i].handle);
            if (e.ok()) return static_cast<int>(i);
            drop(i, e);
            result = failed_one;
        }
        return result;
    }

    void drop(std::size_t i, platform::error_code why) {
        (void)platform::close_socket(pending_[i].handle);
        pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
        last_ = why;
    }

    // The winner, waiting again as a plain socket does; the others are closed with the race.
    race_winner take(std::size_t i) {
        const attempt won = pending_[i];
        pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
        const platform::error_code e = platform::set_nonblocking(won.handle, false);
        if (e.failed()) {
            (void)platform::close_socket(won.handle);
            throw socket_error("connect", e);
        }
        return {won.which.family, won.which.index, won.handle};
    }

    const addresses_of_both<Protocol>& to_;
    race_timing timing_;
    std::vector<candidate> order_;
    std::size_t next_ = 0;
    std::vector<attempt> pending_;
    platform::error_code last_ = platform::error_code::timed_out();
};

// The race over every address of to (not empty), as address_race runs it.
template<int Protocol>
race_winner connect_race(const addresses_of_both<Protocol>& to, const race_timing& timing) {
    address_race<Protocol> race(to, timing);
    return race.run();
}

} // namespace tcp
} // namespace vexa
