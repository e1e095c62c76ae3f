#pragma once

#include "vexa/clock.hpp"
#include "vexa/formatter.hpp"
#include "vexa/platform.hpp"
#include "vexa/socket.hpp"
#include "vexa/sockmanager.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace vexa {
namespace tcp {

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

// A TCP connection to port 80 of a host that keeps the counters of one download.
class measure_socket : public basic_socket<2> {
public:
    static constexpr int http_port = 80;
    static constexpr std::size_t receive_size = 1000000;

    explicit measure_socket(const std::string& host)
            : basic_socket<2>(host, http_port), start_time(now()), report_time(start_time) {
        // The manager wakes us per full receive, not per few segments: on a fast link that
        // halves the system calls and cuts the CPU time several times over. Where the mark
        // cannot be set, counting stays exact, only dearer.
        platform::set_receive_low_mark(handle(), static_cast<int>(receive_size));
        // A peer's urgent byte is part of what it sent; out of band it would go uncounted.
        platform::set_urgent_inline(handle());
        line(basic_formatter<char>("%s:%d establish") % address().ipaddr() % port());
    }

    // One receive of what is queued, up to receive_size bytes, counted and dropped unread;
    // the system's result with its error. It never waits: the low mark may have woken us with
    // less queued.
    platform::result<long> receive() {
        // MSG_TRUNC on TCP drops the data in the kernel and returns its length: nothing is
        // copied. The buffer is never written, so its pages are never made resident; it is
        // there for tools (valgrind) that take a null buffer for a fault.
        const platform::result<long> n = platform::recv(handle(), sink(), receive_size,
                                                        platform::recv_discard | platform::recv_nowait);
        if (n.value > 0) bytes += static_cast<std::uint64_t>(n.value);
        return n;
    }

    // Counts the bytes held back under the low mark: they arrived before now. The end of the
    // connection, if seen here, stays to be seen by the handler: the socket remains readable and
    // receives go on giving 0 (or the error first).
    void take_queued() {
        for (int round = 0; round < 64 && receive().value > 0; ++round) {}
    }

    // One throughput line for the span since the previous one.
    void report() {
        take_queued();
        const int p = port();
        const double t1 = now();
        const double rate = rate_mbps(bytes - report_bytes, t1 - report_time);
        const double elapsed = now() - start_time;
        line(basic_formatter<char>("%.2lf sec %7.3lf Mbps ( from %s:%d )") % elapsed % rate %
             address().ipaddr() % p);
        report_bytes = bytes;
        report_time = now();
    }

    // The measurement ends before the connection does (a stop request): the close line for
    // everything that came, held-back bytes included, then the end of the connection.
    void stop() {
        take_queued();
        summary();
    }

    // The close line, then the end of the connection.
    void summary() {
        const double t1 = now();
        const double rate = rate_mbps(bytes, t1 - start_time);
        const double elapsed = now() - start_time;
        line(basic_formatter<char>("%s:%d close ( %.2lf sec %.3lf Mbytes %.3lf Mbps )") % address().ipaddr() %
             port() % elapsed % mbytes() % rate);
        close();
    }

    // Volumes count in millions of bytes.
    double mbytes() const { return static_cast<double>(bytes) / 1e6; }

    double start_time;
    double report_time;
    // Whole bytes, so that the volume stays exact whatever the number of receives.
    std::uint64_t bytes = 0;
    std::uint64_t report_bytes = 0;

private:
    static double now() { return clock_seconds(clock_variant::millisecond); }

    int port() const { return address().port(); }

    static char* sink() {
        static char buffer[receive_size];
        return buffer;
    }

    static void line(const basic_formatter<char>& f) {
        std::fputs(f.str().c_str(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
};

// Counts what arrives on a measure_socket; the bytes themselves are never looked at.
class measure_handler {
public:
    bool operator()(basic_rawsocket<1, 2, 0>* socket, basic_sockmanager<1, 2, 0>&) const {
        auto* s = dynamic_cast<measure_socket*>(socket);
        if (s == nullptr) return false;
        const platform::result<long> n = s->receive();
        if (n.value > 0) return true;
        // Woken with nothing queued (report() took it), or cut short by a signal: the
        // connection is still there.
        if (n.value < 0 && (n.error.would_block() || n.error.interrupted())) return true;
        // 0 is the peer's close; a receive error ends the count the same way.
        s->summary();
        return false;
    }
};

} // namespace tcp
} // namespace vexa
