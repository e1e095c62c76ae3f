#pragma once

// Socket options beyond the plain calls: receive and transmit stamps, the ICMP type filter, buffer
// sizes, the route's MTU, and the TCP receive tuning of a counting reader.

#include "vexa/platform/error.hpp"
#include "vexa/platform/fault.hpp"
#include "vexa/platform/sockets.hpp"

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <linux/net_tstamp.h>
#include <linux/sock_diag.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <type_traits>

namespace vexa {
namespace platform {

// Kernel receive stamps (CLOCK_REALTIME) in a SCM_TIMESTAMPNS control message, which
// recvfrom_stamped reads.
inline error_code enable_receive_timestamps(handle_type s) {
    return set_option(s, SOL_SOCKET, SO_TIMESTAMPNS, 1);
}

// Transmit stamps (SO_TIMESTAMPING, software, CLOCK_REALTIME): as each datagram leaves the host
// (handed to the device, after any queue in front of it) the kernel puts an entry on the socket's
// error queue that carries the stamp and the datagram's number, counted from 0 (recv_queued_error
// reads it; the entry holds no data). Called again it numbers from 0 anew: the number restarts
// only when it is switched on from off. Sockets or kernels without them fail here, and the clock
// read after the send is the best time there is.
inline error_code start_send_timestamps(handle_type s) {
    constexpr int stamps =
            SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_OPT_TSONLY;
    if (const error_code e = set_option(s, SOL_SOCKET, SO_TIMESTAMPING, stamps); e.failed()) return e;
    return set_option(s, SOL_SOCKET, SO_TIMESTAMPING, stamps | SOF_TIMESTAMPING_OPT_ID);
}

// IP_RECVERR: the ICMP errors that quote what the socket sent are queued on its error queue
// (recv_queued_error), and the socket reads as readable while the queue holds one. The datagram
// ICMP socket learns of them no other way (the raw socket gets the error messages themselves).
// IPV6_RECVERR does the same for the ICMPv6 errors about what an IPv6 socket sent.
inline error_code enable_receive_errors(handle_type s, int family = AF_INET) {
    return family == AF_INET6 ? set_option(s, IPPROTO_IPV6, IPV6_RECVERR, 1)
                              : set_option(s, IPPROTO_IP, IP_RECVERR, 1);
}

// ICMP_FILTER from <linux/icmp.h>, whose struct icmphdr clashes with the one in
// <netinet/ip_icmp.h>; the option lives at level SOL_RAW and takes a 32-bit mask.
constexpr int icmp_filter_option = 1;

// Bit N set in pass_types_mask lets ICMP type N through. The kernel's mask is
// the other way round: a set bit blocks that type.
inline error_code set_icmp_filter(handle_type s, std::uint32_t pass_types_mask) {
    if (const error_code e = detail::injected(call::setsockopt); e.failed()) return e;
    const std::uint32_t block = ~pass_types_mask;
    return detail::status(::setsockopt(s, SOL_RAW, icmp_filter_option, &block, sizeof block));
}

// The ICMPv6 types a raw ICMPv6 socket lets through (ICMP6_FILTER, RFC 3542): a set bit passes
// that type. Without a filter the socket gets every ICMPv6 message the host receives, neighbour
// discovery and multicast listener traffic included.
inline error_code set_icmpv6_filter(handle_type s, const std::bitset<256>& pass_types) {
    if (const error_code e = detail::injected(call::setsockopt); e.failed()) return e;
    icmp6_filter filter{};
    ICMP6_FILTER_SETBLOCKALL(&filter);
    for (int type = 0; type < 256; ++type)
        if (pass_types.test(static_cast<std::size_t>(type))) ICMP6_FILTER_SETPASS(type, &filter);
    return detail::status(::setsockopt(s, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter));
}

// Both buffers of s at least bytes: beyond the system's cap where the process may (SO_SNDBUFFORCE
// needs CAP_NET_ADMIN), else as far as the cap lets. A train of back-to-back datagrams that does
// not fit the send buffer leaves at the pace the queue in front of the link frees it.
inline void widen_buffers(handle_type s, int bytes) {
    if (set_option(s, SOL_SOCKET, SO_SNDBUFFORCE, bytes).failed())
        set_option(s, SOL_SOCKET, SO_SNDBUF, bytes);
    if (set_option(s, SOL_SOCKET, SO_RCVBUFFORCE, bytes).failed())
        set_option(s, SOL_SOCKET, SO_RCVBUF, bytes);
}

// The memory s's receive buffer may hold (SO_RCVBUF: what was asked for doubled, within the
// system's cap where the process may not pass it).
inline result<int> receive_buffer(handle_type s) {
    if (const error_code e = detail::injected(call::getsockopt); e.failed()) return {0, e};
    int bytes = 0;
    socklen_t len = sizeof bytes;
    if (::getsockopt(s, SOL_SOCKET, SO_RCVBUF, &bytes, &len) != 0) return {0, error_code::last()};
    return {bytes, error_code()};
}

// Datagrams the kernel dropped for want of room in s's receive buffer, since s was opened
// (SO_MEMINFO): a reader too slow for what came.
inline result<unsigned long> receive_drops(handle_type s) {
    if (const error_code e = detail::injected(call::getsockopt); e.failed()) return {0, e};
    std::uint32_t info[SK_MEMINFO_VARS] = {};
    socklen_t len = sizeof info;
    if (::getsockopt(s, SOL_SOCKET, SO_MEMINFO, info, &len) != 0) return {0, error_code::last()};
    if (static_cast<std::size_t>(len) < (SK_MEMINFO_DROPS + 1) * sizeof info[0]) return {0, error_code()};
    return {info[SK_MEMINFO_DROPS], error_code()};
}

// The MTU of the route to an address (IP_MTU of a UDP socket connected there, which also knows a
// smaller path MTU learnt since); 0 where it cannot be had.
template<class Record>
inline int route_mtu(Record to) {
    constexpr bool six = std::is_same<Record, sockaddr_in6>::value;
    const result<handle_type> s = open_socket(six ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    if (!s.ok()) return 0;
    int mtu = 0;
    // Any port: connect() on a datagram socket only looks the route up.
    if constexpr (six)
        to.sin6_port = htons(9);
    else
        to.sin_port = htons(9);
    if (connect(s.value, to).ok() && detail::injected(call::getsockopt).ok()) {
        socklen_t len = sizeof mtu;
        if (::getsockopt(s.value, six ? IPPROTO_IPV6 : IPPROTO_IP, six ? IPV6_MTU : IP_MTU, &mtu, &len) != 0)
            mtu = 0;
    }
    close_socket(s.value);
    return mtu;
}

// Batched TCP receives: wake up once per large amount, not per segment.

// SO_RCVLOWAT: select() reports a TCP socket readable once this many bytes are queued, or at
// the connection's end or an error, or when the receive window is nearly closed. Linux caps the
// mark at half the largest receive buffer (tcp_rmem). A mark the buffer cannot hold yet makes the
// kernel grow the buffer to it and clamp the window to the mark, for good: autotuning then stays
// put while the reader waits for the mark.
inline error_code set_receive_low_mark(handle_type s, int bytes) {
    return set_option(s, SOL_SOCKET, SO_RCVLOWAT, bytes);
}

// What the kernel knows of a TCP connection's receive side: the buffer it may fill (SO_RCVBUF,
// bytes of memory, which autotuning grows), and autotuning's last measure of the bytes one round
// trip delivered to the reader (tcpi_rcv_space) with that round trip (tcpi_rcv_rtt, 0 until
// measured).
struct tcp_receive_state {
    long buffer = 0;
    long per_round_trip = 0;
    long round_trip_us = 0;
};

inline error_code read_tcp_receive_state(handle_type s, tcp_receive_state& out) {
    if (const error_code e = detail::injected(call::getsockopt); e.failed()) return e;
    int buffer = 0;
    socklen_t len = sizeof buffer;
    if (::getsockopt(s, SOL_SOCKET, SO_RCVBUF, &buffer, &len) != 0) return error_code::last();
    tcp_info info{};
    len = sizeof info;
    if (::getsockopt(s, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return error_code::last();
    out.buffer = buffer;
    out.per_round_trip = static_cast<long>(info.tcpi_rcv_space);
    out.round_trip_us = static_cast<long>(info.tcpi_rcv_rtt);
    return error_code();
}

// What the receiving side of a TCP connection shows of the transfer: the receiver's round-trip
// estimate (tcpi_rcv_rtt, 0 until measured), the data segments that came and those of them that
// came out of order (each a loss or a reordering ahead of it), both counted since the connection
// began, the window we advertise last (-1 where the kernel does not give it) and the buffer
// behind it (SO_RCVBUF, bytes of memory).
struct tcp_receive_view {
    long round_trip_us = 0;
    std::uint64_t data_segments = 0;
    std::uint64_t out_of_order = 0;
    long window = -1;
    long buffer = 0;
};

namespace detail {
// The kernel's struct tcp_info from tcpi_pacing_rate, where glibc's ends, to tcpi_rcv_wnd
// (Linux 6.2). <linux/tcp.h> cannot stand beside <netinet/tcp.h>, and Debian 12's ends before
// tcpi_rcv_wnd; the kernel's layout only ever grows at its end, so these offsets hold.
struct tcp_info_tail {
    std::uint64_t pacing_rate, max_pacing_rate, bytes_acked, bytes_received;
    std::uint32_t segs_out, segs_in, notsent_bytes, min_rtt, data_segs_in, data_segs_out;
    std::uint64_t delivery_rate, busy_time, rwnd_limited, sndbuf_limited;
    std::uint32_t delivered, delivered_ce;
    std::uint64_t bytes_sent, bytes_retrans;
    std::uint32_t dsack_dups, reord_seen, rcv_ooopack, snd_wnd, rcv_wnd, rehash;
};
struct tcp_info_long {
    tcp_info head;
    tcp_info_tail tail;
};
static_assert(sizeof(tcp_info) == 104, "glibc's struct tcp_info ends before tcpi_pacing_rate");
static_assert(offsetof(tcp_info_long, tail.rcv_ooopack) == 224, "the kernel's tcpi_rcv_ooopack");
static_assert(offsetof(tcp_info_long, tail.rcv_wnd) == 232, "the kernel's tcpi_rcv_wnd");

// Whether the kernel's answer of len bytes reaches past a member that ends at end.
constexpr bool holds(socklen_t len, std::size_t end) {
    return static_cast<std::size_t>(len) >= end;
}
} // namespace detail

// The view from the kernel's answer of len bytes: it gives as much of the struct as it has and we
// asked for, so an older kernel leaves out the members it lacks (0, the window -1).
inline tcp_receive_view receive_view_of(const detail::tcp_info_long& info, socklen_t len, int buffer) {
    using detail::holds;
    using tail = detail::tcp_info_tail;
    constexpr std::size_t at = offsetof(detail::tcp_info_long, tail);
    tcp_receive_view v;
    v.buffer = buffer;
    if (holds(len, offsetof(tcp_info, tcpi_rcv_rtt) + 4))
        v.round_trip_us = static_cast<long>(info.head.tcpi_rcv_rtt);
    if (holds(len, at + offsetof(tail, data_segs_in) + 4)) v.data_segments = info.tail.data_segs_in;
    if (holds(len, at + offsetof(tail, rcv_ooopack) + 4)) v.out_of_order = info.tail.rcv_ooopack;
    if (holds(len, at + offsetof(tail, rcv_wnd) + 4)) v.window = static_cast<long>(info.tail.rcv_wnd);
    return v;
}

inline result<tcp_receive_view> read_tcp_receive_view(handle_type s) {
    if (const error_code e = detail::injected(call::getsockopt); e.failed()) return {tcp_receive_view(), e};
    int buffer = 0;
    socklen_t len = sizeof buffer;
    if (::getsockopt(s, SOL_SOCKET, SO_RCVBUF, &buffer, &len) != 0)
        return {tcp_receive_view(), error_code::last()};
    detail::tcp_info_long info{};
    len = sizeof info;
    if (::getsockopt(s, IPPROTO_TCP, TCP_INFO, &info, &len) != 0)
        return {tcp_receive_view(), error_code::last()};
    return {receive_view_of(info, len, buffer), error_code()};
}

// SO_OOBINLINE: TCP urgent data stays in the stream. Without it the kernel takes the urgent
// byte out, and a plain receive skips it: a counter of the stream would miss it.
inline error_code set_urgent_inline(handle_type s) {
    return set_option(s, SOL_SOCKET, SO_OOBINLINE, 1);
}

// TCP_NODELAY: a small write goes at once, not after the ACK of what is still in flight. A TLS
// client's request follows its handshake's last flight, which Nagle's rule would hold a round
// trip.
inline error_code set_no_delay(handle_type s) {
    return set_option(s, IPPROTO_TCP, TCP_NODELAY, 1);
}

} // namespace platform
} // namespace vexa
