#pragma once

// The socket manager: waits on its registered sockets with a time-out and calls each readable
// socket's handler on the same thread; it owns the sockets and handler copies registered with it.

#include "vexa/net/clock.hpp"
#include "vexa/net/rawsocket.hpp"
#include "vexa/net/shared_ptr.hpp"
#include "vexa/net/socket_error.hpp"
#include "vexa/net/stop.hpp"
#include "vexa/platform.hpp"

#include <algorithm>
#include <cstddef>
#include <map>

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

// Orders sockets by handle taken as unsigned, so a socket without a handle
// (-1) sorts last. Transparent, so a raw pointer can be looked up without
// wrapping it in an owner first.
template<int Type, int Family, int Protocol>
struct handle_order {
    using socket_type = basic_rawsocket<Type, Family, Protocol>;
    using is_transparent = void;

    static unsigned key(const socket_type* s) { return static_cast<unsigned>(s->handle()); }
    static unsigned key(const shared_ptr<socket_type>& s) { return key(s.get()); }

    template<class A, class B>
    bool operator()(const A& a, const B& b) const {
        return key(a) < key(b);
    }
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
        auto found = handlers_.find(socket);
        const bool same_object = found != handlers_.end() && found->first.get() == socket;
        handler_ptr h;
        try {
            h = handler_ptr(new sockhandler<Handler>(handler));
        } catch (...) {
            if (!same_object) delete socket;
            throw;
        }
        if (found != handlers_.end()) {
            found->second = h;
            if (!same_object) delete socket;
            return true;
        }
        handlers_.emplace(socket_ptr(socket), h);
        return true;
    }

    // 0 or less (or NaN): no limit.
    void timeout(double seconds) { timeout_ = seconds; }
    double timeout() const { return timeout_; }

    void start() {
        terminated_ = false;
        const double begin = clock_seconds(clock_);
        // Ends a limited wait that select lets run late (a stop and continue); one per call, so
        // that no descriptor of ours outlives it.
        platform::wake_timer backstop;
        bool backstop_tried = false;
        bool backstop_set = false;
        // A stop request (SIGINT, SIGTERM once caught) ends the wait like terminate(); it is looked
        // at before each wait, and the stop pipe in the read set wakes a wait that began just before.
        while (!terminated_ && !handlers_.empty() && !stop_requested()) {
            platform::read_set read;
            int count = 0;
            int highest = -1;
            for (const auto& entry : handlers_) {
                if (count >= max_handles) break;
                const platform::handle_type h = entry.first->handle();
                // A handle outside [0, FD_SETSIZE) cannot go into the read set without
                // writing past it; it is not waited on, like those beyond the 64th.
                if (!platform::fd_settable(h) || read.has(h)) continue;
                read.add(h);
                ++count;
                if (h > highest) highest = h;
            }

            // Not counted among the handles: it wakes the wait, it is no socket to serve.
            const int stop = stop_handle();
            const bool watch_stop = platform::fd_settable(stop);
            if (watch_stop) {
                read.add(stop);
                if (stop > highest) highest = stop;
            }

            double limit = -1; // no limit
            if (timeout_ > 0) {
                double remaining = timeout_ - (clock_seconds(clock_) - begin);
                if (remaining < 0) return;
                // Keeps the conversion to whole seconds in range; 3 years is no limit in practice.
                if (remaining > max_wait_seconds) remaining = max_wait_seconds;
                limit = remaining;
                // Set once, for the first wait. Without it (no descriptor to be had) the wait is as
                // select makes it.
                if (!backstop_tried) {
                    backstop_tried = true;
                    backstop_set = backstop.ring_in(backstop_delay(remaining)).ok();
                }
            } else if (count == 0) {
                // Nothing to wait on and no limit would block for ever.
                throw socket_error("select", platform::error_code::invalid_argument());
            }

            // Not counted among the handles either.
            const bool watch_backstop = backstop_set && platform::fd_settable(backstop.handle());
            if (watch_backstop) {
                read.add(backstop.handle());
                if (backstop.handle() > highest) highest = backstop.handle();
            }

            const platform::result<int> ready = read.select(highest + 1, limit);
            if (!ready.ok()) {
                // A signal handler ran: wait again for what remains of the limit.
                if (ready.error.interrupted()) continue;
                throw socket_error("select", ready.error);
            }
            if (ready.value == 0) return;
            if (watch_stop && read.has(stop) && !stop_requested()) {
                // A byte left from before a reset_stop(): empty the pipe, or every wait would end at once.
                platform::drain_pipe(stop);
            }
            // The limit has passed on the clock, whatever time select was restarted with.
            const bool late = watch_backstop && read.has(backstop.handle());

            dispatch(read);
            if (terminated_ || stop_requested() || late) return;
        }
    }

    // A running start() returns after its current dispatch pass.
    void terminate() { terminated_ = true; }

    std::size_t size() const { return handlers_.size(); }

private:
    using socket_ptr = shared_ptr<socket_type>;
    using handler_ptr = shared_ptr<handler_base>;
    using handler_map = std::map<socket_ptr, handler_ptr, detail::handle_order<Type, Family, Protocol>>;

    static constexpr double max_wait_seconds = 1e8;

    // When the backstop rings for a wait of this many seconds: after the limit and after select's
    // own timer slack (at least 50 us, 0.1% of the wait or 0.5% for a niced process, at most
    // 100 ms), so that it only ever ends a wait that select let run late, never one on time.
    static double backstop_delay(double remaining) {
        return remaining + std::min(remaining / 100.0, 0.2) + 0.001;
    }

    void dispatch(const platform::read_set& read) {
        for (auto it = handlers_.begin(); it != handlers_.end();) {
            if (!read.has(it->first->handle())) {
                ++it;
                continue;
            }
            // Our own shares keep socket and handler alive through the call, even
            // if the handler replaces its own entry's handler with add().
            const socket_ptr socket = it->first;
            const handler_ptr handler = it->second;
            const auto current = it++;
            if (!(*handler)(socket.get(), *this)) handlers_.erase(current);
        }
    }

    handler_map handlers_;
    bool terminated_ = false;
    double timeout_ = -1.0;
    clock_variant clock_;
};

} // namespace vexa
