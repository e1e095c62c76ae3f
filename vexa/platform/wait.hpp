#pragma once

// Waiting for handles to become readable: select() over a read set, poll() on one handle, and a
// timer handle that turns readable at a moment of the monotonic clock.

#include "vexa/platform/error.hpp"
#include "vexa/platform/fault.hpp"
#include "vexa/platform/sockets.hpp"

#include <poll.h>
#include <sys/select.h>
#include <sys/time.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

namespace vexa {
namespace platform {

// select() indexes a fixed bit array: a descriptor >= FD_SETSIZE written into
// an fd_set corrupts the stack, so such descriptors are refused here.
constexpr int fd_setsize = FD_SETSIZE;

inline bool fd_settable(handle_type s) {
    return s >= 0 && s < fd_setsize;
}

inline void fd_clear_all(fd_set& set) {
    FD_ZERO(&set);
}

inline bool fd_add(handle_type s, fd_set& set) {
    if (!fd_settable(s)) return false;
    FD_SET(s, &set);
    return true;
}

inline bool fd_is_set(handle_type s, const fd_set& set) {
    return fd_settable(s) && FD_ISSET(s, &set);
}

// The number of handles ready. nfds is the highest descriptor in the set plus one.
inline result<int> select_read(int nfds, fd_set* read, timeval* timeout) {
    if (const error_code e = detail::injected(call::select); e.failed()) return {-1, e};
    return detail::checked(::select(nfds, read, nullptr, nullptr, timeout));
}

// The handles a select waits on to become readable, and those it found so.
class read_set {
public:
    read_set() noexcept { fd_clear_all(set_); }

    // False for a handle that cannot go in (fd_settable).
    bool add(handle_type s) noexcept { return fd_add(s, set_); }
    bool has(handle_type s) const noexcept { return fd_is_set(s, set_); }

    // Waits up to seconds (less than 0: no limit; whole microseconds) for a handle of the set to
    // become readable; the set then holds those that are. nfds as for select_read.
    result<int> select(int nfds, double seconds) noexcept {
        timeval wait{};
        if (seconds < 0) return select_read(nfds, &set_, nullptr);
        const long whole = static_cast<long>(seconds);
        wait.tv_sec = static_cast<time_t>(whole);
        wait.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(whole)) * 1e6);
        return select_read(nfds, &set_, &wait);
    }

private:
    fd_set set_;
};

// Waits up to ms milliseconds for fd to become readable (-1: no limit): 1 when it is, 0 when the
// time ran out. A signal cuts the wait short (interrupted()).
inline result<int> wait_readable(handle_type fd, int ms) {
    return detail::poll_one(fd, POLLIN, ms);
}

// A CLOCK_MONOTONIC timer descriptor that turns readable once its time has passed, whatever
// happened to the process meanwhile. After SIGSTOP and SIGCONT the kernel restarts a select with
// the time that was left when the process stopped, so select's own limit runs late by the time
// spent stopped; this handle in the read set ends the wait on the clock. poll and nanosleep keep
// their end on the clock across a restart and need none. Opened on first use, closed with the
// object.
class wake_timer {
public:
    wake_timer() = default;
    wake_timer(const wake_timer&) = delete;
    wake_timer& operator=(const wake_timer&) = delete;
    ~wake_timer() {
        if (handle_ != invalid_handle) (void)close_socket(handle_);
    }

    // Readable seconds from now (at least a nanosecond), once; an earlier setting is replaced.
    error_code ring_in(double seconds) {
        if (handle_ == invalid_handle) {
            if (const error_code e = detail::injected(call::timerfd_create); e.failed()) return e;
            const result<handle_type> made =
                    detail::checked(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
            if (!made.ok()) return made.error;
            handle_ = made.value;
        }
        if (const error_code e = detail::injected(call::timerfd_settime); e.failed()) return e;
        itimerspec at{};
        if (seconds > 0) {
            at.it_value.tv_sec = static_cast<time_t>(seconds);
            at.it_value.tv_nsec =
                    static_cast<long>((seconds - static_cast<double>(at.it_value.tv_sec)) * 1e9);
        }
        // An all-zero value would disarm the timer instead.
        if (at.it_value.tv_sec == 0 && at.it_value.tv_nsec == 0) at.it_value.tv_nsec = 1;
        return detail::status(::timerfd_settime(handle_, 0, &at, nullptr));
    }

    // The descriptor, invalid_handle until ring_in opened one.
    handle_type handle() const { return handle_; }

private:
    handle_type handle_ = invalid_handle;
};

} // namespace platform
} // namespace vexa
