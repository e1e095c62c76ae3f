#pragma once

// The probes of a capacity run (-c): pairs and trains of requests the size of the route's MTU,
// sent back to back, until the verdict holds or the time is up.

#include "pairgap/capacity.hpp"
#include "pairgap/echo_message.hpp"
#include "pairgap/measure_handler.hpp"
#include "pairgap/measure_socket.hpp"
#include "pairgap/pair_loss.hpp"
#include "pairgap/pair_times.hpp"
#include "pairgap/schedule.hpp"
#include "pairgap/settings.hpp"
#include "vexa/net/sockmanager.hpp"
#include "vexa/net/stop.hpp"
#include "vexa/platform.hpp"
#include "vexa/text/formatter.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace pairgap {

namespace capacity_schedule {
constexpr double budget = 40;       // seconds of probing at most; a last wait may follow
constexpr double settled_after = 2; // seconds of probing before a verdict may end the run
constexpr int pairs_per_round = 8;  // pairs after each train
constexpr int train_bytes = 96000;  // a train: this much, in packets of the probe size
constexpr int train_min = 12, train_max = 128;
constexpr int silent_probes = 3; // probes in a row without any reply end the run
constexpr unsigned long pair_pause_ms = 5;
constexpr int buffer_bytes = 4 << 20;
} // namespace capacity_schedule

struct capacity_run {
    int bytes = 0; // of each probe on the wire
    std::vector<capacity_probe> probes;
    capacity_verdict verdict;
    double seconds = 0;
};

// The IP datagram size of the probes: the route's MTU, else what -l asked for (length is the
// whole message, header the IP header's bytes).
inline int probe_bytes(int route_mtu, int length, int header, std::size_t max_data) {
    const int largest = static_cast<int>(max_data) + 8 + header;
    if (route_mtu <= header + 8) return length + header;
    return std::min(route_mtu, largest);
}

// Why a pair of a capacity run gave no sample, as a schedule's pair says it; of cause none for a
// sample.
inline pair_loss probe_pair_loss(const capacity_probe& p, double timeout) {
    if (p.sent.size() < 2) return send_failed_loss(p.send_error);
    const int replies = static_cast<int>(std::count_if(p.received.begin(), p.received.end(), has_reply));
    if (replies < 2) return no_reply_loss(replies, 2, timeout);
    if (p.received[1] < p.received[0]) return lost(loss_cause::negative_interval);
    return pair_loss();
}

// Sends one probe of count requests back to back and waits for its replies: until all came, or no
// further one came for a while once some did, or timeout seconds without any. false: the manager
// dropped the socket (a failed receive) or a stop came.
template<int Family>
bool send_probe(basic_measure_socket<Family>* socket,
                typename basic_measure_handler<Family>::manager_type& manager,
                std::vector<unsigned char>& message, std::uint16_t& next, int count, double idle,
                double timeout, capacity_probe& probe) {
    using measure_socket = basic_measure_socket<Family>;
    const std::uint16_t identifier = socket->run_identifier();
    const std::uint16_t first = next;
    socket->begin_pair();
    probe.sent.clear();
    probe.received.clear();
    probe.left.clear();
    probe.send_error.clear();
    probe.requests = count;
    probe.began = socket->now();
    for (int i = 0; i < count; ++i) {
        const auto sequence = static_cast<std::uint16_t>(first + i);
        measure_socket::make_request(message.data(), message.size(), sequence, identifier);
        const auto sent = socket->send_request(message.data(), message.size());
        if (!sent.ok()) {
            probe.send_error = sent.error.text();
            break;
        }
        socket->record_send(sequence);
    }
    next = static_cast<std::uint16_t>(first + count);
    socket->state = measure_socket::draining;
    const double began = socket->now();
    int seen = 0;
    for (int slice = 0; slice < 100000; ++slice) {
        manager.timeout(seen == 0 ? std::min(idle, timeout) : idle);
        manager.start();
        if (manager.size() == 0 || vexa::stop_requested()) return false;
        if (socket->complete() || socket->state == measure_socket::aborted) break;
        const int in = socket->replies_in();
        if (in == seen && (in > 0 || socket->now() - began >= timeout)) break;
        seen = in;
    }
    for (int i = 0; i < count; ++i) {
        const auto t = socket->times.find(static_cast<std::uint16_t>(first + i));
        if (t == socket->times.end()) break;
        // The sender's own pace: a shaper of this host that spaces the requests is the path's
        // bottleneck, not the sender's limit, and the transmit stamps would show its pace.
        probe.sent.push_back(socket->handed_over(static_cast<std::uint16_t>(first + i)));
        probe.received.push_back(t->second.second);
        probe.left.push_back(t->second.first);
    }
    socket->reset();
    return true;
}

// Each probe as it ends, for the JSON's events: its number among the run's probes and among the
// pairs or the trains, each from 1.
using capacity_sink = std::function<void(const capacity_probe&, int probe, int of_its_kind)>;

// The run: a train, then a round of pairs, over and over; after each round the verdict so far.
// verbose lines about each probe go to err; on_progress hears of each probe as it goes.
template<int Family>
capacity_run run_capacity(const probe_settings& s, basic_measure_socket<Family>* socket,
                          typename basic_measure_handler<Family>::manager_type& manager, bool verbose,
                          std::ostream& err, const capacity_sink& on_probe = capacity_sink(),
                          const progress_sink& on_progress = progress_sink()) {
    using namespace capacity_schedule;
    using measure_socket = basic_measure_socket<Family>;
    capacity_run run;
    run.bytes = probe_bytes(socket->route_mtu(), s.length, measure_socket::ip_header_length,
                            Family == vexa::family_ipv6 ? max_data_length6 : max_data_length);
    std::vector<unsigned char> message(
            static_cast<std::size_t>(run.bytes - measure_socket::ip_header_length));
    socket->widen_buffers(buffer_bytes);
    // A reply counts only as the echo of a request of this length.
    socket->expect_length(message.size());
    int train = std::clamp(train_bytes / run.bytes, train_min, 64);
    // From the run's random first sequence number, as the schedule's pairs.
    std::uint16_t next = socket->first_sequence();
    const double began = socket->now();
    double smallest_rtt = -1;
    int silent = 0;
    int requests = 0, pairs = 0, trains = 0;
    capacity_verdict last;
    for (int round = 0; round < 100000; ++round) {
        bool stopped = false;
        for (int k = 0; k <= pairs_per_round; ++k) {
            const int count = k == 0 ? train : 2;
            // The replies of a probe come within a round trip and the train's length; a
            // long silence after some is loss.
            const double idle = smallest_rtt < 0 ? s.timeout : std::min(s.timeout, 0.05 + 2 * smallest_rtt);
            capacity_probe probe;
            probe.bytes = run.bytes;
            probe.first = requests;
            requests += count;
            if (on_progress) {
                // Whole seconds gone, as the run's limit counts them.
                const long gone = static_cast<long>(socket->now() - began);
                on_progress("capacity: " +
                            (count == 2 ? "pair " + std::to_string(pairs + 1)
                                        : "train " + std::to_string(trains + 1)) +
                            ", " + std::to_string(gone) + " s of at most " + seconds_text(budget) + " s");
            }
            if (!send_probe(socket, manager, message, next, count, idle, s.timeout, probe)) {
                stopped = true;
                break;
            }
            int replies = 0;
            for (std::size_t i = 0; i < probe.received.size(); ++i) {
                if (!has_reply(probe.received[i])) continue;
                ++replies;
                const double rtt = probe.received[i] - probe.sent[i];
                if (smallest_rtt < 0 || rtt < smallest_rtt) smallest_rtt = rtt;
            }
            silent = replies == 0 ? silent + 1 : 0;
            if (verbose) {
                vexa::basic_formatter<char> line("%.3lf s: %s %d: %d of %d replies");
                line % (socket->now() - began) % (count == 2 ? "pair" : "train") %
                        static_cast<int>(run.probes.size() + 1) % replies % count;
                std::string text = line.str();
                if (count == 2 && replies == 2) {
                    vexa::basic_formatter<char> times(", send %.3lf ms recv %.3lf ms, delays %.3lf %.3lf ms");
                    times % ((probe.sent[1] - probe.sent[0]) * 1000) %
                            ((probe.received[1] - probe.received[0]) * 1000) %
                            ((probe.received[0] - probe.began) * 1000) %
                            ((probe.received[1] - probe.began) * 1000);
                    text += times.str();
                }
                err << text << std::endl;
            }
            run.probes.push_back(std::move(probe));
            const int of_its_kind = count == 2 ? ++pairs : ++trains;
            if (on_probe) on_probe(run.probes.back(), static_cast<int>(run.probes.size()), of_its_kind);
            if (silent >= silent_probes) break;
            // After a train the bucket refills and the queues drain: as long as the train took.
            unsigned long pause = pair_pause_ms;
            if (count > 2 && replies >= 2) {
                const capacity_probe& p = run.probes.back();
                double first = 0, last_in = 0;
                for (const double t : p.received)
                    if (has_reply(t)) {
                        if (first == 0) first = t;
                        last_in = t;
                    }
                pause = static_cast<unsigned long>(std::lround(std::min(1.0, 2 * (last_in - first)) * 1000)) +
                        pair_pause_ms;
            }
            if (!vexa::pause_unless_stopped(pause)) {
                stopped = true;
                break;
            }
        }
        run.verdict = judge_capacity(run.probes);
        run.seconds = socket->now() - began;
        if (stopped || silent >= silent_probes || run.seconds >= budget) break;
        // Trains that ended inside a burst: longer ones, as far as they fit the buffers.
        if (run.verdict.reason.find("inside a burst") != std::string::npos)
            train = std::min(train * 2, train_max);
        // Two verdicts in a row alike, within the agreement's margin.
        const bool holds = run.verdict.firm && last.firm && run.verdict.status == last.status &&
                           std::fabs(run.verdict.bits_per_second - last.bits_per_second) <=
                                   capacity_rules::agree * run.verdict.bits_per_second;
        if (holds && run.seconds >= settled_after) break;
        last = run.verdict;
    }
    if (silent >= silent_probes && run.verdict.status == capacity_status::unknown)
        run.verdict.reason = no_reply_loss(0, 1, s.timeout).text();
    return run;
}

} // namespace pairgap
