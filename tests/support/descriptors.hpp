#pragma once
// Descriptor checks for tests that open and close sockets.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace vexa_test {

inline bool is_open(int fd) {
    return fd >= 0 && ::fcntl(fd, F_GETFD) != -1;
}

// The lowest free descriptor number: a leaked handle moves it up.
inline int next_free_descriptor() {
    const int fd = ::dup(0);
    ::close(fd);
    return fd;
}

inline bool wait_readable(int fd, int ms) {
    pollfd p{};
    p.fd = fd;
    p.events = POLLIN;
    return ::poll(&p, 1, ms) == 1;
}

} // namespace vexa_test
