#pragma once

// Sockets: one thin function per system call, each returning its result with the errno it left.

#include "vexa/platform/error.hpp"
#include "vexa/platform/fault.hpp"
#include "vexa/platform/time.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>
#include <type_traits>
#include <unistd.h>

namespace vexa {
namespace platform {

// A socket's system handle: a descriptor.
using handle_type = int;
constexpr handle_type invalid_handle = -1;

// Socket kinds, the second argument of socket(). An ICMP socket of the datagram kind is Linux's
// unprivileged echo socket, open to the groups in net.ipv4.ping_group_range. Its datagrams carry
// no IPv4 header, and the kernel writes the socket's local port into each request as the
// identifier (and fixes the checksum).
constexpr int kind_stream = SOCK_STREAM;
constexpr int kind_datagram = SOCK_DGRAM;
constexpr int kind_raw = SOCK_RAW;

// Protocols, the third argument of socket(), and the number an address record carries.
constexpr int protocol_default = 0; // the kind's own protocol in the family
constexpr int protocol_icmp = IPPROTO_ICMP;
constexpr int protocol_icmpv6 = IPPROTO_ICMPV6;
constexpr int protocol_tcp = IPPROTO_TCP;

namespace detail {
// The socket address records the calls below take: one per family.
template<class Record>
struct is_address_record : std::false_type {};
template<>
struct is_address_record<sockaddr_in> : std::true_type {};
template<>
struct is_address_record<sockaddr_in6> : std::true_type {};

template<class Record>
inline const sockaddr* as_sockaddr(const Record& r) {
    static_assert(is_address_record<Record>::value, "an IPv4 (sockaddr_in) or IPv6 (sockaddr_in6) record");
    return reinterpret_cast<const sockaddr*>(&r);
}
template<class Record>
inline sockaddr* as_sockaddr(Record& r) {
    static_assert(is_address_record<Record>::value, "an IPv4 (sockaddr_in) or IPv6 (sockaddr_in6) record");
    return reinterpret_cast<sockaddr*>(&r);
}

// poll() on one descriptor: the number ready (0 or 1).
inline result<int> poll_one(handle_type fd, short events, int ms) noexcept {
    if (const error_code e = injected(call::poll); e.failed()) return {-1, e};
    pollfd p{};
    p.fd = fd;
    p.events = events;
    return checked(::poll(&p, 1, ms));
}

// SO_ERROR: the outcome of a connect that went on in the kernel.
inline error_code pending_error(handle_type s) noexcept {
    if (const error_code e = injected(call::getsockopt); e.failed()) return e;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return error_code::last();
    return error_code(err);
}

inline result<int> file_flags(handle_type s) noexcept {
    if (const error_code e = injected(call::fcntl); e.failed()) return {-1, e};
    return checked(::fcntl(s, F_GETFL));
}

inline error_code set_file_flags(handle_type s, int flags) noexcept {
    if (const error_code e = injected(call::fcntl); e.failed()) return e;
    return status(::fcntl(s, F_SETFL, flags));
}
} // namespace detail

inline result<handle_type> open_socket(int family, int kind, int protocol) {
    if (const error_code e = detail::injected(call::socket); e.failed()) return {invalid_handle, e};
    // SOCK_CLOEXEC: a handle must not leak into a program we might exec.
    return detail::checked(::socket(family, kind | SOCK_CLOEXEC, protocol));
}

// Linux releases the descriptor even when close() reports EINTR; never retry.
inline error_code close_socket(handle_type s) {
    return detail::made_then(call::close, detail::status(::close(s)));
}

template<class Record>
inline error_code connect(handle_type s, const Record& to) {
    return detail::made_then(call::connect, detail::status(::connect(s, detail::as_sockaddr(to), sizeof to)));
}

// A blocking connect() cut short by a signal (EINTR) goes on in the kernel; wait until the socket
// is writable and take the outcome from SO_ERROR. No error once connected.
inline error_code finish_interrupted_connect(handle_type s) {
    for (int round = 0; round < 1000000; ++round) {
        const result<int> ready = detail::poll_one(s, POLLOUT, -1);
        if (ready.error.interrupted()) continue;
        if (!ready.ok()) return ready.error;
        return detail::pending_error(s);
    }
    return error_code(EINTR);
}

// A connect() given up after ms milliseconds: the socket is made non-blocking for the handshake
// and blocking again after it. No error once connected; timed_out() when the time ran out.
template<class Record>
inline error_code connect_within(handle_type s, const Record& to, int ms) {
    const result<int> flags = detail::file_flags(s);
    if (!flags.ok()) return flags.error;
    if (const error_code e = detail::set_file_flags(s, flags.value | O_NONBLOCK); e.failed()) return e;
    error_code made = connect(s, to);
    if (made.value() == EINPROGRESS) {
        const result<timespec> begin = monotonic_now();
        made = begin.ok() ? error_code::timed_out() : begin.error;
        // A signal cuts poll short; wait on for what is left of the limit.
        for (int round = 0; begin.ok() && round < 1000000; ++round) {
            const result<timespec> now = monotonic_now();
            if (!now.ok()) {
                made = now.error;
                break;
            }
            const long spent = static_cast<long>(now.value.tv_sec - begin.value.tv_sec) * 1000L +
                               (now.value.tv_nsec - begin.value.tv_nsec) / 1000000L;
            if (spent >= ms) break;
            const result<int> ready = detail::poll_one(s, POLLOUT, static_cast<int>(ms - spent));
            if (ready.error.interrupted()) continue;
            if (!ready.ok()) {
                made = ready.error;
                break;
            }
            if (ready.value == 0) break;
            made = detail::pending_error(s);
            break;
        }
    }
    if (const error_code e = detail::set_file_flags(s, flags.value); e.failed() && made.ok()) made = e;
    return made;
}

// Whether calls on the socket wait (false) or return would_block() at once (true).
inline error_code set_nonblocking(handle_type s, bool on) {
    const result<int> flags = detail::file_flags(s);
    if (!flags.ok()) return flags.error;
    return detail::set_file_flags(s, on ? flags.value | O_NONBLOCK : flags.value & ~O_NONBLOCK);
}

// The end of a connect that went on in the kernel, once the socket is writable: no error once
// connected.
inline error_code connect_outcome(handle_type s) {
    return detail::pending_error(s);
}

// Waits up to ms milliseconds (-1: no limit) for any of n sockets to become writable, as a
// connect's end makes them; ready[i] tells which. The number ready, 0 when the time ran out; a
// signal cuts the wait short (interrupted()). At most 64 sockets.
inline result<int> wait_writable_any(const handle_type* fds, std::size_t n, int ms, bool* ready) {
    if (const error_code e = detail::injected(call::poll); e.failed()) return {-1, e};
    pollfd p[64] = {};
    if (n > 64) n = 64;
    for (std::size_t i = 0; i < n; ++i) {
        p[i].fd = fds[i];
        p[i].events = POLLOUT;
    }
    const result<int> r = detail::checked(::poll(p, n, ms));
    for (std::size_t i = 0; i < n; ++i)
        ready[i] = r.ok() && (p[i].revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
    return r;
}

// Waits up to ms milliseconds (-1: no limit) for socket s to take more (or to fail, which the
// next send tells), unless wake (a stop's self-pipe, -1: none) becomes readable first: 1 for s,
// 2 for wake, 0 when the time ran out; a signal cuts the wait short (interrupted()).
inline result<int> wait_sendable_unless(handle_type s, handle_type wake, int ms) {
    if (const error_code e = detail::injected(call::poll); e.failed()) return {-1, e};
    pollfd p[2] = {};
    p[0].fd = s;
    p[0].events = POLLOUT;
    p[1].fd = wake; // poll passes over a negative descriptor
    p[1].events = POLLIN;
    const result<int> r = detail::checked(::poll(p, 2, ms));
    if (!r.ok() || r.value == 0) return r;
    return {(p[0].revents & (POLLOUT | POLLERR | POLLHUP)) != 0 ? 1 : 2, {}};
}

// A send that returns at once: what the buffer takes, or a failure that would_block() when full.
constexpr int send_nowait = MSG_DONTWAIT;

template<class Record>
inline error_code bind(handle_type s, const Record& at) {
    if (const error_code e = detail::injected(call::bind); e.failed()) return e;
    return detail::status(::bind(s, detail::as_sockaddr(at), sizeof at));
}

inline error_code listen(handle_type s, int backlog) {
    if (const error_code e = detail::injected(call::listen); e.failed()) return e;
    return detail::status(::listen(s, backlog));
}

inline result<handle_type> accept(handle_type s) {
    if (const error_code e = detail::injected(call::accept); e.failed()) return {invalid_handle, e};
    return detail::checked(::accept4(s, nullptr, nullptr, SOCK_CLOEXEC));
}

// The address the socket is bound to, in the record of its family.
template<class Record = sockaddr_in>
inline result<Record> local_address(handle_type s) {
    Record at{};
    if (const error_code e = detail::injected(call::getsockname); e.failed()) return {at, e};
    socklen_t len = sizeof at;
    const error_code e = detail::status(::getsockname(s, detail::as_sockaddr(at), &len));
    return {at, e};
}

inline error_code shutdown(handle_type s, int how) {
    if (const error_code e = detail::injected(call::shutdown); e.failed()) return e;
    return detail::status(::shutdown(s, how));
}

inline error_code set_option(handle_type s, int level, int name, int value) {
    if (const error_code e = detail::injected(call::setsockopt); e.failed()) return e;
    return detail::status(::setsockopt(s, level, name, &value, sizeof value));
}

// MSG_NOSIGNAL: a peer that reset the connection gets EPIPE back instead of
// a SIGPIPE that would end the process. Harmless on datagram and raw sockets.
inline result<long> send(handle_type s, const void* buf, std::size_t len, int flags) {
    if (const error_code e = detail::injected(call::send); e.failed()) return {-1, e};
    return detail::checked(static_cast<long>(::send(s, buf, len, flags | MSG_NOSIGNAL)));
}

// On a TCP socket MSG_TRUNC drops the bytes without copying them; the buffer
// may then be null and the result is the count discarded.
constexpr int recv_discard = MSG_TRUNC;

// A receive that returns at once: what is queued, or a failure that would_block() when nothing is.
constexpr int recv_nowait = MSG_DONTWAIT;

// A receive that copies what is queued and leaves it queued.
constexpr int recv_peek = MSG_PEEK;

inline result<long> recv(handle_type s, void* buf, std::size_t len, int flags) {
    if (const error_code e = detail::injected(call::recv); e.failed()) return {-1, e};
    return detail::checked(static_cast<long>(::recv(s, buf, len, flags)));
}

template<class Record>
inline result<long> sendto(handle_type s, const void* buf, std::size_t len, int flags, const Record& to) {
    if (const error_code e = detail::injected(call::sendto); e.failed()) return {-1, e};
    return detail::checked(static_cast<long>(
            ::sendto(s, buf, len, flags | MSG_NOSIGNAL, detail::as_sockaddr(to), sizeof to)));
}

template<class Record>
inline result<long> recvfrom(handle_type s, void* buf, std::size_t len, int flags, Record& from) {
    if (const error_code e = detail::injected(call::recvfrom); e.failed()) return {-1, e};
    socklen_t fromlen = sizeof from;
    return detail::checked(
            static_cast<long>(::recvfrom(s, buf, len, flags, detail::as_sockaddr(from), &fromlen)));
}

// A receive with the kernel's receive stamp (CLOCK_REALTIME) where one came in a SCM_TIMESTAMPNS
// control message (see enable_receive_timestamps).
template<class Record>
inline result<long> recvfrom_stamped(handle_type s, void* buf, std::size_t len, Record& from, timespec& stamp,
                                     bool& stamped, int flags = 0) {
    static_assert(detail::is_address_record<Record>::value,
                  "an IPv4 (sockaddr_in) or IPv6 (sockaddr_in6) record");
    stamped = false;
    if (const error_code e = detail::injected(call::recvmsg); e.failed()) return {-1, e};
    iovec iov{};
    iov.iov_base = buf;
    iov.iov_len = len;
    // Room for the stamp plus slack for any other control message the kernel adds: a socket that
    // also asks for transmit stamps gets its receive stamp twice, the second time in the three
    // stamps of SCM_TIMESTAMPING.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec)) + CMSG_SPACE(sizeof(scm_timestamping)) + 64];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const result<long> n = detail::checked(static_cast<long>(::recvmsg(s, &msg, flags)));
    if (!n.ok()) return n;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS &&
            c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
            std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
            stamped = true;
        }
    }
    return n;
}

// One entry of a socket's error queue (see enable_receive_errors and start_send_timestamps), in
// the records of the socket's family: sockaddr_in, or sockaddr_in6. An entry is an ICMP error, a
// transmit stamp, or neither (a local failure).
template<class Record>
struct basic_queued_error {
    bool icmp = false;     // an ICMP (ICMPv6) message told it (not a local failure)
    std::uint8_t type = 0; // of that ICMP message
    std::uint8_t code = 0;
    Record offender{};     // who sent the ICMP message
    Record destination{};  // where the datagram it quotes went
    bool sent = false;     // a transmit stamp instead: when a datagram left the host
    std::uint32_t key = 0; // which datagram: sends counted from 0 since start_send_timestamps
    timespec sent_at{};    // CLOCK_REALTIME
};
using queued_error = basic_queued_error<sockaddr_in>;
using queued_error6 = basic_queued_error<sockaddr_in6>;

namespace detail {
// Where the kernel files an error queue entry of each family, and what it says an ICMP one came by.
template<class Record>
struct error_queue_of {
    static constexpr int level = IPPROTO_IP, type = IP_RECVERR, origin = SO_EE_ORIGIN_ICMP;
};
template<>
struct error_queue_of<sockaddr_in6> {
    static constexpr int level = IPPROTO_IPV6, type = IPV6_RECVERR, origin = SO_EE_ORIGIN_ICMP6;
};
} // namespace detail

// Takes one entry of the error queue without waiting; the start of the datagram it concerns (for
// an ICMP socket, the ICMP message we sent) goes into buf. A failure that would_block() when the
// queue is empty.
template<class Record>
inline result<long> recv_queued_error(handle_type s, void* buf, std::size_t len,
                                      basic_queued_error<Record>& e) {
    using where = detail::error_queue_of<Record>;
    e = basic_queued_error<Record>();
    if (const error_code injected = detail::injected(call::recvmsg); injected.failed()) return {-1, injected};
    iovec iov{};
    iov.iov_base = buf;
    iov.iov_len = len;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(sock_extended_err) + sizeof(Record)) +
                                  CMSG_SPACE(sizeof(scm_timestamping)) + CMSG_SPACE(sizeof(timespec)) + 64];
    msghdr msg{};
    msg.msg_name = &e.destination;
    msg.msg_namelen = sizeof e.destination;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const result<long> n =
            detail::checked(static_cast<long>(::recvmsg(s, &msg, MSG_ERRQUEUE | MSG_DONTWAIT)));
    if (!n.ok()) return n;
    timespec stamp{};
    bool stamped = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        // The software stamp is the first of the three.
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPING &&
            c->cmsg_len >= CMSG_LEN(sizeof(scm_timestamping))) {
            std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
            stamped = true;
        }
        if (c->cmsg_level != where::level || c->cmsg_type != where::type ||
            c->cmsg_len < CMSG_LEN(sizeof(sock_extended_err)))
            continue;
        sock_extended_err ee{};
        std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
        if (ee.ee_origin == SO_EE_ORIGIN_TIMESTAMPING && ee.ee_errno == ENOMSG &&
            ee.ee_info == SCM_TSTAMP_SND) {
            e.sent = true;
            e.key = ee.ee_data;
            continue;
        }
        if (ee.ee_origin != where::origin) continue;
        e.icmp = true;
        e.type = ee.ee_type;
        e.code = ee.ee_code;
        // The offender's address follows the record (SO_EE_OFFENDER).
        if (c->cmsg_len >= CMSG_LEN(sizeof ee + sizeof(Record)))
            std::memcpy(&e.offender, CMSG_DATA(c) + sizeof ee, sizeof e.offender);
    }
    if (e.sent) {
        // A stamp without its time tells nothing.
        e.sent = stamped;
        e.sent_at = stamp;
    }
    return n;
}

} // namespace platform
} // namespace vexa
