#pragma once

// What a capacity run's probes show, gathered once for the rules to decide on: the pairs that
// crossed unqueued and whether they agree, the trains' rates, a token bucket's burst at their
// heads, and the candidates a reason names.

#include "pairgap/capacity_records.hpp"
#include "vexa/text/formatter.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

namespace pairgap {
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

// Rates beside the probes (by index) they came from.
struct rates {
    std::vector<double> values;
    std::vector<int> probes;
    void add(double value, int probe) {
        values.push_back(value);
        probes.push_back(probe);
    }
    bool empty() const { return values.empty(); }
    std::size_t size() const { return values.size(); }
    double lowest() const { return empty() ? 0 : *std::min_element(values.begin(), values.end()); }
    double highest() const { return empty() ? 0 : *std::max_element(values.begin(), values.end()); }
};

// The largest group of rates within agree of one of them, and its median.
struct agreement {
    double centre = 0;
    rates members;
    std::size_t size() const { return members.size(); }
};

inline agreement agreeing(const rates& all) {
    agreement best;
    for (const double c : all.values) {
        agreement near;
        for (std::size_t i = 0; i < all.size(); ++i)
            if (std::fabs(all.values[i] - c) <= capacity_rules::agree * c)
                near.members.add(all.values[i], all.probes[i]);
        if (near.size() > best.size()) best = near;
    }
    best.centre = median(best.members.values);
    return best;
}

struct pair_view {
    double rtt1, rtt2, send, recv, rate;
    int probe; // its index among the probes judged
};

struct train_view {
    int lost_inside = 0; // requests without a reply before the last reply that came
    int lost_tail = 0;   // requests without a reply after it
    int skips = 0;       // replies that came after a lost one, past the first
    int sent = 0;
    bool sender_limited = false;
    bool burst = false;
    bool tail_short = false; // the train ended inside the burst, or too soon after it
    double rate = 0;         // past the burst, or the whole train's
    double whole_rate = 0;   // the whole train's
    bool whole_paced = false;
    bool even = false; // its middle gap as long as its mean one: no cross packet spread it
    double burst_bytes = 0;
    int head = 0; // the packets that passed before the change point, where a burst
    // Past a head that cross traffic after the bottleneck bunched (no bucket's burst): the rate
    // and evenness of the gaps after the one that closed the bunch, which it shortened.
    double after_head_rate = 0;
    bool after_head_even = false;
    bool tail_even = false; // past a burst, its median gap its mean one: nothing came between
    double first_rtt = 0;   // of the first reply that came
    int late_head = 0;      // packets before a gap that held the rest back once, left out
    double tail_gap = 0;    // seconds a packet takes at the rate past the burst
    double head_gap = 0;    // and at the rate its head came at
    int probe = 0;          // its index among the probes judged
    int bytes = 0;          // of each packet
    // The rates of its second, third and last quarters over their mean, where every reply came
    // and there are enough: how its pace moved along it.
    std::vector<double> quarters;
    double later_rate = 0; // the rate of its later half, where there are quarters
    // Delivered in batches (a wireless or cable link): the batches' period, and the packets of
    // the whole ones, which the rate counts (the first and last batch hold only part of a period).
    bool batched = false;
    double batch_period = 0; // seconds
    int whole_packets = 0;
    bool few_batches = false; // in batches, too few of them whole: a longer train spans more
};

// The replies of a probe that came, with their requests' send times, in order.
struct arrivals {
    std::vector<double> sent, recv;
    int lost_inside = 0, lost_tail = 0, skips = 0;
};

inline arrivals arrivals_of(const capacity_probe& p) {
    arrivals a;
    int missing = 0;
    for (std::size_t i = 0; i < p.received.size() && i < p.sent.size(); ++i) {
        if (std::isnan(p.received[i])) {
            ++missing;
            continue;
        }
        a.lost_inside += missing;
        a.skips += missing > 0 && !a.recv.empty();
        missing = 0;
        a.sent.push_back(p.sent[i]);
        a.recv.push_back(p.received[i]);
    }
    a.lost_tail = missing + static_cast<int>(p.sent.size() - std::min(p.sent.size(), p.received.size()));
    return a;
}

// The starts of a train's batches, where it came in groups of two or more packets, each group
// over in a quarter of the time to the next, their starts one period apart: empty where it did
// not. (A batch's own spacing is the host's: 2 to 12 us a packet from the emulator.)
inline std::vector<std::size_t> batch_starts(const std::vector<double>& recv) {
    using namespace capacity_rules;
    const std::size_t m = recv.size();
    if (m < 8) return {};
    const double mean_gap = (recv[m - 1] - recv[0]) / static_cast<double>(m - 1);
    std::vector<std::size_t> starts{0};
    for (std::size_t i = 1; i < m; ++i)
        if (recv[i] - recv[i - 1] > mean_gap) starts.push_back(i);
    if (starts.size() < 2) return {};
    starts.push_back(m); // the end of the last batch
    std::vector<double> periods;
    for (std::size_t b = 0; b + 1 < starts.size(); ++b) {
        // The whole batches hold two or more; the first and the last may be short of a period.
        const bool whole = b > 0 && b + 2 < starts.size();
        if (starts[b + 1] - starts[b] < (whole || starts.size() == 3 ? 2U : 1U)) return {};
        if (b + 2 < starts.size()) periods.push_back(recv[starts[b + 1]] - recv[starts[b]]);
    }
    const double period = median(periods);
    for (std::size_t b = 0; b + 1 < starts.size(); ++b) {
        if (b < periods.size() && std::fabs(periods[b] - period) > batch_period * period) return {};
        if (recv[starts[b + 1] - 1] - recv[starts[b]] > batch_inside * period) return {};
    }
    starts.pop_back();
    return starts;
}

// A train in batches: its rate over the whole batches, from the first packet of the third batch
// to the first of the last one. The first and the last held only part of a period (counted in,
// 100 Mbit/s in 1 ms batches gave 94.4); where the requests came in batches too, the replies'
// link idled after the first of those, within the second batch's period (4 ms batches: 73.5).
inline void in_batches(train_view& t, const arrivals& a, const std::vector<std::size_t>& starts) {
    const std::size_t first = starts[2], last = starts.back();
    t.batched = true;
    t.whole_packets = static_cast<int>(last - first);
    t.few_batches = t.whole_packets < capacity_rules::batch_packets;
    t.batch_period = (a.recv[last] - a.recv[first]) / static_cast<double>(starts.size() - 3);
    t.rate = 8.0 * t.bytes * t.whole_packets / (a.recv[last] - a.recv[first]);
    t.even = false;
}

// The change point of a train's gaps: the packets at its head that came at least twice as fast
// as its tail (a bucket's burst, of one extra frame or more), 0 where none.
inline std::size_t change_point(const std::vector<double>& gaps) {
    // The last quarter of the gaps is past any burst the train outlasts.
    std::vector<double> late;
    for (std::size_t i = gaps.size() - (gaps.size() + 3) / 4; i < gaps.size(); ++i) late.push_back(gaps[i]);
    const double late_gap = median(late);
    std::size_t j = 0;
    while (j < gaps.size() && gaps[j] < 0.5 * late_gap) ++j;
    return j == 0 ? 0 : j + 1; // gaps[j - 1] is the gap before packet j
}

// A bucket behind a line only a little faster than its rate passes its burst at the line's pace,
// less than twice the tail's: the split where the gaps before it fall furthest short of halfway
// between the first quarter's and the last's, where the head ran step faster over enough packets; 0 where
// none. (tbf 100 Mbit/s with a 64 kB bucket behind a 200 Mbit/s line: 256-packet trains' heads at 165, their
// tails at 99.)
inline std::size_t gentle_change_point(const std::vector<double>& gaps) {
    using namespace capacity_rules;
    const std::size_t quarter = (gaps.size() + 3) / 4;
    const auto from = gaps.begin();
    const double early = median(std::vector<double>(from, from + static_cast<std::ptrdiff_t>(quarter)));
    const double late =
            median(std::vector<double>(gaps.end() - static_cast<std::ptrdiff_t>(quarter), gaps.end()));
    // Measured from halfway between the two, the sum climbs over the head and falls over the tail.
    const double middle = (early + late) / 2;
    double sum = 0, best = 0;
    std::size_t at = 0;
    for (std::size_t i = 0; i < gaps.size(); ++i) {
        sum += middle - gaps[i];
        if (sum > best) {
            best = sum;
            at = i + 1;
        }
    }
    if (at < static_cast<std::size_t>(tail_needed) ||
        gaps.size() - at < static_cast<std::size_t>(tail_needed))
        return 0;
    std::vector<double> head(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(at));
    std::vector<double> tail(gaps.begin() + static_cast<std::ptrdiff_t>(at), gaps.end());
    // Two levels, not noise about one: three in four of the head's gaps shorter than three in four
    // of the tail's, and the head's no shorter than the host's timing noise (a busy host's timer at
    // 1 Gbit/s spreads gaps 12 us apart by 5 to 25 us: such trains split anywhere).
    std::sort(head.begin(), head.end());
    std::sort(tail.begin(), tail.end());
    const double head_high = head[head.size() * 3 / 4], tail_low = tail[tail.size() / 4];
    const double head_gap = median(head);
    return head_gap >= gentle_floor && head_gap * gentle_step <= median(tail) && head_high < tail_low ? at + 1
                                                                                                      : 0;
}

// A train past its burst: the rate of its tail, and the bytes the bucket let through at once.
inline void past_burst(train_view& t, arrivals& a, std::size_t j, int bytes, double ratio) {
    const std::size_t m = a.recv.size();
    const double bits = 8.0 * bytes;
    const double head = a.recv[j - 1] - a.recv[0];
    const double tail = a.recv[m - 1] - a.recv[j - 1];
    const double head_rate = head > 0 ? bits * static_cast<double>(j - 1) / head : 1e300;
    const double tail_rate = tail > 0 ? bits * static_cast<double>(m - j) / tail : 0;
    if (!(tail_rate > 0) || head_rate <= ratio * tail_rate) return;
    t.burst = true;
    t.head = static_cast<int>(j);
    t.rate = tail_rate;
    t.tail_gap = bits / tail_rate;
    t.head_gap = head / static_cast<double>(j - 1);
    t.tail_short = m - j < static_cast<std::size_t>(capacity_rules::tail_needed);
    std::vector<double> tail_gaps;
    for (std::size_t i = j; i < m; ++i) tail_gaps.push_back(a.recv[i] - a.recv[i - 1]);
    const double tail_mean = tail / static_cast<double>(tail_gaps.size());
    t.tail_even = std::fabs(median(tail_gaps) - tail_mean) <= capacity_rules::agree * tail_mean;
    std::vector<double> after;
    for (std::size_t i = j + 1; i < m; ++i) after.push_back(a.recv[i] - a.recv[i - 1]);
    if (after.size() >= static_cast<std::size_t>(capacity_rules::tail_needed)) {
        const double mean = (a.recv[m - 1] - a.recv[j]) / static_cast<double>(after.size());
        t.after_head_rate = bits / mean;
        t.after_head_even = std::fabs(median(after) - mean) <= capacity_rules::agree * mean;
    }
    // Tokens spent by the packets that passed, less those that came in meanwhile.
    t.burst_bytes = std::max(0.0, static_cast<double>(j) * bytes - tail_rate / 8 * head);
    a.sent.erase(a.sent.begin(), a.sent.begin() + static_cast<std::ptrdiff_t>(j - 1));
    a.recv.erase(a.recv.begin(), a.recv.begin() + static_cast<std::ptrdiff_t>(j - 1));
}

// A shaper whose CPU slept as a train began wakes late once (its timer after an idle spell: 0.3
// to 1.3 ms at 500 Mbit/s here, where a packet takes 24 us), and the rest follow at its pace: the
// packets before such a gap in the train's first quarter, far longer than all after it, where
// enough are left after it. 0 where none.
inline std::size_t late_head(const std::vector<double>& gaps) {
    std::size_t at = 0;
    for (std::size_t i = 1; i < gaps.size() / 4; ++i)
        if (gaps[i] > gaps[at]) at = i;
    const std::size_t after = gaps.size() - at - 1;
    if (gaps.size() < 4 || after < 8) return 0;
    double rest = 0;
    for (std::size_t i = at + 1; i < gaps.size(); ++i) rest += gaps[i];
    return gaps[at] > capacity_rules::late_ratio * rest / static_cast<double>(after) ? at + 1 : 0;
}

// The rates of a train's second, third and last quarters, each over the three's mean; empty where
// the train is too short to tell.
inline std::vector<double> quarter_paces(const std::vector<double>& recv) {
    if (recv.size() < 32) return {};
    const std::size_t q = recv.size() / 4;
    const std::size_t marks[] = {q, 2 * q, 3 * q, recv.size() - 1};
    std::vector<double> paces;
    for (std::size_t i = 0; i < 3; ++i) {
        const double span = recv[marks[i + 1]] - recv[marks[i]];
        if (!(span > 0)) return {};
        paces.push_back(static_cast<double>(marks[i + 1] - marks[i]) / span);
    }
    const double mean = (paces[0] + paces[1] + paces[2]) / 3;
    for (double& pace : paces) pace /= mean;
    return paces;
}

// A train's received packets in order: its rate, and a burst at its head where there is one.
inline train_view look_at_train(const capacity_probe& p) {
    arrivals a = arrivals_of(p);
    train_view t;
    t.sent = static_cast<int>(p.sent.size());
    t.bytes = p.bytes;
    t.lost_inside = a.lost_inside;
    t.lost_tail = a.lost_tail;
    t.skips = a.skips;
    if (a.recv.size() < 2) return t;
    t.first_rtt = a.recv[0] - p.start();
    std::vector<double> gaps;
    for (std::size_t i = 1; i < a.recv.size(); ++i) gaps.push_back(a.recv[i] - a.recv[i - 1]);
    // A batch link's gaps between its batches are its pattern, not one late wake-up.
    if (const std::size_t late = late_head(gaps); late > 0 && batch_starts(a.recv).empty()) {
        const auto cut = static_cast<std::ptrdiff_t>(late);
        a.sent.erase(a.sent.begin(), a.sent.begin() + cut);
        a.recv.erase(a.recv.begin(), a.recv.begin() + cut);
        gaps.erase(gaps.begin(), gaps.begin() + cut);
        t.late_head = static_cast<int>(late);
    }
    const std::size_t m = a.recv.size();
    if (t.lost_inside == 0 && t.lost_tail == 0) t.quarters = quarter_paces(a.recv);
    if (!t.quarters.empty()) {
        const std::size_t half = 2 * (m / 4);
        t.later_rate = 8.0 * p.bytes * static_cast<double>(m - 1 - half) / (a.recv[m - 1] - a.recv[half]);
    }
    const double span = a.recv[m - 1] - a.recv[0];
    const double mean_gap = span / static_cast<double>(m - 1);
    t.rate = t.whole_rate = span > 0 ? 8.0 * p.bytes / mean_gap : 0;
    t.whole_paced = span <= capacity_rules::sender_ratio * (a.sent[m - 1] - a.sent[0]);
    // Cross traffic at the bottleneck makes some gaps one packet longer and leaves the others at
    // the bottleneck's spacing: the mean gap then runs well above the median one.
    t.even = m >= 8 && std::fabs(median(gaps) - mean_gap) <= capacity_rules::agree * mean_gap;
    // Replies that came no wider apart than the requests left: the sender set the pace.
    t.sender_limited = t.whole_paced;
    const std::vector<std::size_t> starts =
            t.lost_inside == 0 && !t.sender_limited ? batch_starts(a.recv) : std::vector<std::size_t>{};
    // Two or three batches leave none whole past the first two (at 500 Mbit/s in 1 ms batches a
    // 64-request train spans two, and pairs within one batch agreed on 1250).
    t.few_batches = starts.size() == 2 || starts.size() == 3;
    if (starts.size() > 3) {
        in_batches(t, a, starts);
        return t;
    }
    if (const std::size_t j = change_point(gaps); j >= 2 && j < m)
        past_burst(t, a, j, p.bytes, capacity_rules::burst_ratio);
    // Only where the tail came as evenly as a bucket lets it go: cross traffic spaces it unevenly.
    if (const std::size_t j = t.burst ? 0 : gentle_change_point(gaps); j >= 2 && j < m) {
        train_view gentle = t;
        arrivals rest = a;
        past_burst(gentle, rest, j, p.bytes, capacity_rules::gentle_step);
        if (gentle.burst && gentle.tail_even) {
            t = gentle;
            a = rest;
        }
    }
    t.sender_limited =
            a.recv.back() - a.recv.front() <= capacity_rules::sender_ratio * (a.sent.back() - a.sent.front());
    return t;
}

// All the rules decide on.
struct capacity_evidence {
    std::vector<pair_view> pairs; // those with both replies, in order
    int pairs_sent = 0, pairs_lost = 0;
    int pair_replies_lost = 0, train_requests = 0, train_replies_lost = 0;
    int lost_replies = 0;           // of every probe
    int dropped = 0;                // replies this host's socket dropped
    int dropping = 0;               // probes it dropped replies of
    int bytes = 0;                  // of each probe
    std::vector<train_view> trains; // those with a rate
    // The pairs: the clean ones, whether they agree and whether the sender paced them.
    rates clean;
    agreement clean_group;
    bool pairs_agree = false, pairs_paced = false;
    bool clean_witness = true; // the agreeing clean pairs stand for the path, not a queue's extremes
    double smallest_interval = 0;
    agreement second; // the pairs whose second reply waited least
    rates narrowest;  // within agree of the smallest interval
    // Under load: few pairs crossed unqueued, and those that came back to back from a busy queue
    // (nothing between their replies), with the rate of their mean spacing.
    bool loaded = false;
    rates busy;
    double busy_rate = 0, busy_top = 0; // the band of the busy pairs: busy_floor of the top to it
    // The gaps within the trains in that band: replies that left the busy queue back to back
    // amid the trains' own, by the trains they came in (each with its gaps' rate).
    rates busy_trains;
    double busy_train_rate = 0;
    int busy_train_gaps = 0;
    // The trains, by what they showed.
    rates past_burst, burst_sizes, free, paced, even;
    // Trains that came in batches: with enough whole batches for a rate, and their periods.
    rates batched;
    std::vector<double> batch_periods;
    int batch_short = 0; // trains in batches, too few of them whole
    int short_tails = 0, leaky = 0, paced_bursts = 0;
    // The trains long enough to reach a burst's end (all of them where none shows one): shorter
    // ones that came at the sender's pace ended inside it and say nothing against it.
    std::size_t reach_burst = 0;
    double paced_bytes = 0; // the most bytes of a train that came back at the sender's pace
    int thinned = 0;        // leaky trains where most replies came after a lost one: a rate limit
    // Trains whose head ran more than burst_ratio faster than their tail, as they came, before
    // keep_true_bursts tells a bucket's head from a bunched one: the long tails that nothing came
    // between, and the short ones. Whoever let the head through fast, the path held the rest to
    // the tail's pace.
    rates held_tails, held_short;
    agreement even_group;
    bool trains_even = false;
    double train_rate = 0, fastest_train = 0;
    std::vector<capacity_candidate> candidates;
};

// Splits the probes into pairs with both replies and trains with a rate.
inline void sort_probes(const std::vector<capacity_probe>& probes, capacity_evidence& e) {
    for (std::size_t index = 0; index < probes.size(); ++index) {
        const capacity_probe& p = probes[index];
        const int probe = static_cast<int>(index);
        e.bytes = std::max(e.bytes, p.bytes);
        e.dropped += p.dropped;
        e.dropping += p.dropped > 0;
        e.lost_replies += static_cast<int>(
                std::count_if(p.received.begin(), p.received.end(), [](double t) { return std::isnan(t); }));
        e.lost_replies += static_cast<int>(p.sent.size() - std::min(p.sent.size(), p.received.size()));
        if (p.sent.size() == 2 && p.received.size() == 2) {
            ++e.pairs_sent;
            const int lost = std::isnan(p.received[0]) + std::isnan(p.received[1]);
            e.pair_replies_lost += lost;
            if (lost > 0) {
                ++e.pairs_lost;
                continue;
            }
            const double recv = p.received[1] - p.received[0];
            if (!(recv > 0)) continue; // stamped alike or reordered: no spacing
            // Both delays from the moment the pair began: the second request's own send time
            // adds nothing but the first call's varying length.
            e.pairs.push_back({p.received[0] - p.start(), p.received[1] - p.start(), p.sent[1] - p.sent[0],
                               recv, 8.0 * p.bytes / recv, probe});
        } else if (p.sent.size() > 2) {
            e.train_requests += static_cast<int>(p.sent.size());
            e.train_replies_lost += static_cast<int>(std::count_if(p.received.begin(), p.received.end(),
                                                                   [](double t) { return std::isnan(t); }));
            train_view t = look_at_train(p);
            t.probe = probe;
            if (t.rate > 0) e.trains.push_back(t);
        }
    }
}

// The pairs' evidence: the clean ones (both delays near the run's smallest), their agreement, the
// pairs whose second reply waited least, and the narrowest spacings.
inline void weigh_pairs(capacity_evidence& e) {
    using namespace capacity_rules;
    double min1 = 0, min2 = 0;
    for (std::size_t i = 0; i < e.pairs.size(); ++i) {
        if (i == 0 || e.pairs[i].rtt1 < min1) min1 = e.pairs[i].rtt1;
        if (i == 0 || e.pairs[i].rtt2 < min2) min2 = e.pairs[i].rtt2;
        e.smallest_interval = std::max(e.smallest_interval, e.pairs[i].rate);
    }
    rates second;
    for (const pair_view& p : e.pairs) {
        const double margin = std::max(clean_floor, clean_margin * p.recv);
        if (p.rtt2 - min2 <= margin) second.add(p.rate, p.probe);
        if (p.rtt2 - min2 <= margin && p.rtt1 - min1 <= margin) e.clean.add(p.rate, p.probe);
        if (p.rate >= (1 - agree) * e.smallest_interval) e.narrowest.add(p.rate, p.probe);
    }
    e.clean_group = agreeing(e.clean);
    e.second = agreeing(second);
    const int agreeing_pairs = static_cast<int>(e.clean_group.size());
    e.pairs_agree = agreeing_pairs >= clean_needed && 2 * e.clean_group.size() >= e.clean.size();
    int paced = 0;
    for (const pair_view& p : e.pairs) {
        const auto& members = e.clean_group.members.probes;
        if (std::find(members.begin(), members.end(), p.probe) != members.end() &&
            p.recv <= sender_ratio * p.send)
            ++paced;
    }
    e.pairs_paced = e.pairs_agree && 2 * paced >= agreeing_pairs;
}

constexpr double loaded_share = 0.1;   // clean pairs fewer than this share of the pairs: under load
constexpr double busy_floor = 0.75;    // a pair's rate over this share of the fastest: nothing between
constexpr double load_spread = 3;      // cross traffic slows a train no more than this, both ways
constexpr double witness_share = 0.25; // clean pairs that agree, of all pairs: the path's usual case

// Under load a pair's replies seldom cross unqueued, but where both waited in the bottleneck's
// busy queue with nothing between them they left it one packet's time apart: its sustained pace,
// which a software shaper's timer makes now shorter, now longer, so their mean spacing is the
// figure, not the fastest few (tbf 100 Mbit/s under 70% UDP: gaps at 86 and 92, capture 89.8). A
// cross packet between them would take them to about half that rate or less.
inline void weigh_busy_pairs(capacity_evidence& e) {
    using namespace capacity_rules;
    if (e.pairs.size() < 4 * static_cast<std::size_t>(clean_needed)) return;
    std::vector<double> fastest;
    for (const pair_view& p : e.pairs) fastest.push_back(p.rate);
    std::sort(fastest.begin(), fastest.end(), [](double a, double b) { return a > b; });
    // The fastest rate that enough pairs share: a single compressed pair sets no band.
    double top = 0;
    for (std::size_t i = 0; i + clean_needed <= fastest.size() && top == 0; ++i)
        if (fastest[i + clean_needed - 1] >= (1 - agree) * fastest[i]) top = fastest[i];
    // Where a cross packet split every pair, the least delayed are split ones too and pass the
    // delay filter (10 Mbit/s, 60% UDP both ways: "clean pairs 4.951"): they do not count as
    // pairs that crossed unqueued.
    const auto unsplit = std::count_if(e.clean.values.begin(), e.clean.values.end(),
                                       [top](double r) { return r >= busy_floor * top; });
    double inverse = 0; // the rate of the mean spacing: the count over the sum of 1 / rate
    for (const pair_view& p : e.pairs)
        if (p.rate <= top && p.rate >= busy_floor * top) {
            e.busy.add(p.rate, p.probe);
            inverse += 1 / p.rate;
        }
    if (!e.busy.empty()) e.busy_rate = static_cast<double>(e.busy.size()) / inverse;
    e.busy_top = top;
    // A few clean pairs among many are the extremes of a queue that moved: those a shaper's
    // timer spread (60% UDP both ways at 100 Mbit/s: 18 of 168 at 79.6, the busy pairs 89.3, the
    // capture 89.1), or those compressed as a standing queue after the bottleneck drained (5 of
    // 1008 at 13.0, the trains 9.8). They witness only where the busy pairs' pace agrees.
    const double share = static_cast<double>(e.clean_group.size()) / static_cast<double>(e.pairs.size());
    if (e.pairs_agree && share < witness_share &&
        std::fabs(e.clean_group.centre - e.busy_rate) > above_pairs * e.busy_rate)
        e.clean_witness = false;
    e.loaded = !e.clean_witness ||
               static_cast<double>(unsplit) < loaded_share * static_cast<double>(e.pairs.size());
}

// A bucket passes its burst at once, and the same bytes every time: a train's head counts as a
// burst only where its first reply was as early as any probe's, within a quarter of a packet's time
// at the head's own pace (a head that ran fast because it queued behind traffic after the
// bottleneck began late; where a standing queue there delays every probe, the earliest is queued
// too, and a tail gap, 305 us at 10 Mbit/s, let such heads pass for a bucket's), where its change
// point is where the other trains have theirs (cross traffic bunches heads at random places), and
// where the clean pairs do not run at the tail's rate (a bucket of two frames or more passes a pair
// whole; a standing queue after the bottleneck bunches every head alike but spaces the pairs as
// the tail). Past a head that is no bucket's, the train is as the bottleneck spaced it.
inline void keep_true_bursts(capacity_evidence& e) {
    using namespace capacity_rules;
    std::vector<train_view>& trains = e.trains;
    double first_min = 0;
    for (std::size_t i = 0; i < trains.size(); ++i)
        if (i == 0 || trains[i].first_rtt < first_min) first_min = trains[i].first_rtt;
    for (const pair_view& p : e.pairs) first_min = std::min(first_min, p.rtt1);
    const auto early = [first_min](const train_view& t) {
        return t.first_rtt - first_min <= std::max(early_floor, early_share * t.head_gap);
    };
    std::vector<double> heads, tails;
    for (const train_view& t : trains)
        if (t.burst && early(t)) {
            heads.push_back(t.head);
            tails.push_back(t.rate);
        }
    const double place = median(heads);
    const auto at_place = [place](const train_view& t) {
        return std::fabs(t.head - place) <= std::max(1.0, same_place * place);
    };
    // Of the trains long enough to reach the place: shorter ones ended inside the burst.
    std::size_t alike = 0, reach = 0;
    for (const train_view& t : trains) {
        alike += t.burst && early(t) && at_place(t);
        reach += t.sent > place;
    }
    e.reach_burst = heads.empty() ? trains.size() : reach;
    // A bucket's burst is at the head of every train that found the bucket full: fewer than
    // three in four of the trains that reach it with it at one place is bunching.
    const double tail = median(tails);
    const bool bucket = alike >= 2 && 4 * alike >= 3 * reach &&
                        !(e.pairs_agree && std::fabs(e.clean_group.centre - tail) <= above_pairs * tail);
    for (train_view& t : trains) {
        if (!t.burst || (bucket && early(t) && at_place(t))) continue;
        // No bucket's: a head that cross traffic after the bottleneck bunched ran faster than the
        // bottleneck, and the rate past it is the train's, where enough of it is left.
        if (t.tail_short) t.rate = t.whole_rate;
        if (t.after_head_rate > 0) {
            t.rate = t.after_head_rate;
            t.even = t.after_head_even;
        }
        t.burst = t.tail_short = false;
        t.sender_limited = t.whole_paced;
    }
}

// The tails of the trains whose head ran fast, before keep_true_bursts drops the heads it does not
// take for a bucket's: a long tail counts where its median gap is its mean one (cross traffic at
// the bottleneck lengthens some gaps by a packet and leaves the others).
inline void note_held_tails(capacity_evidence& e) {
    for (const train_view& t : e.trains) {
        if (!t.burst || t.batched || t.sender_limited) continue;
        if (t.tail_short)
            e.held_short.add(t.rate, t.probe);
        else if (t.tail_even)
            e.held_tails.add(t.rate, t.probe);
    }
}

// The trains' evidence: past a burst, paced by the sender, or free (and among those the evenly
// spaced ones), and whether the evenly spaced ones agree.
inline void weigh_trains(capacity_evidence& e) {
    using namespace capacity_rules;
    keep_true_bursts(e);
    for (const train_view& t : e.trains) {
        if (t.lost_inside >= std::max(2.0, lost_inside * t.sent)) {
            ++e.leaky;
            // A limiter passes its bucket's few, then one reply now and then: nearly every reply
            // after the head follows a lost one. A full queue or random loss skips now and then.
            e.thinned += 2 * t.skips >= t.sent - t.lost_inside - t.lost_tail;
        }
        if (t.burst && t.tail_short) ++e.short_tails;
        if (t.batched) {
            e.batch_periods.push_back(t.batch_period);
            if (t.whole_packets >= batch_packets)
                e.batched.add(t.rate, t.probe);
            else
                ++e.batch_short;
        } else if (t.burst && !t.tail_short && !t.sender_limited) {
            e.past_burst.add(t.rate, t.probe);
            e.burst_sizes.add(t.burst_bytes, t.probe);
        } else if (t.sender_limited) {
            e.paced.add(t.rate, t.probe);
            e.paced_bursts += t.burst;
            e.paced_bytes = std::max(e.paced_bytes,
                                     t.bytes * static_cast<double>(t.sent - t.lost_inside - t.lost_tail));
        } else if (!t.burst) {
            e.free.add(t.rate, t.probe);
            if (t.even) e.even.add(t.rate, t.probe);
        }
    }
    e.train_rate = median(e.free.values);
    // No train runs faster than the bottleneck: the fastest one is the best lower bound.
    e.fastest_train = e.free.highest();
    e.even_group = agreeing(e.even);
    e.trains_even = e.even_group.size() >= 3 && 2 * e.even_group.size() > e.even.size();
}

// Under load, the gaps of the free trains in the busy pairs' band: two replies that left the busy
// queue back to back. A software shaper serves a queued pair's second reply sooner than it serves
// a flood (tbf 100 Mbit/s under 70% UDP: busy pairs 128 to 130 us apart, the trains' replies
// back to back 134.6 us, a capture's pace of 1500-byte datagrams 89.2 Mbit/s); amid a train's own
// replies the spacing is the flood's.
inline void weigh_busy_trains(const std::vector<capacity_probe>& probes, capacity_evidence& e) {
    using namespace capacity_rules;
    if (e.busy_top <= 0) return;
    const double bits = 8.0 * e.bytes;
    double inverse = 0;
    for (const int index : e.free.probes) {
        const arrivals a = arrivals_of(probes[static_cast<std::size_t>(index)]);
        int n = 0;
        double sum = 0;
        for (std::size_t i = 1; i < a.recv.size(); ++i) {
            const double gap = a.recv[i] - a.recv[i - 1];
            if (gap > 0 && bits / gap <= e.busy_top && bits / gap >= busy_floor * e.busy_top) {
                ++n;
                sum += gap;
            }
        }
        if (n == 0) continue;
        e.busy_trains.add(bits * n / sum, index);
        e.busy_train_gaps += n;
        inverse += sum / bits;
    }
    if (e.busy_train_gaps > 0) e.busy_train_rate = e.busy_train_gaps / inverse;
}

// The candidates, for the reasons that name them.
inline void name_candidates(capacity_evidence& e) {
    const auto add = [&e](const char* name, double rate) {
        if (rate > 0) e.candidates.push_back({name, rate});
    };
    if (e.pairs_agree)
        add("clean pairs", e.clean_group.centre);
    else if (!e.clean.empty())
        add("the clean pairs' median", median(e.clean.values));
    add("smallest interval", e.smallest_interval);
    add("trains", e.train_rate);
    if (!e.even.empty()) add("evenly spaced trains", median(e.even.values));
    add("trains past a burst", median(e.past_burst.values));
    add("trains in whole batches", median(e.batched.values));
}

inline capacity_evidence gather(const std::vector<capacity_probe>& probes) {
    capacity_evidence e;
    sort_probes(probes, e);
    weigh_pairs(e);
    weigh_busy_pairs(e);
    note_held_tails(e);
    weigh_trains(e);
    weigh_busy_trains(probes, e);
    name_candidates(e);
    return e;
}

} // namespace detail
} // namespace pairgap
