#pragma once

// Waiting for handles to become readable: select() over a read set, poll() on one handle.

#include "vexa/platform/error.hpp"
#include "vexa/platform/fault.hpp"
#include "vexa/platform/sockets.hpp"

#include <poll.h>
#include <sys/select.h>
#include <sys/time.h>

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

// Waits up to ms milliseconds for fd to become readable (-1: no limit): 1 when it is, 0 when the
// time ran out. A signal cuts the wait short (interrupted()).
inline result<int> wait_readable(handle_type fd, int ms) {
    return detail::poll_one(fd, POLLIN, ms);
}

} // namespace platform
} // namespace vexa
