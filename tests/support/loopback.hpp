#pragma once
// TCP sockets on loopback (127.0.0.1, or ::1) for tests that need a peer there.

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vexa_test {

// A TCP socket bound to 127.0.0.1:port (with family AF_INET6, [::1]:port; 0: the kernel picks),
// listening unless asked not to: a connect to a bound socket that does not listen is refused, and
// no other test can take its port. A given port (80 in a test's namespace) is taken even while an
// earlier connection on it lingers in TIME_WAIT. Returns the descriptor and sets bound_port, or
// returns -1.
inline int loopback_tcp(int port, bool listening, int& bound_port, int backlog = 16, int family = AF_INET) {
    const int s = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    if (port != 0) {
        const int on = 1;
        ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    sockaddr_storage at{};
    socklen_t len = 0;
    if (family == AF_INET6) {
        auto& six = reinterpret_cast<sockaddr_in6&>(at);
        six.sin6_family = AF_INET6;
        six.sin6_port = htons(static_cast<std::uint16_t>(port));
        six.sin6_addr = in6addr_loopback;
        len = sizeof six;
    } else {
        auto& four = reinterpret_cast<sockaddr_in&>(at);
        four.sin_family = AF_INET;
        four.sin_port = htons(static_cast<std::uint16_t>(port));
        four.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof four;
    }
    if (::bind(s, reinterpret_cast<sockaddr*>(&at), len) != 0 || (listening && ::listen(s, backlog) != 0) ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
        ::close(s);
        return -1;
    }
    // The port sits at the same offset in both records.
    bound_port = ntohs(reinterpret_cast<sockaddr_in&>(at).sin_port);
    return s;
}

} // namespace vexa_test
