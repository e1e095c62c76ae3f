#pragma once

// A run's measuring socket: the ICMP socket that times the requests and replies of one pair.

#include "pairgap/echo_error.hpp"
#include "pairgap/echo_message.hpp"
#include "pairgap/identifier_filter.hpp"
#include "pairgap/pair_trial.hpp"
#include "vexa/net/clock.hpp"
#include "vexa/net/sockaddress.hpp"
#include "vexa/net/socket.hpp"
#include "vexa/platform.hpp"

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace pairgap {

// Time for the kernel's deferred switch-on of receive stamps, waited once per socket.
constexpr unsigned long stamp_settle_ms = 20;

// An ICMP socket (raw, or the datagram kind) of family 2 (ICMP over IPv4) or 10 (ICMPv6) that
// remembers, for the requests of the current pair, when each left and when its reply came.
template<int Family>
class basic_measure_socket : public vexa::icmp::basic_socket<Family>, public pair_trial {
    using base = vexa::icmp::basic_socket<Family>;
    static constexpr bool ipv6 = Family == vexa::family_ipv6;

public:
    using address_type = typename base::address_type;
    using base::datagram;
    using base::handle;
    using base::identifier;
    using base::to;

    // The raw socket where the process has the right to it, else the datagram ICMP socket where
    // net.ipv4.ping_group_range (which governs ICMPv6 too) lets the process's group have one.
    explicit basic_measure_socket(const std::string& host,
                                  vexa::icmp::open_mode mode = vexa::icmp::open_mode::raw_or_datagram)
            : base(host, mode), start_(vexa::clock_seconds()) {
        set_up();
    }

    // Towards an address already looked up: no look-up at all.
    explicit basic_measure_socket(const address_type& to,
                                  vexa::icmp::open_mode mode = vexa::icmp::open_mode::raw_or_datagram)
            : base(to, mode), start_(vexa::clock_seconds()) {
        set_up();
    }

private:
    void set_up() {
        // The options are best effort: without stamps the clock reading stands, without the
        // filter parse_reply and parse_error still turn away what is not about our requests, and
        // without the error queue a datagram socket's pair waits out its time-out.
        // The kernel switches receive stamping on system-wide with deferred work when the first
        // socket asks for it; a datagram arriving before that is stamped only when it is read.
        if (this->enable_receive_timestamps().ok()) vexa::platform::sleep_ms(stamp_settle_ms);
        // A raw socket gets every ICMP datagram of the host: our own requests on loopback, other
        // programs' traffic and errors, other runs' replies. Echo replies and the errors that can
        // quote a request pass. The option exists for raw sockets only; the datagram socket gets
        // the replies to its own requests alone, and the errors about them on its error queue.
        if (datagram()) {
            this->enable_receive_errors();
        } else {
            std::bitset<256> pass;
            if (ipv6) {
                for (const std::uint8_t type : {echo_reply6, destination_unreachable6, packet_too_big6,
                                                time_exceeded6, parameter_problem6})
                    pass.set(type);
            } else {
                for (const std::uint8_t type :
                     {echo_reply, destination_unreachable, time_exceeded, parameter_problem})
                    pass.set(type);
            }
            this->pass_only(pass);
        }
        run_identity id;
        // A raw ICMPv6 socket hands over the ICMPv6 message alone.
        id.has_ip_header = !datagram() && !ipv6;
        id.icmpv6 = ipv6;
        // The raw socket sends what it is given: a random identifier tells this run's requests
        // from another run's on the host, and leaves a host off the path nothing to quote in a
        // forged error. The datagram socket's kernel writes its own.
        std::uint16_t random[2] = {};
        if (vexa::platform::random_bytes(random, sizeof random).failed()) {
            // No kernel randomness (a seccomp filter, a kernel too old): the process id and the
            // clock, which at least differ between runs.
            random[0] = static_cast<std::uint16_t>(vexa::platform::process_id() & 0xffff);
            random[1] = static_cast<std::uint16_t>(static_cast<long long>(start_ * 1e9) & 0xffff);
        }
        id.identifier = datagram() ? identifier() : random[0];
        first_sequence_ = random[1];
        // Best effort too: without it the buffer is shared with other traffic, as it always was.
        if (!datagram())
            vexa::platform::attach_filter(handle(), ipv6 ? identifier_filter6(id.identifier)
                                                         : identifier_filter(id.identifier));
        if constexpr (ipv6)
            id.probed6 = address_of(to().record());
        else
            id.probed = address_of(to().record());
        identify(id);
    }

public:
    // The identifier our requests carry.
    std::uint16_t run_identifier() const { return identity().identifier; }

    // The sequence number of the run's first request, random like the identifier; the others
    // count on from it, across 65535 to 0.
    std::uint16_t first_sequence() const { return first_sequence_; }

    // send() with the system's error, which a pair that could not send names.
    vexa::platform::result<long> send_request(const void* buf, std::size_t len) {
        vexa::platform::error_code error;
        const long n = this->send(buf, len, error);
        return {n, error};
    }

    // Seconds since the socket was made.
    double now() const { return vexa::clock_seconds() - start_; }

    // Drops what is queued and takes the time before the first request of a pair leaves. The
    // transmit stamps' numbers start from 0 with each pair, so that a send that failed (which the
    // kernel may or may not have counted) leaves no doubt about the next pair's.
    using pair_trial::begin_pair;
    void begin_pair() {
        discard_queued();
        if (stamps_sends_) stamps_sends_ = this->start_send_timestamps().ok();
        sent_.clear();
        handed_.clear();
        begin_pair(now());
    }

    // The clock read after the send stands until the request's transmit stamp replaces it.
    using pair_trial::record_send;
    void record_send(std::uint16_t sequence) {
        const double t = now();
        record_send(sequence, t);
        sent_.push_back(sequence);
        handed_.push_back(t);
    }

    // When the request with this sequence was handed to the kernel (the clock after its send),
    // whatever its transmit stamp says; NaN for one not sent since the pair began. Where a shaper
    // of this host spaces the requests, the stamps show its pace and these the sender's own.
    double handed_over(std::uint16_t sequence) const {
        for (std::size_t k = 0; k < sent_.size(); ++k)
            if (sent_[k] == sequence) return handed_[k];
        return std::numeric_limits<double>::quiet_NaN();
    }

    using pair_trial::record_recv;
    bool record_recv(std::uint16_t sequence) { return record_recv(sequence, now()); }

    // Matches one datagram from from() received at t: from the raw socket (with its IP header in
    // front over IPv4, without over IPv6) carrying the identifier that make_request wrote; from
    // the datagram socket, without a header, carrying the identifier the kernel wrote in place of
    // ours.
    datagram_result take(const unsigned char* data, std::size_t length, double t) {
        const datagram_result r = match(data, length, address_of(this->from_.record()), t);
        if (r == datagram_result::recorded || r == datagram_result::duplicate) reply_from_ = this->from_;
        return r;
    }

    // The error queue: the datagram socket's ICMP errors and both kinds' transmit stamps.
    bool uses_error_queue() const { return datagram() || stamps_sends_; }

    // One entry of the error queue, taken: an ICMP error about a request we sent, matched against
    // the pair, or the transmit stamp of one, which becomes its send time. False when the queue
    // is empty. buffer receives the quoted request.
    bool take_queued_error(unsigned char* buffer, std::size_t size, datagram_result& r) {
        typename base::queued_error e;
        vexa::platform::error_code failed;
        const long n = this->recv_queued_error(buffer, size, e, failed);
        if (failed.failed()) return false;
        r = datagram_result::ignored;
        if (e.sent) {
            double t = 0;
            if (e.key < sent_.size() && stamp_time(e.sent_at, t)) record_sent_at(sent_[e.key], t);
            return true;
        }
        echo_error error;
        const auto length = static_cast<std::size_t>(n);
        const bool ours = ipv6 ? parse_quoted_request6(buffer, length, identity().identifier, error.sequence)
                               : parse_quoted_request(buffer, length, identity().identifier, error.sequence);
        if (!e.icmp || !(address_of(e.destination) == probed()) || !ours) return true;
        error.type = e.type;
        error.code = e.code;
        // The error queue keeps no stamp; the error is no time of ours, only a reason.
        r = take_error(error, address_of(e.offender), now());
        return true;
    }

    // Reads one datagram; on success from() is its sender and t its arrival (seconds since the
    // socket was made): the kernel's stamp where one came, else the clock read after the read.
    vexa::platform::result<long> receive(void* buffer, std::size_t size, double& t) {
        vexa::platform::time_reading stamp{};
        bool stamped = false;
        vexa::platform::error_code error;
        // A datagram socket is also readable for an error that take_queued_error has just taken:
        // its read must not block then. A raw socket's error queue holds only transmit stamps,
        // which the handler takes first, one a wake-up: a raw socket found readable with none
        // has a datagram, or its read side was shut and the read gives 0.
        const long got = this->recv_stamped(buffer, size, stamp, stamped, error,
                                            datagram() ? vexa::receive_nowait : vexa::receive_waiting);
        const vexa::platform::result<long> n{got, error};
        t = now();
        if (n.value <= 0) return n;
        if (stamped) stamp_time(stamp, t);
        return n;
    }

    // Whatever is queued before a pair is no reply to it. Left there (other programs' replies
    // pile up during the pause between pairs), it fills the receive buffer and the kernel drops
    // the pair's own replies; so it is read and dropped, a byte of each, before the pair begins.
    void discard_queued() {
        unsigned char byte = 0;
        vexa::platform::error_code error;
        for (int i = 0; i < 65536 && (this->recv(&byte, 1, error, vexa::receive_nowait), error.ok()); ++i) {}
        typename base::queued_error e;
        for (int i = 0;
             uses_error_queue() && i < 65536 && (this->recv_queued_error(&byte, 1, e, error), error.ok());
             ++i) {}
    }

    // The sender of the last datagram taken as a reply; 0.0.0.0 (::) before the first.
    const address_type& reply_from() const { return reply_from_; }

    // The router an error that aborted the pair came from, as text.
    std::string error_router() const {
        address_type router;
        if constexpr (ipv6)
            vexa::detail::address_family<Family>::set_address(router.record(), error_from6());
        else
            vexa::detail::address_family<Family>::set_address(router.record(), error_from());
        return router.ipaddr();
    }

    // How -v names the error that aborted the pair: ICMPv6's own names over IPv6.
    std::string error_name() const {
        return ipv6 ? error_text6(error().type, error().code) : error_text(error().type, error().code);
    }

    // The bytes on the wire of one request of length bytes: the message and its IP header.
    static constexpr int ip_header_length = ipv6 ? 40 : 20;

    // Writes the request for sequence into buffer (length bytes, the whole message).
    static void make_request(void* buffer, std::size_t length, std::uint16_t sequence,
                             std::uint16_t identifier) {
        if constexpr (ipv6)
            make_request6(buffer, length, sequence, identifier);
        else
            pairgap::make_request(buffer, length, sequence, identifier);
    }

private:
    using record_type = typename address_type::record_type;

    // A kernel stamp on our clock: the stamp is CLOCK_REALTIME, our clock CLOCK_MONOTONIC, so the
    // stamp is carried over by its age, our clock read between two readings of the realtime one
    // and paired with their midpoint, the closest pair of three tries: whatever ran between the
    // readings (a preemption, a slow build) would add to the age, and a reply that came within
    // microseconds of its request could seem to come before it. The age is taken in whole
    // nanoseconds, since a double holding seconds since 1970 keeps only 0.2 us. A stamp from the
    // future or from before the socket existed means the realtime clock was set meanwhile: false,
    // and t stays.
    bool stamp_time(const vexa::platform::time_reading& stamp, double& t) const {
        constexpr long long close_ns = 1000;
        long long gap_ns = -1, real_ns = 0;
        double ours = 0;
        for (int attempt = 0; attempt < 3 && (gap_ns < 0 || gap_ns > close_ns); ++attempt) {
            const long long before = vexa::platform::nanoseconds_of(vexa::platform::realtime_now().value);
            const double at = now();
            const long long after = vexa::platform::nanoseconds_of(vexa::platform::realtime_now().value);
            if (gap_ns < 0 || after - before < gap_ns) {
                gap_ns = after - before;
                real_ns = before + gap_ns / 2;
                ours = at;
            }
        }
        const double age = static_cast<double>(real_ns - vexa::platform::nanoseconds_of(stamp)) * 1e-9;
        if (age < 0 || age > ours) return false;
        t = ours - age;
        return true;
    }

    // The address the trial compares: the 32-bit value, or the 16 bytes.
    static auto address_of(const record_type& r) { return vexa::detail::address_family<Family>::address(r); }
    auto probed() const {
        if constexpr (ipv6)
            return identity().probed6;
        else
            return identity().probed;
    }

    double start_;
    std::uint16_t first_sequence_ = 0;
    address_type reply_from_;
    bool stamps_sends_ = true;        // until the kernel refuses
    std::vector<std::uint16_t> sent_; // the pair's sequences in the order sent: the stamps' numbers
    std::vector<double> handed_;      // the clock after each of those sends
};

using measure_socket = basic_measure_socket<vexa::family_ipv4>;
using measure_socket6 = basic_measure_socket<vexa::family_ipv6>;

} // namespace pairgap
