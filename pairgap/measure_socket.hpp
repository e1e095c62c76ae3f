#pragma once

// The probe's measuring end: the ICMP socket that times the requests and replies of one pair, and
// the handler the manager calls when it has a datagram.

#include "pairgap/echo_message.hpp"
#include "pairgap/pair_trial.hpp"
#include "vexa/clock.hpp"
#include "vexa/platform.hpp"
#include "vexa/sockaddress.hpp"
#include "vexa/socket.hpp"
#include "vexa/sockmanager.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vexa {
namespace icmp {

// Time for the kernel's deferred switch-on of receive stamps, waited once per socket.
constexpr unsigned long stamp_settle_ms = 20;

// An ICMP socket (raw, or the datagram kind) that remembers, for the requests of the current pair,
// when each left and when its reply came.
class measure_socket : public basic_socket<2>, public pair_trial {
public:
    using address_type = basic_socket<2>::address_type;

    // The raw socket where the process has the right to it, else the datagram ICMP socket where
    // net.ipv4.ping_group_range lets the process's group have one.
    explicit measure_socket(const std::string& host, open_mode mode = open_mode::raw_or_datagram)
            : basic_socket<2>(host, mode), start_(clock_seconds()) {
        // Both options are best effort: without stamps the clock reading stands, and without the
        // filter parse_reply still turns away what is not an echo reply.
        // The kernel switches receive stamping on system-wide with deferred work when the first
        // socket asks for it; a datagram arriving before that is stamped only when it is read.
        if (platform::enable_receive_timestamps(handle()).ok()) platform::sleep_ms(stamp_settle_ms);
        // A raw socket gets every ICMP datagram of the host: our own requests on loopback, other
        // programs' traffic, errors. Only echo replies pass. The option exists for raw sockets
        // only; the datagram socket gets nothing but the replies to its own requests anyway.
        if (!datagram()) platform::set_icmp_filter(handle(), std::uint32_t(1) << echo_reply);
    }

    // Seconds since the socket was made.
    double now() const { return clock_seconds() - start_; }

    // Drops what is queued and takes the time before the first request of a pair leaves.
    using pair_trial::begin_pair;
    void begin_pair() {
        discard_queued();
        begin_pair(now());
    }

    using pair_trial::record_send;
    void record_send(std::uint16_t sequence) { record_send(sequence, now()); }

    using pair_trial::record_recv;
    bool record_recv(std::uint16_t sequence) { return record_recv(sequence, now()); }

    // Matches one datagram received at t: with its IPv4 header from the raw socket, carrying the
    // identifier 0 that make_request writes; without it from the datagram socket, carrying the
    // identifier the kernel wrote in place of ours.
    datagram_result take(const unsigned char* data, std::size_t length, double t) {
        const datagram_result r = match(data, length, !datagram(), identifier(), t);
        if (r == datagram_result::recorded) reply_from_ = from_;
        return r;
    }

    // Reads one datagram; on success from() is its sender and t its arrival (seconds since the
    // socket was made): the kernel's stamp where one came, else the clock read after the read.
    long receive(void* buffer, std::size_t size, double& t) {
        sockaddr_in source{};
        timespec stamp{};
        bool stamped = false;
        const long n = platform::recvfrom_stamped(handle(), buffer, size, source, stamp, stamped).value;
        const double read_at = now();
        t = read_at;
        if (n <= 0) return n;
        from_.record() = source;
        if (stamped) {
            // The stamp is CLOCK_REALTIME, our clock CLOCK_MONOTONIC: carry the stamp over by
            // its age, read on the realtime clock right now. The age is taken in whole
            // nanoseconds, since a double holding seconds since 1970 keeps only 0.2 us.
            const timespec real = platform::realtime_now().value;
            const long long age_ns = (static_cast<long long>(real.tv_sec) - stamp.tv_sec) * 1000000000LL +
                                     (static_cast<long long>(real.tv_nsec) - stamp.tv_nsec);
            const double age = static_cast<double>(age_ns) * 1e-9;
            // A stamp from the future or from before the socket existed means the realtime
            // clock was set meanwhile; the reading stands then.
            if (age >= 0 && age <= read_at) t = read_at - age;
        }
        return n;
    }

    // Whatever is queued before a pair is no reply to it. Left there (other programs' replies
    // pile up during the pause between pairs), it fills the receive buffer and the kernel drops
    // the pair's own replies; so it is read and dropped, a byte of each, before the pair begins.
    void discard_queued() {
        unsigned char byte = 0;
        for (int i = 0; i < 65536 && platform::recv(handle(), &byte, 1, platform::recv_nowait).ok(); ++i) {}
    }

    // The sender of the last datagram taken as a reply; 0.0.0.0 before the first.
    const address_type& reply_from() const { return reply_from_; }

private:
    double start_;
    address_type reply_from_;
};

// Called by the manager when the measuring socket has a datagram. Copies share one receive buffer,
// allocated once.
class measure_handler {
public:
    using socket_type = basic_rawsocket<3, 2, 1>;
    using manager_type = basic_sockmanager<3, 2, 1>;

    explicit measure_handler(std::size_t size)
            : buffer_(std::make_shared<std::vector<unsigned char>>(size)) {}

    std::size_t size() const { return buffer_->size(); }

    bool operator()(socket_type* s, manager_type& manager) {
        auto* socket = dynamic_cast<measure_socket*>(s);
        if (socket == nullptr) return false;
        std::vector<unsigned char>& buffer = *buffer_;
        double t = 0;
        const long n = socket->receive(buffer.data(), buffer.size(), t);
        if (n <= 0) {
            socket->state = measure_socket::aborted;
            return false;
        }
        const datagram_result r = socket->take(buffer.data(), static_cast<std::size_t>(n), t);
        if (r == datagram_result::recorded && socket->state == measure_socket::draining &&
            socket->complete()) {
            manager.terminate();
            socket->state = measure_socket::ready;
        }
        return true;
    }

private:
    std::shared_ptr<std::vector<unsigned char>> buffer_;
};

} // namespace icmp
} // namespace vexa
