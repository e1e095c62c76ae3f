#pragma once

// The probe's measuring end: the ICMP echo request it sends (RFC 792), the matching of what a raw
// ICMP socket hands back, and the socket and handler that time the replies of one pair.

#include "vexa/clock.hpp"
#include "vexa/platform.hpp"
#include "vexa/sockaddress.hpp"
#include "vexa/socket.hpp"
#include "vexa/sockmanager.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vexa {
namespace icmp {

constexpr std::uint8_t echo_reply = 0;
constexpr std::uint8_t echo_request = 8;
constexpr std::size_t header_length = 8;
// 65535 less the IPv4 header (20) and the ICMP header (8).
constexpr std::size_t max_data_length = 65507;

// The headers of one ICMP datagram, byte for byte as on the wire.
class packet_header {
public:
    struct ipv4_fields {
        // Version in the high nibble of byte 0, header length in 32-bit words in the low one.
        std::uint8_t bytes[20];
    };
    struct icmp_fields {
        std::uint8_t type;
        std::uint8_t code;
        std::uint8_t checksum[2];   // network byte order
        std::uint8_t identifier[2]; // network byte order
        std::uint8_t sequence[2];   // least significant byte first, as the request writes it
    };

    packet_header() : ip_header(), icmp_header() {}
    virtual ~packet_header() = default;

    ipv4_fields ip_header;
    icmp_fields icmp_header;
};

// RFC 1071 checksum, summed as big-endian words so that the result is the field's value in network
// byte order on any host; an odd last byte is the high byte of a zero-padded word.
inline std::uint16_t internet_checksum(const unsigned char* data, std::size_t length) {
    std::uint64_t sum = 0;
    std::size_t i = 0;
    for (; i + 1 < length; i += 2) sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
    if (i < length) sum += static_cast<std::uint32_t>(data[i] << 8);
    // Four folds bring any 64-bit sum below 2^16.
    for (int fold = 0; fold < 4; ++fold) sum = (sum & 0xffffu) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum & 0xffffu);
}

// Fills length bytes (the whole ICMP message, at least the 8 header bytes) with the echo request
// for sequence: type 8, code 0, identifier 0, the data all 0x61, the checksum over all of it.
inline void make_request(void* buffer, std::size_t length, std::uint16_t sequence) {
    auto* message = static_cast<unsigned char*>(buffer);
    std::memset(message, 0x61, length);
    packet_header header;
    header.icmp_header.type = echo_request;
    header.icmp_header.sequence[0] = static_cast<std::uint8_t>(sequence & 0xffu);
    header.icmp_header.sequence[1] = static_cast<std::uint8_t>(sequence >> 8);
    std::memcpy(message, &header.icmp_header, std::min(length, header_length));
    if (length < header_length) return;
    const std::uint16_t sum = internet_checksum(message, length);
    message[2] = static_cast<unsigned char>(sum >> 8);
    message[3] = static_cast<unsigned char>(sum & 0xffu);
}

// Whether a received datagram is an echo reply (type 0, code 0) carrying identifier, and if so its
// sequence number. A raw IPv4 socket delivers the IP header in front of the ICMP message (its
// length in the low nibble of byte 0); a datagram ICMP socket delivers the ICMP message alone and
// puts its own identifier (the socket's port) into it. identifier is compared as a big-endian
// number, the way the kernel writes a port. Never reads outside [data, data + length).
inline bool parse_reply(const unsigned char* data, std::size_t length, bool has_ip_header,
                        std::uint16_t identifier, std::uint16_t& sequence) {
    std::size_t offset = 0;
    if (has_ip_header) {
        if (data == nullptr || length < 20) return false;
        if ((data[0] >> 4) != 4) return false;
        offset = 4u * (data[0] & 0x0fu);
        if (offset < 20) return false;
    }
    if (data == nullptr || length < offset + header_length) return false;
    const unsigned char* m = data + offset;
    if (m[0] != echo_reply || m[1] != 0) return false;
    if ((m[4] << 8 | m[5]) != identifier) return false;
    sequence = static_cast<std::uint16_t>(m[6] | m[7] << 8);
    return true;
}

// The receive time of an entry whose reply has not come (yet).
constexpr double no_reply = std::numeric_limits<double>::quiet_NaN();

inline bool has_reply(double receive_time) {
    return !std::isnan(receive_time);
}

// Per sequence number: (send time, receive time), seconds since the socket was made.
using time_table = std::map<std::uint16_t, std::pair<double, double>>;

enum class pair_result {
    incomplete, // fewer than two entries, or an entry without its reply: no sample
    negative,   // a send or receive interval below zero: no sample
    sample      // one sample per consecutive pair of entries appended
};

// Turns a pair's table into samples (milliseconds), entries j - 1 and j for each j. Nothing enters
// the lists unless every sample of the table is good.
inline pair_result evaluate_pair(const time_table& times, std::vector<double>& send_ms,
                                 std::vector<double>& recv_ms) {
    std::vector<double> sends, recvs;
    for (std::size_t j = 1; j < times.size(); ++j) {
        const auto later = times.find(static_cast<std::uint16_t>(j));
        const auto earlier = times.find(static_cast<std::uint16_t>(j - 1));
        if (later == times.end() || earlier == times.end()) return pair_result::incomplete;
        if (!has_reply(later->second.second) || !has_reply(earlier->second.second))
            return pair_result::incomplete;
        const double send = (later->second.first - earlier->second.first) * 1000.0;
        const double recv = (later->second.second - earlier->second.second) * 1000.0;
        if (send < 0 || recv < 0) return pair_result::negative;
        sends.push_back(send);
        recvs.push_back(recv);
    }
    if (sends.empty()) return pair_result::incomplete;
    send_ms.insert(send_ms.end(), sends.begin(), sends.end());
    recv_ms.insert(recv_ms.end(), recvs.begin(), recvs.end());
    return pair_result::sample;
}

// What became of one received datagram.
enum class datagram_result {
    ignored,  // not an echo reply of ours, or stamped before the pair began: left alone
    recorded, // the reply of an entry
    unmatched // a reply of ours for a sequence number without an entry: the trial is aborted
};

// Time for the kernel's deferred switch-on of receive stamps, waited once per socket.
constexpr unsigned long stamp_settle_ms = 20;

// An ICMP socket (raw, or the datagram kind) that remembers, for the requests of the current pair,
// when each left and when its reply came.
class measure_socket : public basic_socket<2> {
public:
    enum trial_state { aborted = 0, ready = 1, sending = 2, draining = 3 };

    using address_type = basic_socket<2>::address_type;

    // The raw socket where the process has the right to it, else the datagram ICMP socket where
    // net.ipv4.ping_group_range lets the process's group have one.
    explicit measure_socket(const std::string& host, open_mode mode = open_mode::raw_or_datagram)
            : basic_socket<2>(host, mode), state(ready), reply_count(0), start_(clock_seconds()) {
        // Both options are best effort: without stamps the clock reading stands, and without the
        // filter parse_reply still turns away what is not an echo reply.
        // The kernel switches receive stamping on system-wide with deferred work when the first
        // socket asks for it; a datagram arriving before that is stamped only when it is read.
        if (platform::enable_receive_timestamps(handle())) platform::sleep_ms(stamp_settle_ms);
        // A raw socket gets every ICMP datagram of the host: our own requests on loopback, other
        // programs' traffic, errors. Only echo replies pass. The option exists for raw sockets
        // only; the datagram socket gets nothing but the replies to its own requests anyway.
        if (!datagram()) platform::set_icmp_filter(handle(), std::uint32_t(1) << echo_reply);
    }

    // Seconds since the socket was made.
    double now() const { return clock_seconds() - start_; }

    // The time before the first request of a pair leaves: a reply the kernel stamped earlier
    // answers a request of an earlier pair (they share sequence numbers) and is ignored.
    void begin_pair() {
        discard_queued();
        pair_begin_ = now();
    }
    void begin_pair(double t) { pair_begin_ = t; }

    // The first send time of a sequence number stays.
    void record_send(std::uint16_t sequence) { record_send(sequence, now()); }
    void record_send(std::uint16_t sequence, double t) {
        times.emplace(sequence, std::make_pair(t, no_reply));
    }

    // A later reply for the same number overwrites the time and counts again.
    bool record_recv(std::uint16_t sequence) { return record_recv(sequence, now()); }
    bool record_recv(std::uint16_t sequence, double t) {
        const auto found = times.find(sequence);
        if (found == times.end()) return false;
        found->second.second = t;
        ++reply_count;
        return true;
    }

    // Every entry of the table has its reply.
    bool complete() const {
        return std::all_of(times.begin(), times.end(),
                           [](const time_table::value_type& e) { return has_reply(e.second.second); });
    }

    // Matches one received datagram received at t against the table: with its IPv4 header from
    // the raw socket, carrying the identifier 0 that make_request writes; without it from the
    // datagram socket, carrying the identifier the kernel wrote in place of ours.
    datagram_result take(const unsigned char* data, std::size_t length, double t) {
        std::uint16_t sequence = 0;
        if (!parse_reply(data, length, !datagram(), identifier(), sequence)) return datagram_result::ignored;
        if (t < pair_begin_) return datagram_result::ignored;
        if (!record_recv(sequence, t)) {
            state = aborted;
            return datagram_result::unmatched;
        }
        reply_from_ = from_;
        return datagram_result::recorded;
    }

    // Reads one datagram; on success from() is its sender and t its arrival (seconds since the
    // socket was made): the kernel's stamp where one came, else the clock read after the read.
    long receive(void* buffer, std::size_t size, double& t) {
        sockaddr_in source{};
        timespec stamp{};
        bool stamped = false;
        const long n = platform::recvfrom_stamped(handle(), buffer, size, source, stamp, stamped);
        const double read_at = now();
        t = read_at;
        if (n <= 0) return n;
        from_.record() = source;
        if (stamped) {
            // The stamp is CLOCK_REALTIME, our clock CLOCK_MONOTONIC: carry the stamp over by
            // its age, read on the realtime clock right now. The age is taken in whole
            // nanoseconds, since a double holding seconds since 1970 keeps only 0.2 us.
            const timespec real = platform::realtime_now();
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
        for (int i = 0; i < 65536 && platform::recv(handle(), &byte, 1, platform::recv_nowait) >= 0; ++i) {}
    }

    // The sender of the last datagram taken as a reply; 0.0.0.0 before the first.
    const address_type& reply_from() const { return reply_from_; }

    // Empties the table for the next pair.
    void reset() {
        times.clear();
        reply_count = 0;
        state = ready;
    }

    int state;
    int reply_count; // replies recorded since the table was emptied; duplicates count again
    time_table times;

private:
    double start_;
    double pair_begin_ = 0;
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
