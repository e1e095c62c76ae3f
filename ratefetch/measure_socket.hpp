#pragma once

// The meter's measuring socket: a TCP connection that counts the bytes of one download and tells
// its establishment, its spans and its end as records.

#include "ratefetch/connection_records.hpp"
#include "ratefetch/events.hpp"
#include "ratefetch/receive_mark.hpp"
#include "ratefetch/response.hpp"
#include "ratefetch/status_line.hpp"
#include "ratefetch/tcp_lines.hpp"
#include "ratefetch/tcp_view.hpp"
#include "ratefetch/tls.hpp"
#include "vexa/net/clock.hpp"
#include "vexa/net/sockaddress.hpp"
#include "vexa/net/stop.hpp"
#include "vexa/net/tcp_socket.hpp"
#include "vexa/platform.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ratefetch {

// Mbps for a volume over a span of the millisecond clock. Nothing received is 0 whatever the
// span, so a zero span never gives 0/0. Bytes within a zero span came in less than one tick:
// the span counts as one tick, and the rate printed is the least the link can have done.
inline double rate_mbps(std::uint64_t bytes, double seconds) {
    constexpr double tick = 0.001;
    if (bytes == 0) return 0.0;
    // Readings are whole milliseconds; anything under half a tick is a zero difference.
    if (seconds >= 0 && seconds < tick / 2) seconds = tick;
    return static_cast<double>(bytes) * 8.0 / 1e6 / seconds;
}

// The redirects that -L follows (RFC 9110 15.4); 300 and 304 are answers of their own.
inline bool followed_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What the connection tells and to whom, and how long connecting may take.
struct meter_settings {
    bool watch = false;               // --json or -v: TCP's view is read for each span and the end
    connection_sink* sink = nullptr;  // hears the establishment and the end; none: nobody listens
    double connect_limit = 0;         // seconds over all addresses; 0: as long as the system tries
    std::size_t later = 0;            // addresses to be tried after these
    const tls_options* tls = nullptr; // https://: TLS over the connection, else none
    double lookup_seconds = -1;       // how long the look-up took, below 0: none was made
    double connect_seconds = -1;      // how long a connection made elsewhere took to stand
    bool follow = false;              // -L: no line before the head shows no redirect to follow
};

// Whether the answer came whole, from how it is framed and how the connection ended: a framed
// body is whole at its end; one that the close ends cannot be told whole from an orderly close,
// but a reset or an error before it, or our own end of the count, cuts it short. A stream
// without a status line tells nothing; one we could not read on gave no whole body.
inline completeness completeness_of(const response_reader& r, download_end end) {
    if (r.complete()) return completeness::whole;
    if (r.fault() != answer_fault::none) return completeness::cut;
    if (r.status() == status_unknown) return completeness::unknown;
    if (r.framed() || !r.head_read()) return completeness::cut;
    return end == download_end::closed ? completeness::unknown : completeness::cut;
}

// A TCP connection to port 80 of a host, over IPv4 (family 2) or IPv6 (10), that keeps the
// counters of one download.
template<int Family>
class basic_measure_socket : public vexa::tcp::basic_socket<Family> {
    using base = vexa::tcp::basic_socket<Family>;

public:
    using base::address;
    using base::close;
    using base::connect;
    using base::connect_each;
    using base::handle;

    static constexpr int http_port = 80;
    static constexpr std::size_t receive_size = 1000000;

    explicit basic_measure_socket(const std::string& host, const meter_settings& settings = meter_settings())
            : base(host, http_port, vexa::tcp::defer_connect, vexa::tcp::each_address), settings_(settings) {
        established();
    }

    // Over a connection already made to peer (connect_race); the settings' connect_seconds say
    // how long it took.
    basic_measure_socket(const typename base::address_type& peer, vexa::platform::handle_type connected,
                         const meter_settings& settings)
            : base(peer, connected, vexa::tcp::connected_handle), settings_(settings) {
        established();
    }

    // To the first of the addresses (port included) that accepts, within the settings' limit.
    basic_measure_socket(std::vector<typename base::address_type> candidates, const meter_settings& settings)
            : base(std::move(candidates), vexa::tcp::defer_connect), settings_(settings) {
        established();
    }

    // One receive of what is queued, up to receive_size bytes and never past a point where the
    // answer's framing must be read: counted and dropped unread where the reader need not see the
    // bytes, else copied for it. The system's result with its error. It never waits: the low mark
    // may have woken us with less queued.
    vexa::platform::result<long> receive() { return counted(tls_ ? receive_decrypted() : receive_plain()); }

    // The last receive's bytes were followed by the stream's end (or an error), which the next
    // receive() gives at once: TLS may have read the server's close_notify with them, and the
    // server may wait for ours before it closes, so no wait would ever end.
    bool end_pending() const { return tls_end_pending_; }

    // The declared or chunked body has come whole: the transfer is over, whether or not the
    // server keeps the connection.
    bool body_complete() const { return reader_.complete(); }

    // The whole request, over TLS where there is one, in as many sends as the system takes it,
    // by deadline on the precise clock (0: none): none (cleared) where all of it went, timed_out()
    // where the deadline came first, interrupted() where a stop request did, else the error of
    // the send that failed. A peer that never reads would otherwise hold us in send for ever.
    vexa::platform::error_code send_request(const std::string& text, double deadline = 0) {
        std::size_t at = 0;
        for (int round = 0; round < 100000 && at < text.size(); ++round) {
            const vexa::platform::result<long> n = send_some(text.data() + at, text.size() - at, deadline);
            if (n.value <= 0 && n.error.would_block()) continue;
            if (n.value <= 0) return n.ok() ? vexa::platform::error_code::no_space() : n.error;
            at += static_cast<std::size_t>(n.value);
        }
        return at < text.size() ? vexa::platform::error_code::timed_out() : vexa::platform::error_code();
    }

private:
    vexa::platform::result<long> send_some(const char* data, std::size_t size, double deadline) {
        if (tls_) return tls_send(data, size, deadline);
        if (const vexa::platform::error_code e = wait_to_send(deadline); e.failed()) return {-1, e};
        vexa::platform::error_code error;
        const long n = base::send(data, size, error, vexa::send_nowait);
        return {n, error};
    }

    // TLS tells a deadline that passed by throwing; here it is the send's outcome as the rest.
    vexa::platform::result<long> tls_send(const char* data, std::size_t size, double deadline) {
        try {
            return tls_->write(handle(), data, size, deadline);
        } catch (const vexa::socket_error& e) {
            return {-1, e.error()};
        }
    }

    // Until the socket takes more: none, or timed_out() at the deadline, interrupted() on a
    // stop request; other signals only cut a wait short.
    vexa::platform::error_code wait_to_send(double deadline) const {
        for (int round = 0; round < 1000; ++round) {
            if (vexa::stop_requested()) return vexa::platform::error_code::interruption();
            int ms = -1;
            if (deadline > 0) {
                const double left = deadline - vexa::clock_seconds();
                if (left <= 0) return vexa::platform::error_code::timed_out();
                ms = vexa::detail::wait_round_ms(left);
            }
            const int wake = vexa::stop_handle();
            const vexa::platform::result<int> ready =
                    vexa::platform::wait_sendable_unless(handle(), wake, ms);
            if (ready.value == 1) return {};
            if (ready.value == 2 && !vexa::stop_requested()) vexa::platform::drain_pipe(wake);
            if (!ready.ok() && !ready.error.interrupted()) return ready.error;
        }
        return vexa::platform::error_code::timed_out();
    }

    vexa::platform::result<long> receive_plain() {
        const std::uint64_t unseen = reader_.skippable();
        vexa::platform::error_code error;
        long got = 0;
        if (unseen > 0) {
            const std::size_t want = unseen < receive_size ? static_cast<std::size_t>(unseen) : receive_size;
            // MSG_TRUNC on TCP drops the data in the kernel and returns its length: nothing is
            // copied. The buffer is never written, so its pages are never made resident; it is
            // there for tools (valgrind) that take a null buffer for a fault.
            got = this->recv(sink(), want, error, vexa::receive_discard | vexa::receive_nowait);
            if (got > 0) reader_.skip(static_cast<std::uint64_t>(got));
        } else {
            got = this->recv(seen_, sizeof seen_, error, vexa::receive_nowait);
            if (got > 0) reader_.feed(seen_, static_cast<std::size_t>(got));
        }
        return {got, error};
    }

    // What TLS has decrypted of the queued records, a record a call, all seen by the reader; it
    // stops once the TLS layer needs more from the kernel, so that a wait on the socket is a
    // wait for new bytes. The bytes counted are the answer's, not the records'.
    vexa::platform::result<long> receive_decrypted() {
        if (tls_end_pending_) {
            tls_end_pending_ = false;
            return tls_end_;
        }
        const vexa::platform::broken_pipe_ignored writes_may_fail;
        long got = 0;
        vexa::platform::result<long> n{0, {}};
        for (int round = 0; round < 64 && !reader_.complete(); ++round) {
            n = tls_->read(seen_, sizeof seen_);
            if (n.value <= 0) break;
            reader_.feed(seen_, static_cast<std::size_t>(n.value));
            got += n.value;
        }
        if (got == 0) return n;
        // The end behind the bytes, kept for the next call.
        if (n.value == 0 || (n.value < 0 && !n.error.would_block() && !n.error.interrupted())) {
            tls_end_ = n;
            tls_end_pending_ = true;
        }
        return {got, {}};
    }

    vexa::platform::result<long> counted(vexa::platform::result<long> n) {
        if (n.value > 0) {
            if (bytes == 0) first_data();
            bytes += static_cast<std::uint64_t>(n.value);
            follow_window();
            if (watching()) {
                const double at = precise_now() - precise_start_;
                if (record_.due(at)) take_reading(at);
            }
        } else if (n.value == 0) {
            reader_.end();
        }
        if (quiet_ && reader_.head_read()) decide();
        return n;
    }

    // What the answer's head said, and where the time went: a redirect's outcome and a download's.
    download_outcome answer_outcome() const {
        download_outcome o;
        o.http_status = reader_.status();
        o.reason = reader_.reason();
        o.location = reader_.location();
        o.times = times_;
        return o;
    }

    // -L, the head read: a redirect ends this connection unseen; any other answer is measured,
    // its lines from here on.
    void decide() {
        quiet_ = false;
        if (!followed_redirect(reader_.status()) || reader_.location().empty()) {
            tell_established();
            return;
        }
        redirected_ = true;
        download_outcome o = answer_outcome();
        o.redirected = true;
        if (settings_.sink != nullptr) settings_.sink->redirected(o);
        close();
    }

    // What the count ended with: why, and what the answer was by then.
    download_outcome ended_outcome(download_end why) const {
        download_outcome o = answer_outcome();
        o.counted = true;
        o.end = why;
        o.complete = completeness_of(reader_, why);
        o.framing = reader_.framing();
        o.head_read = reader_.head_read();
        o.fault = reader_.fault();
        o.fault_text = reader_.fault_text();
        o.body_bytes = reader_.body_bytes();
        o.content_length = reader_.content_length();
        o.bytes = bytes;
        o.first_byte = bytes == 0 ? -1.0 : precise_first_ - precise_start_;
        return o;
    }

public:
    // Counts the bytes held back under the low mark: they arrived before now. The end of the
    // connection, if seen here, stays to be seen by the handler: the socket remains readable and
    // receives go on giving 0 (or the error first). It stops at the body's end.
    void take_queued() {
        for (int round = 0; round < 64 && !body_complete() && receive().value > 0; ++round) {}
    }

    // A redirect that -L follows ended the connection: there is nothing to count or say.
    bool redirected() const { return redirected_; }

    // The span since the previous report, for its throughput line; none while -L waits for the
    // head, whose span the next report then covers.
    std::optional<interval_record> report() {
        take_queued();
        if (quiet_ || redirected_) return std::nullopt;
        interval_record r;
        r.at = place();
        const double t1 = now();
        const double precise = precise_now();
        r.mbps = rate_mbps(bytes - report_bytes, t1 - report_time);
        r.elapsed = now() - start_time;
        r.start = precise_report_ - precise_start_;
        r.end = precise - precise_start_;
        r.bytes = bytes - report_bytes;
        if (watching()) {
            const tcp_reading reading = take_reading(precise - precise_start_);
            r.tcp = span_between(interval_from_, reading);
            interval_from_ = reading;
        }
        report_bytes = bytes;
        report_time = now();
        precise_report_ = precise;
        return r;
    }

    // The measurement ends before the connection does (a stop request, the time limit): the end
    // for everything that came, held-back bytes included, then the end of the connection.
    void stop(download_end why = download_end::stopped) {
        take_queued();
        if (!redirected_) summary(why);
    }

    // The end of the count, told to the sink, then the end of the connection.
    void summary(download_end why = download_end::closed) {
        close_record r;
        r.at = place();
        const double t1 = now();
        const double precise = precise_now();
        r.mbps = rate_mbps(bytes, t1 - start_time);
        r.elapsed = now() - start_time;
        r.seconds = precise - precise_start_;
        // An answer that ends before its head is the final one.
        if (quiet_) {
            quiet_ = false;
            tell_established();
        }
        // Whatever the head held when the count ended: a status line cut short is none.
        reader_.end();
        if (why == download_end::closed && reader_.complete()) why = download_end::complete;
        r.outcome = ended_outcome(why);
        if (watching()) {
            take_reading(precise - precise_start_);
            r.tcp = whole_download(record_);
            r.verdict = judge_limit(record_.spans());
        }
        if (settings_.sink != nullptr) settings_.sink->closed(r);
        close();
    }

    // The response's final status code, status_unknown where it began with no status line, or
    // status_need_more while its first bytes have not all come.
    int http_status() const { return reader_.status(); }

    // The peer as the lines name it: "192.0.2.1" or "[::1]".
    std::string peer_name() const { return peer(); }

    // When the connection stood, on the precise clock.
    double precise_start() const { return precise_start_; }

    // Volumes count in millions of bytes.
    double mbytes() const { return static_cast<double>(bytes) / 1e6; }

    double start_time = 0;
    double report_time = 0;
    // Whole bytes, so that the volume stays exact whatever the number of receives.
    std::uint64_t bytes = 0;
    std::uint64_t report_bytes = 0;

private:
    void established() {
        const double connecting = precise_now();
        if (!this->connected()) connect_each(settings_.connect_limit, settings_.later);
        const double connected = precise_now();
        times_.lookup = settings_.lookup_seconds;
        times_.connect = settings_.connect_seconds >= 0 ? settings_.connect_seconds : connected - connecting;
        if (settings_.tls != nullptr) {
            secure(settings_.connect_limit > 0 ? connecting + settings_.connect_limit : 0);
            times_.tls = precise_now() - connected;
        }
        start_time = now();
        report_time = start_time;
        precise_start_ = precise_now();
        precise_report_ = precise_start_;
        // A peer's urgent byte is part of what it sent; out of band it would go uncounted.
        this->set_urgent_inline();
        if (watching()) interval_from_ = take_reading(0);
        quiet_ = settings_.follow;
        if (!quiet_) tell_established();
    }

    void tell_established() const {
        if (settings_.sink == nullptr) return;
        establish_record r;
        r.at = place();
        r.times = times_;
        if (tls_) {
            r.tls_version = tls_->version();
            r.tls_cipher = tls_->cipher();
        }
        settings_.sink->established(r);
    }

    connection_place place() const {
        connection_place p;
        p.address = address().ipaddr();
        p.peer = peer();
        p.port = port();
        return p;
    }

    // TLS over the standing connection, by deadline (0: none). The socket stops waiting for good:
    // the TLS layer reads until the kernel has nothing more, and the manager waits for it.
    void secure(double deadline) {
        const vexa::platform::error_code e = vexa::platform::set_nonblocking(handle(), true);
        if (e.failed()) throw vexa::socket_error("TLS handshake", e);
        // Else the request would wait a round trip for the ACK of the handshake's last flight.
        this->set_no_delay();
        tls_ = std::make_unique<tls_session>(*settings_.tls);
        tls_->handshake(handle(), deadline);
    }

    static double now() { return vexa::clock_seconds(vexa::clock_variant::millisecond); }
    // The JSON's times: the precise clock, not the millisecond one of the lines.
    static double precise_now() { return vexa::clock_seconds(); }

    int port() const { return address().port(); }

    // The peer as the lines name it with its port: dotted over IPv4, in brackets over IPv6
    // ("[::1]:80"), as URLs and ss write it. The JSON keeps the address and the port apart.
    std::string peer() const {
        return Family == vexa::family_ipv6 ? "[" + address().ipaddr() + "]" : address().ipaddr();
    }

    // The first bytes have come: the first byte is timed when it comes (follow_window sets no mark
    // this early).
    void first_data() { precise_first_ = precise_now(); }

    // Moves the low mark with the connection's state. Where the state or the mark cannot be had,
    // counting stays exact, only dearer.
    void follow_window() {
        vexa::platform::tcp_receive_state state;
        if (this->read_receive_state(state).failed()) return;
        long want = mark_.next(vexa::clock_seconds(vexa::clock_variant::precise), bytes, state);
        // No byte past a point the reader must see may be held under the mark: on a connection
        // the server keeps, the body's end would never wake us.
        std::uint64_t unseen = reader_.skippable();
        // Over TLS an answer that the close ends may end in a close_notify of a few bytes with no
        // FIN behind it (the server waits for ours): no mark then. Else the TLS layer may hold
        // most of a record already, bytes the kernel no longer has.
        if (tls_ && unseen == response_reader::unbounded)
            unseen = 0;
        else if (tls_)
            unseen = unseen > tls_record_room ? unseen - tls_record_room : 0;
        if (unseen < static_cast<std::uint64_t>(want)) want = unseen == 0 ? 1 : static_cast<long>(unseen);
        if (want != low_mark_ && this->set_receive_low_mark(static_cast<int>(want)).ok()) low_mark_ = want;
    }

    // A whole record with its header and tag (RFC 8446 5.2), and then some.
    static constexpr std::uint64_t tls_record_room = 16384 + 512;

    // TCP's view is read only where a line or an event shows it, at most once a record period
    // and at each line: never per receive.
    bool watching() const { return settings_.watch; }

    // A reading at `at` seconds since the connection stood, kept in the record. One the kernel
    // refuses keeps the previous view with our count.
    tcp_reading take_reading(double at) {
        tcp_reading r;
        r.at = at;
        r.bytes = bytes;
        const vexa::platform::result<vexa::platform::tcp_receive_view> v = this->read_receive_view();
        r.view = v.ok() ? v.value : record_.last().view;
        record_.add(r);
        return r;
    }

    tcp_record record_;
    tcp_reading interval_from_;

    receive_mark mark_;
    long low_mark_ = 1;

    static char* sink() {
        static char buffer[receive_size];
        return buffer;
    }

    meter_settings settings_;
    setup_times times_;
    vexa::platform::result<long> tls_end_{0, {}};
    bool tls_end_pending_ = false;
    bool quiet_ = false;      // -L: the head has not told yet whether this answer is the final one
    bool redirected_ = false; // it was not
    std::unique_ptr<tls_session> tls_;
    double precise_start_ = 0;
    double precise_report_ = 0;
    double precise_first_ = 0;
    response_reader reader_;
    // What the reader must see: the head, and chunked framing.
    char seen_[16384] = {};
};

using measure_socket = basic_measure_socket<vexa::family_ipv4>;
using measure_socket6 = basic_measure_socket<vexa::family_ipv6>;

} // namespace ratefetch
