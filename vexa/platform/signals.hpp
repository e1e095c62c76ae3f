#pragma once

// Signals and the self-pipe: a handler records a stop request and wakes the waits with a byte.

#include "vexa/platform/error.hpp"
#include "vexa/platform/fault.hpp"
#include "vexa/platform/sockets.hpp"

#include <cerrno>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace vexa {
namespace platform {

// Signals: a stop request by the user (Ctrl-C, kill).
constexpr int signal_interrupt = SIGINT;
constexpr int signal_terminate = SIGTERM;

using signal_flag = volatile sig_atomic_t;

// No SA_RESTART: a blocking call cut short by the signal returns EINTR, so that the caller can
// look at what the handler recorded.
inline error_code catch_signal(int sig, void (*handler)(int)) {
    if (const error_code e = detail::injected(call::sigaction); e.failed()) return e;
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    return detail::status(::sigaction(sig, &action, nullptr));
}

// A pipe whose ends never block and do not survive an exec: ends[0] to read, ends[1] to write.
inline error_code open_wakeup_pipe(handle_type (&ends)[2]) {
    if (const error_code e = detail::injected(call::pipe); e.failed()) return e;
    return detail::status(::pipe2(ends, O_NONBLOCK | O_CLOEXEC));
}

// Async-signal-safe: one byte into a non-blocking pipe. A full pipe is readable already, so a
// byte that does not fit is not missed. errno is kept for the code the signal interrupted. No
// fault can be armed here: this runs inside a signal handler.
inline void signal_safe_write_byte(handle_type fd) {
    const int saved = errno;
    const char byte = 1;
    const ssize_t ignored = ::write(fd, &byte, 1);
    (void)ignored;
    errno = saved;
}

// Empties a non-blocking pipe; bounded, since a writer might keep filling it.
inline void drain_pipe(handle_type fd) {
    char buf[256];
    for (int round = 0; round < 1024 && detail::injected(call::read).ok() && ::read(fd, buf, sizeof buf) > 0;
         ++round) {}
}

// SIGPIPE ignored for the object's lifetime, then as it was. A library that writes to a socket
// with write() (OpenSSL does) would have a reset peer end the process; meanwhile the write gets
// EPIPE instead, and a SIGPIPE raised is discarded.
class broken_pipe_ignored {
public:
    broken_pipe_ignored() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        held_ = ::sigaction(SIGPIPE, &ignore, &before_) == 0;
    }
    broken_pipe_ignored(const broken_pipe_ignored&) = delete;
    broken_pipe_ignored& operator=(const broken_pipe_ignored&) = delete;
    ~broken_pipe_ignored() {
        if (held_) (void)::sigaction(SIGPIPE, &before_, nullptr);
    }

private:
    struct sigaction before_ {};
    bool held_ = false;
};

} // namespace platform
} // namespace vexa
