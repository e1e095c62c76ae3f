#pragma once

// The probe's pair schedule: send each pair, wait for its replies, turn it into a sample, pause.

#include "pairgap/echo_error.hpp"
#include "pairgap/echo_message.hpp"
#include "pairgap/measure_socket.hpp"
#include "pairgap/pair_outcomes.hpp"
#include "pairgap/pair_times.hpp"
#include "pairgap/stats.hpp"
#include "vexa/net/sockmanager.hpp"
#include "vexa/net/stop.hpp"
#include "vexa/platform.hpp"
#include "vexa/text/formatter.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace vexa {
namespace icmp {

struct probe_settings {
    std::string host;
    double interval = 100; // ms on the command line, seconds once read; 0: back to back
    int length = 1450;     // data bytes on the command line, the whole message once read
    int count = 10;        // packets; 2 per pair
    double timeout = 10;   // seconds, the longest wait after the last request of a pair
    double pause = 5;      // seconds between pairs
    bool capacity = false; // the capacity line after the report
    bool verbose = false;
    bool json = false;    // JSON Lines on standard output instead of the lines
    bool progress = true; // the progress line, where standard error is a terminal
};

struct probe_outcome {
    std::vector<double> send_ms;
    std::vector<double> recv_ms;
    std::string address = "0.0.0.0"; // sender of the last reply taken
    bool dropped = false;            // a receive failed and the manager dropped the socket
    int receive_error = 0;           // its code, where the handler was given this field
    pair_outcomes pairs;             // each pair's sample or reason
    ignored_counts ignored;          // datagrams about our requests that were not their echo
};

// One pair as it ended, for the JSON's pair event: times in seconds.
struct pair_record {
    int pair = 0;                         // 1, 2, ...
    std::vector<std::uint16_t> sequences; // of the requests that left
    std::vector<double> round_trips;      // per request; no_reply where none came
    double send_interval = no_reply;      // the sample's, or no_reply
    double receive_interval = no_reply;
    std::string reason; // empty for a sample
};

using pair_sink = std::function<void(const pair_record&)>;

// A user other than root sends at most one request per 2 ms on average, as ping lets a user
// flood: a pair's two requests leave at least the interval plus the pause before the next pair's,
// so those must come to 4 ms. A count of 2 or less is one pair, never a flood. s as read
// (seconds); the refusal's line, or empty where the settings are within the limit.
constexpr double user_ms_per_request = 2;

inline std::string rate_refusal(const probe_settings& s, unsigned long real_user) {
    if (real_user == 0 || s.count <= 2) return std::string();
    // Below a nanosecond's worth of rounding the sum is 4 ms.
    if ((s.interval + s.pause) * 1000.0 >= 2 * user_ms_per_request - 1e-6) return std::string();
    return "at most one request per 2 ms for a user other than root: -i (ms) plus -p (s) must come "
           "to at least 4 ms";
}

// The pairs a count of packets makes: 2 requests each, the last one alone for an odd count.
inline int planned_pairs(int count) {
    // Not (count + 1) / 2, which overflows for the largest int.
    return count <= 0 ? 0 : count / 2 + count % 2;
}

// Why the current pair gave no sample when it was aborted: an error about one of its requests, or
// replies missing when the wait ended.
template<int Family>
std::string abort_reason(const basic_measure_socket<Family>& socket, double timeout) {
    if (socket.has_error()) return router_error_reason(socket.error_name(), socket.error_router());
    return no_reply_reason(socket.replies_in(), static_cast<int>(socket.times.size()), timeout);
}

// Runs the schedule on a socket registered with manager, verbose lines to out and err. The manager
// owns the socket: once it has dropped it (a failed receive) the pointer dangles, so size() is
// asked after every wait and the schedule ends there with what it has. A stop request (Ctrl-C)
// ends it too, in a wait or in the pause: a pair it cuts short is neither a sample nor an abort.
// Sequence numbers count on from pair to pair, 2 a pair, so that no reply of an earlier pair
// matches a request of the current one.
// on_pair, where given, hears of every pair as it ends.
template<int Family>
void run_pairs(const probe_settings& s, basic_measure_socket<Family>* socket,
               basic_sockmanager<kind_raw, Family, protocol_of<Family>>& manager, probe_outcome& result,
               std::ostream& out, std::ostream& err, const pair_sink& on_pair = pair_sink()) {
    using measure_socket = basic_measure_socket<Family>;
    std::vector<unsigned char> message(static_cast<std::size_t>(s.length));
    const std::uint16_t identifier = socket->run_identifier();
    socket->expect_length(message.size());
    // On the wire the run's sequence numbers start at a random one; the JSON numbers the requests
    // of the run from 0 as before.
    const std::uint16_t origin = socket->first_sequence();
    std::uint16_t first = origin;
    for (int remaining = s.count, pair = 1; remaining >= 1 && !stop_requested(); ++pair) {
        const int k = remaining < 2 ? remaining : 2;
        std::string reason;
        bool aborted = false;
        pair_record record;
        record.pair = pair;
        socket->begin_pair();
        for (int i = 0; i < k; ++i) {
            const auto sequence = static_cast<std::uint16_t>(first + i);
            measure_socket::make_request(message.data(), message.size(), sequence, identifier);
            const platform::result<long> sent = socket->send_request(message.data(), message.size());
            if (!sent.ok()) {
                reason = send_failed_reason(sent.error.text());
                break;
            }
            socket->record_send(sequence);
            record.sequences.push_back(static_cast<std::uint16_t>(sequence - origin));
            if (i + 1 == k) {
                socket->state = measure_socket::draining;
                manager.timeout(s.timeout);
                manager.start();
                if (manager.size() == 0 || stop_requested()) break;
                if (!socket->complete()) socket->state = measure_socket::aborted;
            } else if (s.interval > 0) {
                // A zero interval sends the pair back to back: the replies wait, stamped by the
                // kernel, until the last wait reads them.
                manager.timeout(s.interval);
                manager.start();
                if (manager.size() == 0 || stop_requested()) break;
            }
            if (socket->state == measure_socket::aborted) {
                reason = abort_reason(*socket, s.timeout);
                aborted = true;
                break;
            }
        }
        if (manager.size() == 0) {
            result.dropped = true;
            const std::string failed = receive_failed_reason(
                    result.receive_error == 0 ? std::string() : platform::error_text(result.receive_error));
            result.pairs.add_failure(failed);
            if (s.verbose)
                err << "pair " << pair << ": " << failed << "\nmeasurement trial was aborted" << std::endl;
            // The socket and its times went with the manager's drop.
            record.round_trips.assign(record.sequences.size(), no_reply);
            record.reason = failed;
            if (on_pair) on_pair(record);
            return;
        }
        result.address = socket->reply_from().ipaddr();
        const std::size_t before = result.send_ms.size();
        const pair_result evaluated =
                aborted ? pair_result::incomplete
                        : evaluate_pair(socket->times, first, result.send_ms, result.recv_ms);
        if (evaluated == pair_result::sample) {
            result.pairs.add_sample();
        } else {
            if (reason.empty() && stop_requested()) reason = stopped_reason;
            if (reason.empty())
                reason = evaluated == pair_result::negative ? negative_interval_reason
                         : k == 1 && socket->complete()     ? single_request_reason
                                                            : abort_reason(*socket, s.timeout);
            result.pairs.add_failure(reason);
            // A pair that the stop cut short says nothing.
            if (s.verbose && reason != stopped_reason) err << "pair " << pair << ": " << reason << std::endl;
        }
        if (s.verbose && aborted) err << "measurement trial was aborted" << std::endl;
        if (evaluated == pair_result::negative && s.verbose)
            err << "negative value of send/recv interval" << std::endl;
        if (on_pair) {
            for (const std::uint16_t q : record.sequences) {
                const auto t = socket->times.find(static_cast<std::uint16_t>(origin + q));
                record.round_trips.push_back(t == socket->times.end() ? no_reply
                                                                      : t->second.second - t->second.first);
            }
            if (evaluated == pair_result::sample) {
                record.send_interval = result.send_ms.back() / 1000.0;
                record.receive_interval = result.recv_ms.back() / 1000.0;
            } else {
                record.reason = result.pairs.reasons().back();
            }
            on_pair(record);
        }
        if (s.verbose && !s.json) {
            for (std::size_t j = before; j < result.send_ms.size(); ++j) {
                basic_formatter<char> line("sample %d send %.3lf ms recv %.3lf ms");
                line % static_cast<int>(j + 1) % result.send_ms[j] % result.recv_ms[j];
                out << line.str() << std::endl;
            }
        }
        result.ignored = socket->ignored();
        socket->reset();
        first = static_cast<std::uint16_t>(first + 2);
        remaining -= 2;
        if (remaining <= 0 || stop_requested()) break;
        if (s.verbose && !s.json)
            out << "sleeping " << s.pause << " sec... rest " << remaining << " packets" << std::endl;
        if (!pause_unless_stopped(static_cast<unsigned long>(std::lround(s.pause * 1000.0)))) break;
    }
}

// The datagrams ignored by cause, in the order -v names them, with the JSON's key for each.
inline std::vector<std::pair<const char*, long>> ignored_by_cause(const ignored_counts& c) {
    return {{"length", c.length}, {"data", c.data}, {"checksum", c.checksum}, {"error", c.error}};
}

// -v's line at the end of a run that ignored any: "ignored: 2 replies of the wrong length, 1 error
// not quoting its request"; empty for none.
inline std::string ignored_line(const ignored_counts& c) {
    if (c.total() == 0) return std::string();
    const auto said = [](long n, const char* one, const char* many, const char* what) {
        return std::to_string(n) + " " + (n == 1 ? one : many) + " " + what;
    };
    std::string line;
    const auto add = [&line](const std::string& part) { line += (line.empty() ? "ignored: " : ", ") + part; };
    if (c.length > 0) add(said(c.length, "reply", "replies", "of the wrong length"));
    if (c.data > 0) add(said(c.data, "reply", "replies", "with altered data"));
    if (c.checksum > 0) add(said(c.checksum, "reply", "replies", "with a bad checksum"));
    if (c.error > 0) add(said(c.error, "error", "errors", "not quoting its request as sent"));
    return line;
}

// The report line; only from 3 samples on, else empty. length is the whole message.
inline std::string report_line(int length, const probe_outcome& r) {
    if (r.recv_ms.size() < 3) return std::string();
    const auto interval = confidence_interval(r.recv_ms.begin(), r.recv_ms.end(), 1.96);
    basic_formatter<char> line("%d bytes from %s: sample %d send %.1lf ms recv %.1lf [ %.1lf : %.1lf ] ms");
    line % length % r.address % static_cast<int>(r.recv_ms.size()) %
            mean(r.send_ms.begin(), r.send_ms.end()) % mean(r.recv_ms.begin(), r.recv_ms.end()) %
            interval.first % interval.second;
    return line.str();
}

} // namespace icmp
} // namespace vexa
