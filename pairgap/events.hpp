#pragma once

// pairgap's JSON Lines (--json): a start event, one pair event as each pair ends (with -c, a pair or
// a train event as each probe ends), a report event at the end. Times in seconds, capacities in bits per
// second, at full precision. Through nlohmann::json, so that every text (the host as typed, an error's text)
// is escaped right.

#include "pairgap/capacity_records.hpp"
#include "pairgap/outcome.hpp"
#include "pairgap/pair_loss.hpp"
#include "pairgap/pair_outcomes.hpp"
#include "pairgap/settings.hpp"
#include "pairgap/stats.hpp"
#include "vexa/net/clock.hpp"
#include "vexa/text/json_lines.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace pairgap {

namespace events {

using json = nlohmann::ordered_json;

inline json seconds_or_null(double s) {
    return std::isfinite(s) ? json(s) : json(nullptr);
}

// The layout of the events; a member that changes meaning or goes away raises it.
constexpr int events_schema = 1;

// A run's events as they are written: one writer a run, whose first line carries the schema.
using event_lines = vexa::json_lines<json>;

inline event_lines run_event_lines() {
    return event_lines(events_schema, vexa::wall_seconds);
}

// s as read: interval in seconds, length the whole message; family: "IPv4" or "IPv6".
inline json start(const run_settings& s, const std::string& address, const char* family = "IPv4") {
    json e;
    e["event"] = "start";
    e["host"] = s.host;
    e["address"] = address;
    e["family"] = family;
    e["message_length"] = s.length;
    e["interval"] = s.interval;
    e["timeout"] = s.timeout;
    e["pause"] = s.pause;
    e["count"] = s.count;
    return e;
}

namespace detail {

// A pair's members after its numbers, in both kinds of run.
inline void pair_figures(json& e, json sequences, const std::vector<double>& round_trips,
                         double send_interval, double receive_interval, const pair_loss& loss) {
    e["sequences"] = std::move(sequences);
    json trips = json::array();
    for (const double t : round_trips) trips.push_back(seconds_or_null(t));
    e["round_trips"] = trips;
    e["send_interval"] = seconds_or_null(send_interval);
    e["receive_interval"] = seconds_or_null(receive_interval);
    e["reason"] = loss.lost() ? json(loss.text()) : json(nullptr);
    e["cause"] = loss.lost() ? json(cause_name(loss.cause)) : json(nullptr);
}

} // namespace detail

inline json pair(const pair_record& r) {
    json e;
    e["event"] = "pair";
    e["pair"] = r.pair;
    detail::pair_figures(e, r.sequences, r.round_trips, r.send_interval, r.receive_interval, r.loss);
    return e;
}

// A capacity run's probe as it ended (-c): a pair event as a schedule's, numbered among the
// run's pairs and, as probe, among all its probes; or a train event. Its loss as the run judged it.
inline json probe(const capacity_probe& p, int probe, int of_its_kind) {
    json e;
    json sequences = json::array();
    for (std::size_t i = 0; i < p.sent.size(); ++i) sequences.push_back(p.first + static_cast<int>(i));
    if (p.requests == 2) {
        e["event"] = "pair";
        e["pair"] = of_its_kind;
        e["probe"] = probe;
        const pair_loss& loss = p.loss;
        std::vector<double> trips;
        for (std::size_t i = 0; i < p.sent.size() && i < p.received.size(); ++i)
            trips.push_back(p.received[i] - (i < p.left.size() ? p.left[i] : p.sent[i]));
        const bool sample = !loss.lost();
        detail::pair_figures(e, sequences, trips, sample ? p.sent[1] - p.sent[0] : no_reply,
                             sample ? p.received[1] - p.received[0] : no_reply, loss);
        return e;
    }
    // A train: its mean spacing as the requests left and as the replies came, and past the burst
    // of a token bucket where its head ran faster.
    e["event"] = "train";
    e["train"] = of_its_kind;
    e["probe"] = probe;
    e["first_sequence"] = p.first;
    const auto n = static_cast<int>(p.sent.size());
    const auto replies = static_cast<int>(std::count_if(p.received.begin(), p.received.end(), has_reply));
    e["requests"] = n;
    e["replies"] = replies;
    // Of those that did not come, the ones this host's own socket had no room for.
    e["replies_dropped"] = p.dropped;
    e["send_interval"] = n >= 2 ? json((p.sent.back() - p.sent.front()) / (n - 1)) : json(nullptr);
    double first = no_reply, last = no_reply;
    for (const double t : p.received)
        if (has_reply(t)) {
            if (!has_reply(first)) first = t;
            last = t;
        }
    e["receive_interval"] = replies >= 2 ? json((last - first) / (replies - 1)) : json(nullptr);
    e["tail_interval"] = p.burst ? json(p.tail_interval) : json(nullptr);
    e["burst_bytes"] = p.burst ? json(p.burst_bytes) : json(nullptr);
    e["reason"] = p.loss.lost() ? json(p.loss.text()) : json(nullptr);
    e["cause"] = p.loss.lost() ? json(cause_name(p.loss.cause)) : json(nullptr);
    return e;
}

namespace detail {

// The receive intervals' figures: their means and, from two samples on, the interval.
inline void sample_figures(json& e, const run_outcome& r) {
    const std::size_t n = r.receive.count();
    e["samples"] = n;
    e["send_mean"] = n > 0 ? json(r.send.mean()) : json(nullptr);
    e["receive_mean"] = n > 0 ? json(r.receive.mean()) : json(nullptr);
    // One sample has no spread to give an interval.
    if (n > 1) {
        const auto interval = confidence_interval(r.receive, 1.96);
        e["confidence_low"] = interval.first;
        e["confidence_high"] = interval.second;
    } else {
        e["confidence_low"] = nullptr;
        e["confidence_high"] = nullptr;
    }
}

// A capacity run's verdict: a figure only where it is measured.
inline void capacity_figures(json& e, const capacity_run& capacity) {
    const capacity_verdict& v = capacity.verdict;
    const auto positive = [](double x) { return x > 0 ? json(x) : json(nullptr); };
    e["capacity_bits_per_second"] =
            v.status == capacity_status::measured ? json(v.bits_per_second) : json(nullptr);
    e["capacity_samples"] = v.samples;
    json basis = json::array();
    for (const int i : v.basis) basis.push_back(i + 1);
    e["capacity_basis"] = basis;
    e["capacity_status"] = status_name(v.status);
    e["capacity_low"] = positive(v.low);
    e["capacity_high"] = positive(v.high);
    e["capacity_burst_bytes"] = positive(v.burst_bytes);
    e["capacity_batch_seconds"] = positive(v.batch_seconds);
    e["capacity_reason"] = v.reason.empty() ? json(nullptr) : json(v.reason);
    // Which rule decided, and the figures it weighed.
    e["capacity_rule"] = rule_name(v.rule);
    json candidates = json::object();
    for (const capacity_candidate& c : v.candidates) candidates[c.name] = c.bits_per_second;
    e["capacity_candidates"] = candidates;
    e["capacity_shaper"] = shows_shaper(v);
    e["capacity_probe_bytes"] = capacity.bytes;
    e["capacity_seconds"] = capacity.seconds;
}

// A schedule's pairs carry no figure: their smallest interval names a faster link after the
// bottleneck, or a shaper's line rate behind its burst.
inline void no_capacity_figures(json& e) {
    e["capacity_bits_per_second"] = nullptr;
    e["capacity_samples"] = 0;
    e["capacity_status"] = status_name(capacity_status::not_measured);
    e["capacity_reason"] = "only a capacity run (-c) measures it";
}

// What became of the planned pairs, and the datagrams that were about our requests without being
// their echo, by what was wrong with them.
inline void pair_counts(json& e, const run_outcome& r, int planned) {
    e["pairs_planned"] = planned;
    e["pairs_sent"] = r.pairs.pairs();
    std::map<std::string, int> lost;
    for (const loss_group& g : r.pairs.groups()) lost[cause_name(g.loss.cause)] += g.pairs;
    // As the line of a run without a report counts them: pairs a stop left unbegun.
    if (planned > r.pairs.pairs()) lost[cause_name(loss_cause::not_sent)] += planned - r.pairs.pairs();
    json by_cause = json::object();
    for (const auto& l : lost) by_cause[l.first] = l.second;
    e["pairs_lost"] = by_cause;
    json ignored = json::object();
    for (const auto& c : ignored_by_cause(r.ignored))
        if (c.second > 0) ignored[c.first] = c.second;
    e["ignored"] = ignored;
}

} // namespace detail

// length: the whole message; planned: the pairs of the schedule; capacity: a capacity run's
// probes and verdict.
inline json report(int length, const run_outcome& r, int planned, const capacity_run* capacity = nullptr) {
    json e;
    e["event"] = "report";
    e["message_length"] = length;
    e["address"] = r.address;
    detail::sample_figures(e, r);
    if (capacity != nullptr)
        detail::capacity_figures(e, *capacity);
    else
        detail::no_capacity_figures(e);
    detail::pair_counts(e, r, planned);
    return e;
}

} // namespace events
} // namespace pairgap
