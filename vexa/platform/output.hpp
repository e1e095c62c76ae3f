#pragma once

// The programs' standard output and standard error: writing to them, waiting for room, and keeping
// their descriptors from going to a socket.

#include "vexa/platform/error.hpp"
#include "vexa/platform/fault.hpp"
#include "vexa/platform/sockets.hpp"

#include <cstddef>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace vexa {
namespace platform {

constexpr handle_type standard_output = STDOUT_FILENO;
constexpr handle_type standard_error = STDERR_FILENO;

// The count written; also 0 for a descriptor that took nothing without an error.
inline result<long> write(handle_type fd, const void* buf, std::size_t len) {
    if (const error_code e = detail::injected(call::write); e.failed()) return {-1, e};
    return detail::checked(static_cast<long>(::write(fd, buf, len)));
}

// Whether fd is a terminal, where a line may be rewritten in place.
inline bool is_terminal(handle_type fd) {
    return ::isatty(fd) == 1;
}

// Waits up to ms milliseconds (-1: no limit) for fd to take more output (a non-blocking pipe that
// was full): 1 when it does, 0 when the time ran out.
inline result<int> wait_writable(handle_type fd, int ms) {
    return detail::poll_one(fd, POLLOUT, ms);
}

// A program started with descriptor 0, 1 or 2 closed would get it for its first socket, and its
// lines would go to the peer. Each closed one is taken by a descriptor that refuses writes
// (O_PATH: a bad handle, as a closed descriptor is), so that writing to it fails as it should.
inline void hold_standard_handles() {
    for (int round = 0; round < 4; ++round) {
        const int fd = ::open("/", O_PATH | O_CLOEXEC);
        if (fd < 0) return;
        if (fd > STDERR_FILENO) {
            ::close(fd);
            return;
        }
    }
}

} // namespace platform
} // namespace vexa
