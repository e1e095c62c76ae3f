#pragma once

// The socket manager: waits on its registered sockets with a time-out and calls each readable
// socket's handler on the same thread; it owns the sockets and handler copies registered with it.
// It, its sockets and their handlers belong to the one thread that calls start(); the owner
// counts are plain integers.

#include "vexa/net/clock.hpp"
#include "vexa/net/rawsocket.hpp"
#include "vexa/net/shared_ptr.hpp"
#include "vexa/net/socket_error.hpp"
#include "vexa/net/stop.hpp"
#include "vexa/platform.hpp"

#include <algorithm>
#include <cstddef>
#include <map>
#include <optional>
#include <vector>

namespace vexa {

template<int Type, int Family, int Protocol>
class basic_sockmanager;

namespace detail {

template<int Type, int Family, int Protocol>
class sockhandler_base {
public:
    virtual ~sockhandler_base() = default;
    // True keeps the socket registered.
    virtual bool operator()(basic_rawsocket<Type, Family, Protocol>* socket,
                            basic_sockmanager<Type, Family, Protocol>& manager) = 0;
};

} // namespace detail

template<int Type, int Family, int Protocol>
class basic_sockmanager {
public:
    using socket_type = basic_rawsocket<Type, Family, Protocol>;
    using handler_base = detail::sockhandler_base<Type, Family, Protocol>;

    // Keeps a copy of a program's handler behind the common interface.
    template<class Handler>
    class sockhandler : public handler_base {
    public:
        explicit sockhandler(const Handler& handler) : handler_(handler) {}
        bool operator()(socket_type* socket, basic_sockmanager& manager) override {
            return handler_(socket, manager);
        }

    private:
        Handler handler_;
    };

    // At most this many handles are waited on per cycle: always the first 64 in handle order, so
    // that sockets beyond them are not waited on, nor their handlers called, while those stay.
    static constexpr int max_handles = 64;

    explicit basic_sockmanager(clock_variant clock = clock_variant::precise) : clock_(clock) {}
    virtual ~basic_sockmanager() { handlers_.clear(); }

    basic_sockmanager(const basic_sockmanager&) = delete;
    basic_sockmanager& operator=(const basic_sockmanager&) = delete;

    // The manager owns socket from here on. A socket whose handle is registered
    // already gives its handler to that entry and is itself deleted.
    template<class Handler>
    bool add(socket_type* socket, Handler handler) {
        if (socket == nullptr) return false;
        const auto same = find_object(socket);
        handler_ptr h;
        try {
            h = handler_ptr(new sockhandler<Handler>(handler));
        } catch (...) {
            if (same == handlers_.end()) delete socket;
            throw;
        }
        if (same != handlers_.end()) {
            same->second.handler = h;
            rekey();
            return true;
        }
        // Entries whose handle changed since they were filed (closed through a copy, reopened)
        // are filed anew first, so that the look-up below compares live handles.
        rekey();
        const auto found = handlers_.find(key_of(socket));
        if (found != handlers_.end()) {
            found->second.handler = h;
            delete socket;
            return true;
        }
        handlers_.emplace(key_of(socket), registration{socket_ptr(socket), h});
        return true;
    }

    // 0 or less (or NaN): no limit.
    void timeout(double seconds) { timeout_ = seconds; }
    double timeout() const { return timeout_; }

    void start() {
        terminated_ = false;
        const double begin = clock_seconds(clock_);
        backstop late;
        // A stop request (SIGINT, SIGTERM once caught) ends the wait like terminate(); it is looked
        // at before each wait, and the stop pipe in the read set wakes a wait that began just before.
        while (!terminated_ && !handlers_.empty() && !stop_requested()) {
            rekey();
            if (handlers_.empty()) return;
            wait_set set = build_set();
            const std::optional<double> limit = time_left(begin, set, late);
            if (!limit) return;
            watch_backstop(set, late);

            const platform::result<int> ready = set.read.select(set.highest + 1, *limit);
            if (!ready.ok()) {
                // A signal handler ran: wait again for what remains of the limit.
                if (ready.error.interrupted()) continue;
                throw socket_error("select", ready.error);
            }
            if (ready.value == 0) return;
            drain_stale_stop(set);
            // The limit has passed on the clock, whatever time select was restarted with.
            const bool ran_late = set.watch_backstop && set.read.has(late.timer.handle());

            dispatch(set.read);
            if (terminated_ || stop_requested() || ran_late) return;
        }
    }

    // A running start() returns after its current dispatch pass.
    void terminate() { terminated_ = true; }

    std::size_t size() const { return handlers_.size(); }

private:
    using socket_ptr = shared_ptr<socket_type>;
    using handler_ptr = shared_ptr<handler_base>;
    struct registration {
        socket_ptr socket;
        handler_ptr handler;
    };
    // Filed under the handle a socket had when it was filed, taken as unsigned so that a socket
    // without one (-1) sorts last. A handle that changes later (a copy closed it, open() made a
    // new one) never moves an entry inside the map: rekey() files it anew.
    using handler_map = std::map<unsigned, registration>;

    static constexpr double max_wait_seconds = 1e8;

    static unsigned key_of(const socket_type* s) { return static_cast<unsigned>(s->handle()); }

    typename handler_map::iterator find_object(const socket_type* socket) {
        return std::find_if(handlers_.begin(), handlers_.end(),
                            [socket](const auto& e) { return e.second.socket.get() == socket; });
    }

    // Files every entry whose socket's handle changed under its new handle. A socket left without
    // one can never be waited on again: it is released, as if its handler had returned false. So
    // is one whose new handle another entry holds: that entry keeps it, as add() does.
    void rekey() {
        std::vector<registration> moved;
        for (auto it = handlers_.begin(); it != handlers_.end();) {
            if (key_of(it->second.socket.get()) == it->first) {
                ++it;
                continue;
            }
            moved.push_back(it->second);
            it = handlers_.erase(it);
        }
        for (const registration& r : moved) {
            const platform::handle_type h = r.socket->handle();
            if (h == platform::invalid_handle) continue;
            handlers_.emplace(key_of(r.socket.get()), r);
        }
    }

    // When the backstop rings for a wait of this many seconds: after the limit and after select's
    // own timer slack (at least 50 us, 0.1% of the wait or 0.5% for a niced process, at most
    // 100 ms), so that it only ever ends a wait that select let run late, never one on time.
    static double backstop_delay(double remaining) {
        return remaining + std::min(remaining / 100.0, 0.2) + 0.001;
    }

    // One cycle's read set: the sockets' handles, and the stop pipe and the backstop, which only
    // wake the wait and are no sockets to serve.
    struct wait_set {
        platform::read_set read;
        int sockets = 0;
        int highest = -1;
        int stop = -1;
        bool watch_stop = false;
        bool watch_backstop = false;

        void add(platform::handle_type h) {
            read.add(h);
            if (h > highest) highest = h;
        }
    };

    // Ends a limited wait that select lets run late (a stop and continue); one per start(), so
    // that no descriptor of ours outlives it.
    struct backstop {
        platform::wake_timer timer;
        bool tried = false;
        bool set = false;
    };

    wait_set build_set() const {
        wait_set set;
        for (const auto& entry : handlers_) {
            if (set.sockets >= max_handles) break;
            const platform::handle_type h = entry.second.socket->handle();
            // A handle outside [0, FD_SETSIZE) cannot go into the read set without
            // writing past it; it is not waited on, like those beyond the 64th.
            if (!platform::fd_settable(h) || set.read.has(h)) continue;
            set.add(h);
            ++set.sockets;
        }
        set.stop = stop_handle();
        set.watch_stop = platform::fd_settable(set.stop);
        if (set.watch_stop) set.add(set.stop);
        return set;
    }

    // Seconds this wait may last (less than 0: no limit); none once the limit has passed.
    std::optional<double> time_left(double begin, const wait_set& set, backstop& late) const {
        if (!(timeout_ > 0)) {
            // Nothing to wait on and no limit would block for ever.
            if (set.sockets == 0) throw socket_error("select", platform::error_code::invalid_argument());
            return -1.0;
        }
        double remaining = timeout_ - (clock_seconds(clock_) - begin);
        if (remaining < 0) return std::nullopt;
        // Keeps the conversion to whole seconds in range; 3 years is no limit in practice.
        if (remaining > max_wait_seconds) remaining = max_wait_seconds;
        // Set once, for the first wait. Without it (no descriptor to be had) the wait is as
        // select makes it.
        if (!late.tried) {
            late.tried = true;
            late.set = late.timer.ring_in(backstop_delay(remaining)).ok();
        }
        return remaining;
    }

    static void watch_backstop(wait_set& set, const backstop& late) {
        set.watch_backstop = late.set && platform::fd_settable(late.timer.handle());
        if (set.watch_backstop) set.add(late.timer.handle());
    }

    static void drain_stale_stop(const wait_set& set) {
        if (set.watch_stop && set.read.has(set.stop) && !stop_requested()) {
            // A byte left from before a reset_stop(): empty the pipe, or every wait would end at once.
            platform::drain_pipe(set.stop);
        }
    }

    // The readable entries are taken first, with shares of their socket and handler, so that a
    // handler may change the map (return false, add(), close or reopen its socket) while the
    // pass goes on with the others.
    void dispatch(const platform::read_set& read) {
        std::vector<registration> ready;
        for (const auto& e : handlers_)
            if (read.has(e.second.socket->handle())) ready.push_back(e.second);
        for (const registration& r : ready) {
            const auto entry = find_object(r.socket.get());
            // Released meanwhile by an add() that found its handle closed or taken.
            if (entry == handlers_.end()) continue;
            const handler_ptr handler = entry->second.handler;
            if (!(*handler)(r.socket.get(), *this)) {
                const auto still = find_object(r.socket.get());
                if (still != handlers_.end()) handlers_.erase(still);
            }
            rekey();
        }
    }

    handler_map handlers_;
    bool terminated_ = false;
    double timeout_ = -1.0;
    clock_variant clock_;
};

} // namespace vexa
