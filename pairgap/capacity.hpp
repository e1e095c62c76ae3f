#pragma once

// The bottleneck's capacity from the dispersion of back-to-back probes: pairs filtered by their
// delays, trains long enough to run past a token bucket's burst, and the rules that say when the
// evidence carries a figure, only a lower bound, or nothing.
//
// Why each rule (measured over shaped namespaces, the configured rate as the truth):
// - The smallest receive interval of a run names a faster link after the bottleneck as soon as one
//   pair is compressed there, and a bucket's line rate behind a burst: +900% to +10000%.
// - A pair whose two replies both came within a small margin of the run's smallest round trips
//   queued nowhere: neither expanded nor compressed. Such "clean" pairs must agree with each
//   other before they are believed.
// - A train of back-to-back probes through a token bucket runs at the line's speed until the
//   bucket is empty, then at the shaped rate: the tail gives the sustained rate, the change point
//   the burst. A whole train's rate mixes in any cross traffic: it is no more than the capacity.
// - Replies spaced no wider than the requests left say only that the path is at least that fast.
// - A queue that overflows on the way back leaves no clean pair at all (a cross packet lands
//   between every two replies): lost replies then say the figure cannot be had.

#include "vexa/text/formatter.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace pairgap {

// One probe of a capacity run: a pair or a train of requests sent back to back, each of bytes on
// the wire (the IP datagram). Times in seconds; a request without its reply has received NaN.
struct capacity_probe {
    int bytes = 0;
    std::vector<double> sent;
    std::vector<double> received;
    // The time just before the first request went, which the delays count from: a send time is
    // read when the call returns, and a call that carried the datagram all the way to a local
    // peer and back returns late by a varying amount. Where NaN, the first send time.
    double began = std::numeric_limits<double>::quiet_NaN();
    double start() const { return std::isnan(began) && !sent.empty() ? sent.front() : began; }
    int requests = 0;         // asked for: 2 for a pair, more for a train
    int first = 0;            // the first request's sequence number, counted in the run from 0
    std::string send_error{}; // the system's text where a send failed; the rest did not go
    // When each request left by its transmit stamp (as sent where none came): the round trips
    // count from it. A send time is read when the call returns, after a local peer's reply.
    std::vector<double> left{};
};

// not_measured: a run without -c, which sends no probes to judge.
enum class capacity_status { measured, lower_bound, unknown, not_measured };

inline const char* status_name(capacity_status s) {
    return s == capacity_status::measured      ? "measured"
           : s == capacity_status::lower_bound ? "lower bound"
           : s == capacity_status::unknown     ? "unknown"
                                               : "not measured";
}

struct capacity_verdict {
    capacity_status status = capacity_status::unknown;
    double bits_per_second = 0; // measured: the figure; lower bound: the bound; unknown: 0
    double low = 0, high = 0;   // the agreeing samples' range, or the candidates'; 0: none
    int samples = 0;            // the pairs or trains the figure rests on
    double burst_bytes = 0;     // a token bucket's burst seen by the trains; 0: none
    std::string reason;         // for a bound or an unknown
    bool firm = false;          // more probes would not change it: a figure, a bound, or loss
    std::vector<int> basis;     // of a figure or a bound: the probes it rests on, by index
    bool from_trains = false;   // the basis is trains, not pairs
};

// The figures the rules work with; a test or a run's end may want them too.
namespace capacity_rules {
constexpr double agree = 0.03;        // clean samples agree within 3% of their median
constexpr int clean_needed = 5;       // and this many must
constexpr double clean_margin = 0.15; // of a pair's own dispersion, over the smallest delays
constexpr double clean_floor = 3e-6;  // seconds: the host's own noise in a round trip
constexpr double sender_ratio = 1.5;  // replies no wider apart than this times the requests'
constexpr double lost_share = 0.1;    // pairs that lost a reply: above this a queue overflows
constexpr int lost_needed = 3;
constexpr double burst_ratio = 2;    // a train's head this much faster than its end: a burst
constexpr int tail_needed = 8;       // gaps past the burst for a sustained rate
constexpr double above_pairs = 0.05; // trains may run this much faster than the pairs' figure
constexpr double above_trains = 0.1; // the narrowest spacing may be this much faster than a train
constexpr double lost_inside = 0.05; // replies lost within a train, not at its end: a full queue
} // namespace capacity_rules

namespace detail {

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline std::string mbit_text(double bits_per_second) {
    vexa::basic_formatter<char> f("%.3lf");
    f % (bits_per_second / 1e6);
    return f.str();
}

// The values within agree of their median, and that median; the largest such group's centre
// where the median itself sits between groups.
struct agreement {
    double centre = 0;
    std::vector<double> members;
    std::vector<std::size_t> which; // the members' places among the values
};

inline agreement agreeing(const std::vector<double>& values) {
    agreement best;
    // Each value as a centre: the most values within the margin of it, then their median.
    for (const double c : values) {
        agreement near;
        for (std::size_t i = 0; i < values.size(); ++i)
            if (std::fabs(values[i] - c) <= capacity_rules::agree * c) {
                near.members.push_back(values[i]);
                near.which.push_back(i);
            }
        if (near.members.size() > best.members.size()) best = near;
    }
    if (!best.members.empty()) best.centre = median(best.members);
    return best;
}

// The probes (by index) behind the chosen values: probes[i] is the probe of the i-th value.
inline std::vector<int> probes_of(const std::vector<int>& probes, const std::vector<std::size_t>& chosen) {
    std::vector<int> basis;
    for (const std::size_t i : chosen) basis.push_back(probes[i]);
    return basis;
}

struct pair_view {
    double rtt1, rtt2, send, recv, rate;
    int probe; // its index among the probes judged
};

struct train_view {
    int lost_inside = 0; // requests without a reply before the last reply that came
    int sent = 0;
    bool sender_limited = false;
    bool burst = false;
    bool tail_short = false; // the train ended inside the burst, or too soon after it
    double rate = 0;         // past the burst, or the whole train's
    double whole_rate = 0;   // the whole train's
    bool whole_paced = false;
    bool even = false; // its middle gap as long as its mean one: no cross packet spread it
    double burst_bytes = 0;
    double first_rtt = 0; // of the first reply that came
    double tail_gap = 0;  // seconds a packet takes at the rate past the burst
    int probe = 0;        // its index among the probes judged
};

// A train's received packets in order: its rate, and a burst at its head where there is one.
inline train_view look_at_train(const capacity_probe& p) {
    std::vector<double> sent, recv;
    for (std::size_t i = 0; i < p.received.size() && i < p.sent.size(); ++i)
        if (!std::isnan(p.received[i])) {
            sent.push_back(p.sent[i]);
            recv.push_back(p.received[i]);
        }
    train_view t;
    t.sent = static_cast<int>(p.sent.size());
    const std::size_t m = recv.size();
    for (std::size_t i = 0, seen = 0; i < p.received.size() && seen < m; ++i) {
        if (std::isnan(p.received[i]))
            ++t.lost_inside;
        else
            ++seen;
    }
    if (m < 2) return t;
    std::vector<double> gaps;
    for (std::size_t i = 1; i < m; ++i) gaps.push_back(recv[i] - recv[i - 1]);
    const double span = recv[m - 1] - recv[0];
    const double bits = 8.0 * p.bytes;
    t.rate = t.whole_rate = span > 0 ? bits * static_cast<double>(m - 1) / span : 0;
    t.first_rtt = recv[0] - p.start();
    t.whole_paced = span <= capacity_rules::sender_ratio * (sent[m - 1] - sent[0]);
    // Cross traffic at the bottleneck makes some gaps one packet longer and leaves the others at
    // the bottleneck's spacing: the mean gap then runs well above the median one.
    t.even = m >= 8 && std::fabs(median(gaps) - span / static_cast<double>(m - 1)) <=
                               capacity_rules::agree * span / static_cast<double>(m - 1);
    // The last quarter of the gaps is past any burst the train outlasts.
    const std::vector<double> late(gaps.end() - static_cast<std::ptrdiff_t>((gaps.size() + 3) / 4),
                                   gaps.end());
    const double late_gap = median(late);
    std::size_t j = 0; // the first packet that waited for tokens
    while (j < gaps.size() && gaps[j] < 0.5 * late_gap) ++j;
    ++j; // gaps[j - 1] is the gap before packet j
    if (j >= 3 && j < m) {
        const double head = recv[j - 1] - recv[0];
        const double tail = recv[m - 1] - recv[j - 1];
        const double head_rate = head > 0 ? bits * static_cast<double>(j - 1) / head : 1e300;
        const double tail_rate = tail > 0 ? bits * static_cast<double>(m - j) / tail : 0;
        if (tail_rate > 0 && head_rate > capacity_rules::burst_ratio * tail_rate) {
            t.burst = true;
            t.rate = tail_rate;
            t.tail_gap = bits / tail_rate;
            t.tail_short = m - j < static_cast<std::size_t>(capacity_rules::tail_needed);
            // Tokens spent by the packets that passed, less those that came in meanwhile.
            t.burst_bytes = std::max(0.0, static_cast<double>(j) * p.bytes - tail_rate / 8 * head);
            sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(j - 1));
            recv.erase(recv.begin(), recv.begin() + static_cast<std::ptrdiff_t>(j - 1));
        }
    }
    // Replies that came no wider apart than the requests left: the sender set the pace.
    const double sent_span = sent.back() - sent.front();
    const double recv_span = recv.back() - recv.front();
    t.sender_limited = recv_span <= capacity_rules::sender_ratio * sent_span;
    return t;
}

} // namespace detail

// The verdict on a run's probes: pairs (2 requests) and trains (more).
inline capacity_verdict judge_capacity(const std::vector<capacity_probe>& probes) {
    using namespace capacity_rules;
    using detail::mbit_text;
    capacity_verdict v;
    std::vector<detail::pair_view> pairs;
    int pairs_sent = 0, pairs_lost = 0;
    std::vector<detail::train_view> trains;
    for (std::size_t index = 0; index < probes.size(); ++index) {
        const capacity_probe& p = probes[index];
        const int probe = static_cast<int>(index);
        if (p.sent.size() == 2 && p.received.size() == 2) {
            ++pairs_sent;
            if (std::isnan(p.received[0]) || std::isnan(p.received[1])) {
                ++pairs_lost;
                continue;
            }
            const double recv = p.received[1] - p.received[0];
            if (!(recv > 0)) continue; // stamped alike or reordered: no spacing
            // Both delays from the moment the pair began: the second request's own send time
            // adds nothing but the first call's varying length.
            pairs.push_back({p.received[0] - p.start(), p.received[1] - p.start(), p.sent[1] - p.sent[0],
                             recv, 8.0 * p.bytes / recv, probe});
        } else if (p.sent.size() > 2) {
            detail::train_view t = detail::look_at_train(p);
            t.probe = probe;
            if (t.rate > 0) trains.push_back(t);
        }
    }
    if (pairs.empty() && trains.empty()) {
        v.reason = "no probe came back whole";
        return v;
    }

    // The pairs: the clean ones, whether they agree, whether the sender paced them.
    double min1 = 0, min2 = 0;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (i == 0 || pairs[i].rtt1 < min1) min1 = pairs[i].rtt1;
        if (i == 0 || pairs[i].rtt2 < min2) min2 = pairs[i].rtt2;
    }
    // Each list of rates beside the probes they came from, for the verdict's basis.
    std::vector<double> clean_rates, all_rates;
    std::vector<int> clean_probes;
    std::vector<detail::pair_view> clean;
    for (const detail::pair_view& p : pairs) {
        all_rates.push_back(p.rate);
        const double margin = std::max(clean_floor, clean_margin * p.recv);
        if (p.rtt1 - min1 <= margin && p.rtt2 - min2 <= margin) {
            clean.push_back(p);
            clean_rates.push_back(p.rate);
            clean_probes.push_back(p.probe);
        }
    }
    const detail::agreement pair_group = detail::agreeing(clean_rates);
    int paced = 0;
    for (const detail::pair_view& p : clean)
        if (std::fabs(p.rate - pair_group.centre) <= agree * pair_group.centre &&
            p.recv <= sender_ratio * p.send)
            ++paced;
    const int agreeing_pairs = static_cast<int>(pair_group.members.size());
    const bool pairs_agree =
            agreeing_pairs >= clean_needed && 2 * agreeing_pairs >= static_cast<int>(clean.size());
    const bool pairs_paced = pairs_agree && 2 * paced >= agreeing_pairs;
    double smallest_interval_rate = 0;
    for (const double r : all_rates) smallest_interval_rate = std::max(smallest_interval_rate, r);
    // The pairs whose second reply waited least: no cross packet came between the two.
    std::vector<double> second_rates;
    std::vector<int> second_probes;
    for (const detail::pair_view& p : pairs)
        if (p.rtt2 - min2 <= std::max(clean_floor, clean_margin * p.recv)) {
            second_rates.push_back(p.rate);
            second_probes.push_back(p.probe);
        }
    const detail::agreement second_group = detail::agreeing(second_rates);
    // The narrowest spacings: what no cross packet widened, or what a faster link compressed.
    std::vector<double> floor_rates;
    std::vector<int> floor_probes;
    for (const detail::pair_view& p : pairs)
        if (p.rate >= (1 - agree) * smallest_interval_rate) {
            floor_rates.push_back(p.rate);
            floor_probes.push_back(p.probe);
        }
    const double floor_rate = detail::median(floor_rates);

    // The trains: bursts, their sustained rate, and those the sender paced.
    std::vector<double> burst_rates, burst_sizes, free_rates, paced_rates, even_rates;
    std::vector<int> burst_probes, free_probes, paced_probes, even_probes;
    int short_tails = 0, leaky = 0, paced_bursts = 0;
    // A bucket lets its burst through at once: the first reply of such a train is as early as
    // any. A head that ran fast because it queued behind traffic after the bottleneck (and the
    // rest caught up) began late.
    double first_min = 0;
    for (std::size_t i = 0; i < trains.size(); ++i)
        if (i == 0 || trains[i].first_rtt < first_min) first_min = trains[i].first_rtt;
    for (detail::train_view& t : trains) {
        if (t.lost_inside >= std::max(2.0, lost_inside * t.sent)) ++leaky;
        if (t.burst && t.first_rtt - first_min > std::max(clean_floor, t.tail_gap)) {
            t.burst = t.tail_short = false;
            t.rate = t.whole_rate;
            t.sender_limited = t.whole_paced;
        }
        if (t.burst && t.tail_short) ++short_tails;
        if (t.burst && !t.tail_short && !t.sender_limited) {
            burst_rates.push_back(t.rate);
            burst_sizes.push_back(t.burst_bytes);
            burst_probes.push_back(t.probe);
        } else if (t.sender_limited) {
            paced_rates.push_back(t.rate);
            paced_probes.push_back(t.probe);
            paced_bursts += t.burst;
        } else if (!t.burst) {
            free_rates.push_back(t.rate);
            free_probes.push_back(t.probe);
            if (t.even) {
                even_rates.push_back(t.rate);
                even_probes.push_back(t.probe);
            }
        }
    }
    const double train_rate = detail::median(free_rates);
    // No train runs faster than the bottleneck: the fastest one is the best lower bound.
    const double fastest_train =
            free_rates.empty() ? 0 : *std::max_element(free_rates.begin(), free_rates.end());

    // The candidates, for the reasons that name them.
    std::string candidates;
    const auto add = [&candidates](const std::string& what, double rate) {
        if (!(rate > 0)) return;
        candidates += (candidates.empty() ? "" : ", ") + what + " " + mbit_text(rate);
    };
    if (pairs_agree)
        add("clean pairs", pair_group.centre);
    else if (!clean_rates.empty())
        add("the clean pairs' median", detail::median(clean_rates));
    add("smallest interval", smallest_interval_rate);
    add("trains", train_rate);
    if (!even_rates.empty()) add("evenly spaced trains", detail::median(even_rates));
    add("trains past a burst", detail::median(burst_rates));
    const auto unknown = [&](const std::string& why, double low, double high) {
        v.status = capacity_status::unknown;
        v.bits_per_second = 0;
        v.reason = why + (candidates.empty() ? "" : " (" + candidates + " Mbit/s)");
        v.low = low;
        v.high = high;
        return v;
    };

    v.firm = true;
    if (pairs_sent >= clean_needed && pairs_lost >= lost_needed && pairs_lost > lost_share * pairs_sent)
        return unknown(std::to_string(pairs_lost) + " of " + std::to_string(pairs_sent) +
                               " pairs lost a reply: a queue on the path overflows",
                       0, 0);
    if (leaky >= 2 && 2 * static_cast<std::size_t>(leaky) >= trains.size())
        return unknown(std::to_string(leaky) + " of " + std::to_string(trains.size()) +
                               " trains lost replies amid the others: a queue on the path overflows",
                       0, 0);
    v.firm = false;

    // Behind a bucket's burst, only the trains' tails say the sustained rate.
    const std::size_t train_count = trains.size();
    if (!burst_rates.empty() &&
        2 * (burst_rates.size() + static_cast<std::size_t>(short_tails)) >= train_count) {
        const detail::agreement g = detail::agreeing(burst_rates);
        const auto n = g.members.size();
        v.low = *std::min_element(g.members.begin(), g.members.end());
        v.high = *std::max_element(g.members.begin(), g.members.end());
        if (n >= 2 && 2 * n > burst_rates.size()) {
            v.status = capacity_status::measured;
            v.bits_per_second = g.centre;
            v.samples = static_cast<int>(n);
            v.from_trains = true;
            v.basis = detail::probes_of(burst_probes, g.which);
            // A shaper's burst is the same every time.
            const double size = detail::median(burst_sizes);
            std::size_t alike = 0;
            for (const double b : burst_sizes) alike += std::fabs(b - size) <= 0.25 * size;
            if (2 * alike > burst_sizes.size()) v.burst_bytes = size;
            v.firm = true;
            return v;
        }
        return unknown("the trains past a burst disagree",
                       *std::min_element(burst_rates.begin(), burst_rates.end()),
                       *std::max_element(burst_rates.begin(), burst_rates.end()));
    }
    if (short_tails > 0 && 2 * static_cast<std::size_t>(short_tails) >= train_count)
        return unknown("the trains ended inside a burst", 0, 0);

    const auto group_verdict = [&](const std::vector<double>& members, double centre, std::vector<int> basis,
                                   bool of_trains = false) {
        v.status = capacity_status::measured;
        v.bits_per_second = centre;
        v.low = *std::min_element(members.begin(), members.end());
        v.high = *std::max_element(members.begin(), members.end());
        v.samples = static_cast<int>(members.size());
        v.basis = std::move(basis);
        v.from_trains = of_trains;
        v.firm = true;
        return v;
    };
    // Evenly spaced trains that agree: long runs at one spacing, which a pair figure must match.
    // Pairs that a faster link after the bottleneck compressed, or its queue jittered, do not.
    const detail::agreement even = detail::agreeing(even_rates);
    const bool trains_even = even.members.size() >= 3 && 2 * even.members.size() > even_rates.size();
    const auto contradicted = [&](double rate) {
        return trains_even && std::fabs(rate - even.centre) > above_pairs * even.centre;
    };
    const std::string disagree = "the pairs and the evenly spaced trains disagree";

    if (pairs_agree && !pairs_paced) {
        const double low = *std::min_element(pair_group.members.begin(), pair_group.members.end());
        // Cross traffic only slows a train: one faster than the pairs says they were spread.
        if (train_rate > (1 + above_pairs) * pair_group.centre)
            return unknown("trains ran faster than the clean pairs", low, train_rate);
        if (contradicted(pair_group.centre))
            return unknown(disagree, std::min(even.centre, pair_group.centre),
                           std::max(even.centre, pair_group.centre));
        return group_verdict(pair_group.members, pair_group.centre,
                             detail::probes_of(clean_probes, pair_group.which));
    }

    // The sender paced the pairs: a train the path slowed can still say the rate.
    if (pairs_paced || (!pairs_agree && free_rates.empty() && !paced_rates.empty())) {
        if (free_rates.size() >= 3) {
            const detail::agreement g = detail::agreeing(free_rates);
            if (2 * g.members.size() > free_rates.size() && g.members.size() >= 3 &&
                g.centre >= (1 - agree) * pair_group.centre)
                return group_verdict(g.members, g.centre, detail::probes_of(free_probes, g.which), true);
        }
        // What came paced by the sender is no faster than the path: a bound it stands behind.
        // Behind a burst, only the trains' tails are: pairs pass within the burst.
        const double pair_bound = pairs_paced && paced_bursts == 0 ? pair_group.centre : 0.0;
        const double paced_bound = detail::median(paced_rates);
        const double bound = std::max(pair_bound, std::max(paced_bound, train_rate));
        v.basis = bound == pair_bound    ? detail::probes_of(clean_probes, pair_group.which)
                  : bound == paced_bound ? paced_probes
                                         : free_probes;
        v.status = capacity_status::lower_bound;
        v.bits_per_second = bound;
        v.low = bound;
        // Counted as the basis is: the pairs or the trains the bound came from.
        v.samples = static_cast<int>(v.basis.size());
        v.from_trains = bound != pair_bound;
        v.reason = "replies came as fast as the requests left";
        v.firm = true;
        return v;
    }

    // Pairs that nothing came between, as narrow as the narrowest spacing: a faster link after the
    // bottleneck would have made the narrowest narrower still.
    const bool floor_holds = static_cast<int>(floor_rates.size()) >= clean_needed;
    bool contradiction = false;
    if (static_cast<int>(second_group.members.size()) >= clean_needed && floor_holds &&
        std::fabs(second_group.centre - floor_rate) <= agree * floor_rate &&
        fastest_train <= (1 + above_pairs) * floor_rate) {
        if (!contradicted(second_group.centre))
            return group_verdict(second_group.members, second_group.centre,
                                 detail::probes_of(second_probes, second_group.which));
        contradiction = true;
    }
    // Or as narrow as the fastest train allows: a compressed spacing runs far faster than any train.
    if (floor_holds && fastest_train > 0 && floor_rate <= (1 + above_trains) * fastest_train &&
        fastest_train <= (1 + above_pairs) * floor_rate) {
        if (!contradicted(floor_rate)) return group_verdict(floor_rates, floor_rate, floor_probes);
        contradiction = true;
    }
    if (contradiction) return unknown(disagree, 0, 0);
    // No pair to go by: trains that nothing spread.
    if (trains_even)
        return group_verdict(even.members, even.centre, detail::probes_of(even_probes, even.which), true);

    return unknown(clean.empty() ? std::string("no pair crossed the path unqueued")
                                 : std::to_string(clean.size()) + " of " + std::to_string(pairs.size()) +
                                           " pairs crossed unqueued, " + std::to_string(agreeing_pairs) +
                                           " of them agree within 3%",
                   clean_rates.empty() ? 0 : *std::min_element(clean_rates.begin(), clean_rates.end()),
                   clean_rates.empty() ? 0 : *std::max_element(clean_rates.begin(), clean_rates.end()));
}

// The verdict's lines on standard output: the figure, a bound or unknown; the burst on its own.
inline std::string capacity_lines(const capacity_verdict& v) {
    std::string lines;
    if (v.status == capacity_status::measured) {
        vexa::basic_formatter<char> line("capacity %.3lf Mbit/s from %d %s");
        line % (v.bits_per_second / 1e6) % v.samples % (v.from_trains ? "trains" : "pairs");
        lines = line.str();
    } else if (v.status == capacity_status::lower_bound) {
        vexa::basic_formatter<char> line("capacity above %.3lf Mbit/s: ");
        line % (v.bits_per_second / 1e6);
        lines = line.str() + v.reason;
    } else {
        lines = std::string("capacity ") + status_name(v.status) + ": " + v.reason;
    }
    if (v.burst_bytes > 0) {
        vexa::basic_formatter<char> line("\nburst %d bytes");
        line % static_cast<int>(std::lround(v.burst_bytes));
        lines += line.str();
    }
    return lines;
}

} // namespace pairgap
