#pragma once

// Host look-ups through glibc's reentrant calls, copied out of the resolver's buffer.

#include "vexa/platform/addresses.hpp"
#include "vexa/platform/fault.hpp"
#include "vexa/platform/time.hpp"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace vexa {
namespace platform {

// What a host look-up gives, copied out of the resolver's buffer: IPv4 addresses as 32-bit values
// in network byte order, IPv6 ones as their 16 bytes.
template<class Address>
struct basic_host_entry {
    std::string name;
    std::vector<std::string> aliases;
    std::vector<Address> addresses;
    int length = 0; // bytes per address (4 for IPv4, 16 for IPv6)
};

using host_entry = basic_host_entry<std::uint32_t>;
using host_entry6 = basic_host_entry<ipv6_bytes>;

namespace detail {
// Only addresses of the family asked for are taken: an entry of another family adds none.
template<class Address>
inline void copy_host(const hostent& h, int family, basic_host_entry<Address>& out) {
    out = basic_host_entry<Address>();
    if (h.h_name != nullptr) out.name = h.h_name;
    for (char** a = h.h_aliases; a != nullptr && *a != nullptr; ++a) out.aliases.emplace_back(*a);
    out.length = h.h_length;
    if (h.h_addrtype == family && h.h_length == static_cast<int>(sizeof(Address))) {
        for (char** a = h.h_addr_list; a != nullptr && *a != nullptr; ++a) {
            Address v;
            std::memcpy(&v, *a, sizeof v);
            out.addresses.push_back(v);
        }
    }
}

// glibc's reentrant look-ups report ERANGE when the buffer is too small. temporary, where given,
// tells a failure that may pass (no name server answered) from a name that has no entry.
template<class Call, class Address>
inline bool lookup_with_growing_buffer(Call call, int family, basic_host_entry<Address>& out,
                                       bool* temporary = nullptr) {
    if (injected(call::resolve).failed()) return false;
    std::vector<char> buf(1024);
    for (int round = 0; round < 12; ++round) {
        hostent h{};
        hostent* result = nullptr;
        int herr = 0;
        const int rc = call(&h, buf.data(), buf.size(), &result, &herr);
        if (rc == ERANGE) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (temporary != nullptr) *temporary = result == nullptr && herr == TRY_AGAIN;
        if (rc != 0 || result == nullptr) return false;
        copy_host(*result, family, out);
        return true;
    }
    return false;
}
} // namespace detail

// Whether the name gave an entry; temporary, where given, whether the failure may pass.
inline bool lookup_name(const char* name, host_entry& out, bool* temporary = nullptr) {
    return detail::lookup_with_growing_buffer(
            [name](hostent* h, char* buf, std::size_t len, hostent** result, int* herr) {
                return ::gethostbyname_r(name, h, buf, len, result, herr);
            },
            AF_INET, out, temporary);
}

inline bool lookup_address(std::uint32_t network_order, host_entry& out) {
    in_addr a{};
    a.s_addr = network_order;
    return detail::lookup_with_growing_buffer(
            [&a](hostent* h, char* buf, std::size_t len, hostent** result, int* herr) {
                return ::gethostbyaddr_r(&a, sizeof a, AF_INET, h, buf, len, result, herr);
            },
            AF_INET, out, nullptr);
}

// The name's IPv6 addresses alone: a name with only IPv4 ones gives none (glibc maps IPv4
// addresses into IPv6 only when told to, with RES_USE_INET6, which nothing here sets).
inline bool lookup_name(const char* name, host_entry6& out, bool* temporary = nullptr) {
    return detail::lookup_with_growing_buffer(
            [name](hostent* h, char* buf, std::size_t len, hostent** result, int* herr) {
                return ::gethostbyname2_r(name, AF_INET6, h, buf, len, result, herr);
            },
            AF_INET6, out, temporary);
}

inline bool lookup_address(const ipv6_bytes& address, host_entry6& out) {
    in6_addr a{};
    std::memcpy(&a, address.data(), sizeof a);
    return detail::lookup_with_growing_buffer(
            [&a](hostent* h, char* buf, std::size_t len, hostent** result, int* herr) {
                return ::gethostbyaddr_r(&a, sizeof a, AF_INET6, h, buf, len, result, herr);
            },
            AF_INET6, out, nullptr);
}

// The name's addresses of the families asked for, each family's in its own entry, and in order
// the family of each as the resolver sorts them across both (RFC 6724: glibc's getaddrinfo, with
// /etc/gai.conf): '4' or '6' a byte. temporary tells a failure that may pass.
inline bool lookup_name_sorted(const char* name, bool want4, bool want6, host_entry& v4, host_entry6& v6,
                               std::string& order, bool& temporary) {
    temporary = false;
    if (detail::injected(call::resolve).failed()) return false;
    addrinfo hints{};
    hints.ai_family = want4 && want6 ? AF_UNSPEC : want4 ? AF_INET : AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(name, nullptr, &hints, &found);
    temporary = rc == EAI_AGAIN;
    if (rc != 0) return false;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in)) {
            sockaddr_in r{};
            std::memcpy(&r, a->ai_addr, sizeof r);
            v4.addresses.push_back(r.sin_addr.s_addr);
            order += '4';
        } else if (a->ai_family == AF_INET6 && a->ai_addrlen >= sizeof(sockaddr_in6)) {
            sockaddr_in6 r{};
            std::memcpy(&r, a->ai_addr, sizeof r);
            ipv6_bytes b{};
            std::memcpy(b.data(), &r.sin6_addr, b.size());
            v6.addresses.push_back(b);
            order += '6';
        }
    }
    ::freeaddrinfo(found);
    return true;
}

// How a bounded look-up of both families went.
enum class lookup_outcome {
    found,     // at least one address
    none,      // the name has no address of the families asked for
    temporary, // no name server answered, or one asked us to try again
    timed_out, // the limit passed first
};

namespace detail {
inline bool write_all(int fd, const void* data, std::size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Reads all the child writes, until its end or the deadline (0: none); false when the deadline
// came first.
inline bool read_until(int fd, double deadline, std::string& out) {
    char buf[4096];
    for (;;) {
        int wait_ms = -1;
        if (deadline > 0) {
            const double left = deadline - seconds_of(monotonic_now().value);
            if (left <= 0) return false;
            wait_ms = static_cast<int>(left * 1000.0) + 1;
        }
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, wait_ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return true;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// The child's side: the look-up, written to fd as the flag, each count with its addresses, then
// the family byte of each address. It never returns.
[[noreturn]] inline void lookup_in_child(int fd, pid_t parent, const char* name, bool want4, bool want6) {
    // The child holds the parent's standard output: it must end with the parent, however that
    // ends (a signal, a kill), or `... | cat` waits on it. A parent gone before the prctl
    // took effect is seen in getppid.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0L, 0L, 0L) != 0 || ::getppid() != parent) ::_exit(1);
    host_entry v4;
    host_entry6 v6;
    std::string order;
    bool again = false;
    lookup_name_sorted(name, want4, want6, v4, v6, order, again);
    const char temporary = again ? 1 : 0;
    const auto n4 = static_cast<std::uint32_t>(v4.addresses.size());
    const auto n6 = static_cast<std::uint32_t>(v6.addresses.size());
    const bool ok = write_all(fd, &temporary, 1) && write_all(fd, &n4, 4) &&
                    write_all(fd, v4.addresses.data(), 4 * std::size_t{n4}) && write_all(fd, &n6, 4) &&
                    write_all(fd, v6.addresses.data(), 16 * std::size_t{n6}) &&
                    write_all(fd, order.data(), order.size());
    ::close(fd);
    ::_exit(ok ? 0 : 1);
}

// The parent's side: the child's whole answer into the entries and the order.
inline lookup_outcome read_lookup_answer(const std::string& answer, host_entry& v4, host_entry6& v6,
                                         std::string& order) {
    std::uint32_t n4 = 0, n6 = 0;
    std::size_t at = 1;
    if (answer.size() < at + 4) return lookup_outcome::temporary;
    std::memcpy(&n4, answer.data() + at, 4);
    at += 4;
    if (answer.size() < at + 4 * std::size_t{n4} + 4) return lookup_outcome::temporary;
    v4.addresses.resize(n4);
    if (n4 > 0) std::memcpy(v4.addresses.data(), answer.data() + at, 4 * std::size_t{n4});
    at += 4 * std::size_t{n4};
    std::memcpy(&n6, answer.data() + at, 4);
    at += 4;
    // Then a family byte for each address.
    if (answer.size() != at + 16 * std::size_t{n6} + n4 + n6) return lookup_outcome::temporary;
    v6.addresses.resize(n6);
    if (n6 > 0) std::memcpy(v6.addresses.data(), answer.data() + at, 16 * std::size_t{n6});
    order = answer.substr(at + 16 * std::size_t{n6});
    v4.length = 4;
    v6.length = 16;
    if (n4 + n6 > 0) return lookup_outcome::found;
    return answer[0] != 0 ? lookup_outcome::temporary : lookup_outcome::none;
}
} // namespace detail

// A forward look-up of the name's IPv4 and IPv6 addresses (those asked for) in one step, bounded
// by limit_seconds (0: as long as the resolver takes), with the resolver's order across both in
// order (see lookup_name_sorted). The resolver cannot be stopped once it
// asks a name server, so it runs in a child process of its own, which is killed when the limit
// passes; the addresses come back through a pipe.
inline lookup_outcome lookup_name_within(const char* name, bool want4, bool want6, double limit_seconds,
                                         host_entry& v4, host_entry6& v6, std::string& order) {
    v4 = host_entry();
    v6 = host_entry6();
    order.clear();
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return lookup_outcome::temporary;
    const double deadline = limit_seconds > 0 ? seconds_of(monotonic_now().value) + limit_seconds : 0;
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(ends[0]);
        ::close(ends[1]);
        return lookup_outcome::temporary;
    }
    if (child == 0) {
        ::close(ends[0]);
        detail::lookup_in_child(ends[1], parent, name, want4, want6);
    }
    ::close(ends[1]);
    std::string answer;
    const bool in_time = detail::read_until(ends[0], deadline, answer);
    ::close(ends[0]);
    if (!in_time) ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    if (!in_time) return lookup_outcome::timed_out;
    return detail::read_lookup_answer(answer, v4, v6, order);
}

} // namespace platform
} // namespace vexa
