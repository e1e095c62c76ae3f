#pragma once

// The user's request to end a measurement early (Ctrl-C, kill): the programs stop and report
// what they have. The signal handler only records the request and wakes the waits; the socket
// manager and the pauses look for it.

#include "vexa/net/clock.hpp"
#include "vexa/platform.hpp"

#include <initializer_list>

namespace vexa {

namespace detail {

// Written by the signal handler, so of the one type a handler may write.
inline platform::signal_flag stop_flag = 0;
// The wake-up pipe (self-pipe): a stop writes a byte, and every wait that includes the read end
// returns, also when the signal came between its look at the flag and the wait itself. -1 until
// catch_stop_signals() made it.
inline platform::signal_flag stop_read_end = -1;
inline platform::signal_flag stop_write_end = -1;

// The flag before the byte: whoever sees the byte sees the flag.
inline void note_stop() {
    stop_flag = 1;
    const int fd = stop_write_end;
    if (fd >= 0) platform::signal_safe_write_byte(fd);
}

inline void on_stop_signal(int) {
    note_stop();
}

// The longest single wait of a pause, a day: poll takes whole milliseconds in an int, which holds
// 24.8 days; a longer pause is several waits.
constexpr double longest_wait_ms = 86400000.0;

// The milliseconds to wait for left seconds, rounded up so that the last round does not spin.
inline int wait_round_ms(double left) {
    const double ms = left * 1000.0;
    // NaN fails the test too.
    if (!(ms < longest_wait_ms)) return static_cast<int>(longest_wait_ms);
    return static_cast<int>(ms) + 1;
}

} // namespace detail

inline bool stop_requested() {
    return detail::stop_flag != 0;
}

// The readable end that wakes a wait on a stop, or -1 when there is none.
inline int stop_handle() {
    return detail::stop_read_end;
}

// Forgets an earlier request, for a program (or test) that measures again.
inline void reset_stop() {
    detail::stop_flag = 0;
    const int fd = detail::stop_read_end;
    if (fd >= 0) platform::drain_pipe(fd);
}

// From here on SIGINT and SIGTERM request a stop instead of ending the process, also where the
// shell started us with SIGINT ignored (a background job). False when the pipe or a
// handler could not be had; a stop is then still seen, only a wait may notice it late.
inline bool catch_stop_signals() {
    bool ok = true;
    if (detail::stop_read_end < 0) {
        platform::handle_type ends[2];
        if (platform::open_wakeup_pipe(ends).ok()) {
            detail::stop_write_end = ends[1];
            detail::stop_read_end = ends[0];
        } else {
            ok = false;
        }
    }
    for (int sig : {platform::signal_interrupt, platform::signal_terminate}) {
        if (platform::catch_signal(sig, detail::on_stop_signal).failed()) ok = false;
    }
    return ok;
}

// Sleeps ms milliseconds unless a stop is requested first; false when it was.
inline bool pause_unless_stopped(unsigned long ms) {
    const double until = clock_seconds() + static_cast<double>(ms) / 1000.0;
    // Each round ends with the time, the stop, or another signal; bounded all the same.
    for (int round = 0; round < 100000; ++round) {
        if (stop_requested()) return false;
        const double left = until - clock_seconds();
        if (left <= 0) return true;
        const int wait_ms = detail::wait_round_ms(left);
        // Without a pipe (fd -1) poll simply sleeps, and a signal cuts it short (interrupted).
        const int fd = stop_handle();
        // A byte without the flag was left from before a reset_stop(); it must not wake us again.
        if (platform::wait_readable(fd, wait_ms).value > 0 && !stop_requested()) platform::drain_pipe(fd);
    }
    return !stop_requested();
}

} // namespace vexa
