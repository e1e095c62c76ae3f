#pragma once

// A run's measuring socket: the ICMP socket that times the requests and replies of one pair.

#include "pairgap/echo_error.hpp"
#include "pairgap/echo_family.hpp"
#include "pairgap/pair_trial.hpp"
#include "pairgap/run_clock.hpp"
#include "pairgap/send_log.hpp"
#include "vexa/net/icmp_socket.hpp"
#include "vexa/platform.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace pairgap {

// Time for the kernel's deferred switch-on of receive stamps, waited once per socket.
constexpr unsigned long stamp_settle_ms = 20;

// One datagram read: the count (or the error), and its arrival on the socket's clock.
struct received_datagram {
    vexa::platform::result<long> length;
    double at = 0;
};

// An ICMP socket (raw, or the datagram kind) of family 2 (ICMP over IPv4) or 10 (ICMPv6) that
// holds the trial of the current pair: when each request left, and when its reply came.
template<int Family>
class basic_measure_socket : public vexa::icmp::basic_socket<Family> {
    using base = vexa::icmp::basic_socket<Family>;
    using family = echo_family<Family>;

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
            : base(host, mode) {
        set_up();
    }

    // Towards an address already looked up: no look-up at all.
    explicit basic_measure_socket(const address_type& to,
                                  vexa::icmp::open_mode mode = vexa::icmp::open_mode::raw_or_datagram)
            : base(to, mode) {
        set_up();
    }

    // The current pair's table and state.
    pair_trial& trial() { return trial_; }
    const pair_trial& trial() const { return trial_; }

    // The bytes on the wire of one request beyond its message.
    static constexpr int ip_header_length = family::ip_header_length;
    static void make_request(void* buffer, std::size_t length, std::uint16_t sequence,
                             std::uint16_t identifier) {
        family::make_request(buffer, length, sequence, identifier);
    }

    // The identifier our requests carry.
    std::uint16_t run_identifier() const { return trial_.identity().identifier; }

    // The sequence number of the run's first request, random like the identifier; the others
    // count on from it, across 65535 to 0.
    std::uint16_t first_sequence() const { return first_sequence_; }

    // Seconds since the socket was made.
    double now() const { return clock_.now(); }

    // send() with the system's error, which a pair that could not send names.
    vexa::platform::result<long> send_request(const void* buf, std::size_t len) {
        vexa::platform::error_code error;
        const long n = this->send(buf, len, error);
        return {n, error};
    }

    // Drops what is queued and takes the time before the first request of a pair leaves. The
    // transmit stamps' numbers start from 0 with each pair, so that a send that failed (which the
    // kernel may or may not have counted) leaves no doubt about the next pair's.
    void begin_pair() {
        discard_queued();
        if (stamps_sends_) stamps_sends_ = this->start_send_timestamps().ok();
        sends_.clear();
        trial_.begin_pair(now());
    }

    // The clock read after the send stands until the request's transmit stamp replaces it.
    void record_send(std::uint16_t sequence) {
        const double t = now();
        trial_.record_send(sequence, t);
        sends_.add(sequence, t);
    }

    // When the request with this sequence was handed to the kernel: see send_log.
    double handed_over(std::uint16_t sequence) const { return sends_.handed_over(sequence); }

    // Matches one datagram from from() received at t: from the raw socket (with its IP header in
    // front over IPv4, without over IPv6) carrying the identifier that make_request wrote; from
    // the datagram socket, without a header, carrying the identifier the kernel wrote in place of
    // ours.
    datagram_result take(const unsigned char* data, std::size_t length, double t) {
        const datagram_result r = trial_.match(data, length, family::address_of(this->from_.record()), t);
        if (r == datagram_result::recorded || r == datagram_result::duplicate) reply_from_ = this->from_;
        return r;
    }

    // The error queue: the datagram socket's ICMP errors and both kinds' transmit stamps.
    bool uses_error_queue() const { return datagram() || stamps_sends_; }

    // One entry of the error queue, taken: an ICMP error about a request we sent, matched against
    // the pair, or the transmit stamp of one, which becomes its send time. None when the queue is
    // empty. buffer receives the quoted request.
    std::optional<datagram_result> take_queued_error(unsigned char* buffer, std::size_t size) {
        typename base::queued_error e;
        vexa::platform::error_code failed;
        const long n = this->recv_queued_error(buffer, size, e, failed);
        if (failed.failed()) return std::nullopt;
        if (e.sent) {
            take_send_stamp(e);
            return datagram_result::ignored;
        }
        echo_error error;
        const bool ours =
                family::parse_quoted(buffer, static_cast<std::size_t>(n), run_identifier(), error.sequence);
        if (!e.icmp || !(family::address_of(e.destination) == family::probed(trial_.identity())) || !ours)
            return datagram_result::ignored;
        error.type = e.type;
        error.code = e.code;
        // The error queue keeps no stamp; the error is no time of ours, only a reason.
        return trial_.take_error(error, family::address_of(e.offender), now());
    }

    // Reads one datagram; on success from() is its sender, and its arrival is the kernel's stamp
    // where one came, else the clock read after the read.
    received_datagram receive(void* buffer, std::size_t size) {
        vexa::platform::time_reading stamp{};
        bool stamped = false;
        vexa::platform::error_code error;
        // A datagram socket is also readable for an error that take_queued_error has just taken:
        // its read must not block then. A raw socket's error queue holds only transmit stamps,
        // which the handler takes first, one a wake-up: a raw socket found readable with none
        // has a datagram, or its read side was shut and the read gives 0.
        const long got = this->recv_stamped(buffer, size, stamp, stamped, error,
                                            datagram() ? vexa::receive_nowait : vexa::receive_waiting);
        received_datagram r{{got, error}, now()};
        if (got > 0 && stamped) r.at = clock_.stamp_time(stamp).value_or(r.at);
        return r;
    }

    // The sender of the last datagram taken as a reply; 0.0.0.0 (::) before the first.
    const address_type& reply_from() const { return reply_from_; }

private:
    // The options are best effort: without stamps the clock reading stands, without the filter
    // parse_reply and parse_error still turn away what is not about our requests, and without the
    // error queue a datagram socket's pair waits out its time-out.
    void set_up() {
        // The kernel switches receive stamping on system-wide with deferred work when the first
        // socket asks for it; a datagram arriving before that is stamped only when it is read.
        if (this->enable_receive_timestamps().ok()) vexa::platform::sleep_ms(stamp_settle_ms);
        // A raw socket gets every ICMP datagram of the host: our own requests on loopback, other
        // programs' traffic and errors, other runs' replies. The type filter exists for raw
        // sockets only; the datagram socket gets the replies to its own requests alone, and the
        // errors about them on its error queue.
        if (datagram())
            this->enable_receive_errors();
        else
            this->pass_only(family::passed_types());
        const std::array<std::uint16_t, 2> random = random_words();
        trial_.identify(make_identity(random[0]));
        first_sequence_ = random[1];
        // Best effort too: without it the buffer is shared with other traffic, as it always was.
        if (!datagram()) vexa::platform::attach_filter(handle(), family::filter(run_identifier()));
    }

    // The raw socket sends what it is given: a random identifier tells this run's requests from
    // another run's on the host, and leaves a host off the path nothing to quote in a forged
    // error. The datagram socket's kernel writes its own.
    run_identity make_identity(std::uint16_t random) const {
        run_identity id;
        // A raw ICMPv6 socket hands over the ICMPv6 message alone.
        id.has_ip_header = !datagram() && !family::ipv6;
        id.icmpv6 = family::ipv6;
        id.identifier = datagram() ? identifier() : random;
        family::set_probed(id, to().record());
        return id;
    }

    // Two random words: the identifier and the first sequence. Without kernel randomness (a
    // seccomp filter, a kernel too old) the process id and the clock, which at least differ
    // between runs.
    std::array<std::uint16_t, 2> random_words() const {
        std::array<std::uint16_t, 2> w{};
        if (vexa::platform::random_bytes(w.data(), sizeof w).failed()) {
            w[0] = static_cast<std::uint16_t>(vexa::platform::process_id() & 0xffff);
            w[1] = static_cast<std::uint16_t>(static_cast<long long>(clock_.start() * 1e9) & 0xffff);
        }
        return w;
    }

    // A request's transmit stamp, numbered in the order of the pair's sends, as its send time.
    void take_send_stamp(const typename base::queued_error& e) {
        const std::optional<std::uint16_t> sequence = sends_.stamped(e.key);
        if (!sequence) return;
        if (const std::optional<double> t = clock_.stamp_time(e.sent_at))
            trial_.record_sent_at(*sequence, *t);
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

    run_clock clock_; // the start time: every time of the trial is seconds since it
    pair_trial trial_;
    send_log sends_; // the pair's requests in the order sent: the transmit stamps' numbers
    std::uint16_t first_sequence_ = 0;
    address_type reply_from_;
    bool stamps_sends_ = true; // until the kernel refuses
};

using measure_socket = basic_measure_socket<vexa::family_ipv4>;
using measure_socket6 = basic_measure_socket<vexa::family_ipv6>;

} // namespace pairgap
