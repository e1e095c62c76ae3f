#pragma once

// The bottleneck's capacity from the dispersion of back-to-back probes: pairs filtered by their
// delays, trains long enough to run past a token bucket's burst, and the rules that say when the
// evidence carries a figure, only a lower bound, or nothing.
//
// Why each rule (measured over shaped namespaces, against a capture of the replies):
// - The smallest receive interval of a run names a faster link after the bottleneck as soon as one
//   pair is compressed there, and a bucket's line rate behind a burst: +900% to +10000%.
// - A pair whose two replies both came within a small margin of the run's smallest round trips
//   queued nowhere: neither expanded nor compressed. Such "clean" pairs must agree with each
//   other before they are believed.
// - A train of back-to-back probes through a token bucket runs at the line's speed until the
//   bucket is empty, then at the shaped rate: the tail gives the sustained rate, the change point
//   the burst. A bucket of two frames passes both packets of every pair at once.
// - A software shaper's timer fires late, and a lone pair's second packet with it, while a
//   train's mean spacing holds the pace: evenly spaced trains faster than the pairs are right.
// - A whole train's rate mixes in any cross traffic: then it is no more than the capacity.
// - Replies spaced no wider than the requests left say only that the path is at least that fast.
// - A queue that overflows on the way back leaves no clean pair at all (a cross packet lands
//   between every two replies): lost replies then say the figure cannot be had.

#include "pairgap/capacity_evidence.hpp"
#include "pairgap/capacity_records.hpp"
#include "vexa/text/formatter.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pairgap {

namespace detail {

using maybe_verdict = std::optional<capacity_verdict>;

inline capacity_verdict decided(capacity_rule rule, const capacity_evidence& e) {
    capacity_verdict v;
    v.rule = rule;
    v.candidates = e.candidates;
    return v;
}

// A figure from an agreeing group of pairs or trains.
inline capacity_verdict figure(capacity_rule rule, const capacity_evidence& e, const agreement& g,
                               bool of_trains) {
    capacity_verdict v = decided(rule, e);
    v.status = capacity_status::measured;
    v.bits_per_second = g.centre;
    v.low = g.members.lowest();
    v.high = g.members.highest();
    v.samples = static_cast<int>(g.size());
    v.basis = g.members.probes;
    v.from_trains = of_trains;
    v.firm = true;
    return v;
}

// No figure: why, and the candidates in parentheses.
inline capacity_verdict unknown(capacity_rule rule, const capacity_evidence& e, const std::string& why,
                                double low = 0, double high = 0) {
    capacity_verdict v = decided(rule, e);
    std::string named;
    for (const capacity_candidate& c : e.candidates)
        named += (named.empty() ? "" : ", ") + c.name + " " + mbit_text(c.bits_per_second);
    v.reason = why + (named.empty() ? "" : " (" + named + " Mbit/s)");
    v.low = low;
    v.high = high;
    return v;
}

// What lost replies look like: a limiter thins a train's replies to a steady rate; a queue that
// other traffic keeps full loses replies amid a train's and leaves no pair unqueued; losses
// beside pairs that crossed unqueued and agree are scattered at random.
inline loss_shape shape_of_loss(const capacity_evidence& e) {
    // Replies our own socket had no room for: most of those lost were lost here.
    if (e.dropped > 0 && 2 * e.dropped >= e.lost_replies) return loss_shape::host;
    const bool leaky = e.leaky >= 2 && 2 * static_cast<std::size_t>(e.leaky) >= e.trains.size();
    if (leaky && 2 * e.thinned > e.leaky) return loss_shape::rate_limited;
    // Random loss takes a pair's replies as often as a train's; a queue that cross traffic keeps
    // full overflows as a train's 96 kB arrive and lets the pairs through (UDP at 150% on the
    // replies' queue: 54 of 192 train replies lost, none of 48 pairs', beside pairs agreeing).
    const double pair_loss = e.pairs_sent > 0 ? e.pair_replies_lost / (2.0 * e.pairs_sent) : 0;
    const double train_loss =
            e.train_requests > 0 ? static_cast<double>(e.train_replies_lost) / e.train_requests : 0;
    if (e.pairs_agree && pair_loss >= capacity_rules::random_alike * train_loss) return loss_shape::random;
    if (leaky) return loss_shape::amid;
    return loss_shape::unclear;
}

inline const char* loss_text(loss_shape s) {
    return s == loss_shape::rate_limited ? "replies thinned to a steady rate: replies are rate-limited"
           : s == loss_shape::random     ? "losses scattered at random"
           : s == loss_shape::amid       ? "a queue on the path overflows"
                                         : "cannot tell why";
}

// Loss no clean path shows: pairs that lost a reply, or trains that lost replies amid the others
// (not only at the end, where a train overflows a short queue by itself).
inline maybe_verdict rule_loss(const capacity_evidence& e) {
    using namespace capacity_rules;
    const loss_shape shape = shape_of_loss(e);
    std::string why;
    // Replies our own socket dropped leave holes no path made: the probes' shapes say nothing.
    if (shape == loss_shape::host && e.dropping >= lost_needed)
        why = std::to_string(e.dropping) + " probes lost replies";
    else if (e.pairs_sent >= clean_needed && e.pairs_lost >= lost_needed &&
             e.pairs_lost > lost_share * e.pairs_sent)
        why = std::to_string(e.pairs_lost) + " of " + std::to_string(e.pairs_sent) + " pairs lost a reply";
    else if (e.leaky >= 2 && 2 * static_cast<std::size_t>(e.leaky) >= e.trains.size())
        why = std::to_string(e.leaky) + " of " + std::to_string(e.trains.size()) +
              " trains lost replies amid the others";
    else
        return std::nullopt;
    const std::string cause = shape == loss_shape::host ? "this host dropped " + std::to_string(e.dropped) +
                                                                  " replies: it could not keep up"
                                                        : loss_text(shape);
    capacity_verdict v = unknown(capacity_rule::loss, e, why + ": " + cause);
    v.loss = shape;
    v.firm = true;
    return v;
}

// Behind a bucket's burst, only the trains' tails say the sustained rate; the burst follows where
// the trains agree on it.
inline maybe_verdict rule_burst(const capacity_evidence& e) {
    const std::size_t bursts = e.past_burst.size() + static_cast<std::size_t>(e.short_tails);
    if (e.past_burst.empty() || 2 * bursts < e.reach_burst) return std::nullopt;
    if (e.past_burst.size() < 2)
        return unknown(capacity_rule::burst_disagree, e, "only one train ran past a burst");
    const agreement g = agreeing(e.past_burst);
    if (g.size() < 2 || 2 * g.size() <= e.past_burst.size())
        return unknown(capacity_rule::burst_disagree, e, "the trains past a burst disagree",
                       e.past_burst.lowest(), e.past_burst.highest());
    capacity_verdict v = figure(capacity_rule::burst, e, g, true);
    // A shaper's burst is the same every time.
    const double size = median(e.burst_sizes.values);
    std::size_t alike = 0;
    for (const double b : e.burst_sizes.values) alike += std::fabs(b - size) <= 0.25 * size;
    if (2 * alike > e.burst_sizes.size()) v.burst_bytes = size;
    return v;
}

// A link that delivers in batches holds what came over a period and passes it at once: a pair
// in one batch comes together, across two a period apart, and only a train's whole batches say
// the rate. Most trains came so, at one period, the batch link's signature.
inline maybe_verdict rule_batches(const capacity_evidence& e) {
    using namespace capacity_rules;
    const std::size_t batched = e.batch_periods.size();
    if (batched < 2 || 2 * batched <= e.trains.size()) return std::nullopt;
    const double period = median(e.batch_periods);
    std::size_t alike = 0;
    for (const double d : e.batch_periods) alike += std::fabs(d - period) <= batch_alike * period;
    vexa::basic_formatter<char> came("the trains came in batches every %.3lf ms");
    came % (period * 1e3);
    if (2 * alike <= batched)
        return unknown(capacity_rule::batches_hide, e, "the trains came in batches, not at one period");
    const agreement g = agreeing(e.batched);
    capacity_verdict v = g.size() >= 3 && 2 * g.size() > e.batched.size()
                                 ? figure(capacity_rule::batches, e, g, true)
                                 : unknown(capacity_rule::batches_hide, e,
                                           came.str() + ": too few whole batches agree on a rate",
                                           e.batched.lowest(), e.batched.highest());
    v.batch_seconds = period;
    return v;
}

inline maybe_verdict rule_inside_burst(const capacity_evidence& e) {
    if (e.short_tails == 0 || 2 * static_cast<std::size_t>(e.short_tails) < e.trains.size())
        return std::nullopt;
    return unknown(capacity_rule::inside_burst, e, "the trains ended inside a burst");
}

// A software shaper's timer, or a link that delivers in batches, spreads a lone pair: where
// evenly spaced trains agree and run faster than the clean pairs, the trains are the witness.
// A little slower than the pairs, evenly spaced trains are right as well: nothing came between
// their packets, and a cross packet in every gap would have slowed them far more; the host's
// timer, which a train's mean evens out, moved the pairs (tbf 500 Mbit/s: pairs 4.6% to 6.4% fast).
// On a quiet path the trains need run only a little faster: the timer spread lone pairs of 9000
// bytes at 100 Mbit/s by 2.6% to 3.2%, past the 3% the pairs agree within (trains 97.8, the capture
// 98.1); under load the few clean pairs are no path's usual case, and rule 5 weighs them.
inline maybe_verdict rule_trains_over_pairs(const capacity_evidence& e) {
    using namespace capacity_rules;
    if (!e.trains_even || e.pairs_paced || e.clean.empty()) return std::nullopt;
    const double pairs = e.pairs_agree ? e.clean_group.centre : median(e.clean.values);
    const double trains = e.even_group.centre;
    const double faster = e.loaded ? agree : spread_pairs;
    if (trains <= (1 + faster) * pairs &&
        (trains >= (1 - agree) * pairs || trains < (1 - even_below) * pairs))
        return std::nullopt;
    return figure(capacity_rule::trains_over_pairs, e, e.even_group, true);
}

// Evenly spaced trains that agree are long runs at one spacing, which a pair figure must match.
// Pairs that a faster link after the bottleneck compressed, or its queue jittered, do not.
inline bool contradicted(const capacity_evidence& e, double rate) {
    return e.trains_even &&
           std::fabs(rate - e.even_group.centre) > capacity_rules::above_pairs * e.even_group.centre;
}

inline capacity_verdict trains_disagree(const capacity_evidence& e, double rate) {
    return unknown(capacity_rule::pairs_and_trains, e, "the pairs and the evenly spaced trains disagree",
                   std::min(e.even_group.centre, rate), std::max(e.even_group.centre, rate));
}

// The trains vouch for the busy pairs' pace: none ran faster, none was slowed more than cross
// traffic can slow one (a faster link after the bottleneck compresses pairs to its own rate, 9 to
// 10 times a 10 Mbit/s bottleneck's trains), and no evenly spaced train, which nothing came
// between, ran much slower.
inline bool trains_vouch(const capacity_evidence& e) {
    using namespace capacity_rules;
    const double rate = e.busy_rate;
    if (static_cast<int>(e.busy.size()) < clean_needed || e.free.empty()) return false;
    if (e.fastest_train > (1 + above_pairs) * rate || rate > load_spread * e.fastest_train) return false;
    return e.even.empty() || rate <= (1 + above_trains) * median(e.even.values);
}

// Replies that left the busy queue back to back amid a train's own, where the trains vouch for the
// band and enough of them came: their rate, else 0.
inline double busy_trains_rate(const capacity_evidence& e) {
    const int needed = 4 * capacity_rules::clean_needed;
    return e.busy_train_gaps >= needed && trains_vouch(e) ? e.busy_train_rate : 0;
}

inline capacity_verdict busy_trains_figure(const capacity_evidence& e) {
    agreement t;
    t.members = e.busy_trains;
    t.centre = e.busy_train_rate;
    return figure(capacity_rule::under_load, e, t, true);
}

// Under load, the pairs that came back to back from the busy queue, where the trains vouch for
// them. Where evenly spaced trains agree with them, the trains give the figure: their mean holds
// the pace more closely (tbf 100 Mbit/s, 64 kB bucket, a TCP flow: trains 99.1, busy pairs 102 to
// 103, which the bucket's tokens now and then let through at the line's rate); else the trains'
// own replies that left the queue back to back, where they ran no faster: a software shaper
// served a queued pair's second reply sooner than the flood's (70% UDP on tbf 100 Mbit/s: busy
// pairs 92.0 to 93.2, +2.1% to +3.3%; the trains' 89.0 to 89.5; a capture of the replies back to
// back 89.2; 50% UDP both ways at 200 Mbit/s: busy pairs 174.4 to 174.7, +7%, 68.8 us apart in
// the capture; the trains' 161.9 to 163.7, their replies there 73.6 to 74.1 us apart).
inline maybe_verdict rule_busy_pairs(const capacity_evidence& e) {
    const double rate = e.busy_rate;
    if (!e.loaded || !trains_vouch(e)) return std::nullopt;
    if (contradicted(e, rate)) return trains_disagree(e, rate);
    if (e.trains_even) return figure(capacity_rule::under_load, e, e.even_group, true);
    if (const double trains = busy_trains_rate(e);
        trains > 0 && trains <= (1 + capacity_rules::above_pairs) * rate)
        return busy_trains_figure(e);
    agreement g;
    g.members = e.busy;
    g.centre = rate;
    return figure(capacity_rule::under_load, e, g, false);
}

// Clean pairs that agree, and that the sender did not pace.
inline maybe_verdict rule_clean_pairs(const capacity_evidence& e) {
    if (!e.pairs_agree || e.pairs_paced || !e.clean_witness) return std::nullopt;
    const double centre = e.clean_group.centre;
    // Cross traffic spaces a train's replies unevenly but never sends two of them closer than the
    // bottleneck does: where those that left the queue back to back ran faster, a shaper's timer
    // spread the lone pairs (50% UDP on tbf 200 Mbit/s: clean pairs 156.8 to 158.0, -3.4% to
    // -4.8%; the trains' 161.5 to 163.0, 2.6% to 3.7% faster, the capture 163.6 to 165.1).
    if (!e.trains_even && busy_trains_rate(e) > (1 + capacity_rules::spread_pairs) * centre)
        return busy_trains_figure(e);
    // Cross traffic only slows a train: one faster than the pairs says they were spread.
    if (e.train_rate > (1 + capacity_rules::above_pairs) * centre)
        return unknown(capacity_rule::trains_uneven, e, "trains ran faster than the clean pairs",
                       e.clean_group.members.lowest(), e.train_rate);
    if (contradicted(e, centre)) return trains_disagree(e, centre);
    // Nothing came between an evenly spaced train's packets, so it ran at the bottleneck's rate:
    // clean pairs far faster than such trains were compressed after it (a standing queue on a
    // faster link there leaves no pair unqueued: the least delayed were the compressed ones).
    if (e.even.size() >= 2 && centre > (1 + capacity_rules::above_trains) * median(e.even.values))
        return trains_disagree(e, centre);
    return figure(capacity_rule::clean_pairs, e, e.clean_group, false);
}

// What came back at the sender's pace: a path faster than the sender, or a token bucket larger
// than the longest train, which no train of ours outlasted; nothing here tells the two apart, so
// no bound on the sustained rate either. Firm unless a train the path slowed says otherwise.
inline capacity_verdict passed_at_pace(const capacity_evidence& e, double rate, bool of_pairs) {
    capacity_verdict v = decided(capacity_rule::sender_pace, e);
    v.basis = of_pairs ? e.clean_group.members.probes : e.paced.probes;
    v.samples = static_cast<int>(v.basis.size());
    v.from_trains = !of_pairs;
    v.low = rate;
    const double bytes = std::max(e.paced_bytes, 2.0 * e.bytes);
    vexa::basic_formatter<char> why("a burst of more than %.0lf bytes passed at %s Mbit/s");
    why % bytes % mbit_text(rate).c_str();
    v.reason = why.str();
    v.firm = e.free.empty();
    return v;
}

// The sender paced the pairs: trains the path slowed can still say the rate; else what came
// paced by the sender is no faster than the path, a bound it stands behind.
inline maybe_verdict rule_sender(const capacity_evidence& e) {
    using namespace capacity_rules;
    if (!e.pairs_paced && (e.pairs_agree || !e.free.empty() || e.paced.empty())) return std::nullopt;
    // Pairs that a bucket let through whole run at the line's rate; evenly spaced trains that the
    // path slowed run at the rate it sustains.
    if (e.trains_even && e.even_group.centre < (1 - agree) * e.clean_group.centre)
        return figure(capacity_rule::sender_trains, e, e.even_group, true);
    if (e.free.size() >= 3) {
        const agreement g = agreeing(e.free);
        if (2 * g.size() > e.free.size() && g.size() >= 3 && g.centre >= (1 - agree) * e.clean_group.centre)
            return figure(capacity_rule::sender_trains, e, g, true);
    }
    // Behind a burst, only the trains' tails are: pairs pass within the burst, also within a
    // bucket of two frames that the trains show no head of, only a slower pace.
    const double paced_bound = median(e.paced.values);
    const bool pairs_bound = e.pairs_paced && e.paced_bursts == 0 &&
                             (e.paced.empty() || paced_bound >= (1 - agree) * e.clean_group.centre) &&
                             (e.free.empty() || e.fastest_train >= (1 - agree) * e.clean_group.centre);
    const double pair_bound = pairs_bound ? e.clean_group.centre : 0.0;
    const double bound = std::max(pair_bound, std::max(paced_bound, e.train_rate));
    return passed_at_pace(e, bound, bound == pair_bound);
}

// Under load: the pairs that nothing came between where they are as narrow as the narrowest
// spacing (a faster link after the bottleneck would have made the narrowest narrower still), or
// the narrowest spacings where no faster than the fastest train allows.
inline maybe_verdict rule_under_load(const capacity_evidence& e) {
    using namespace capacity_rules;
    const bool floor_holds = static_cast<int>(e.narrowest.size()) >= clean_needed;
    const double floor_rate = median(e.narrowest.values);
    // Cross traffic slows a train no more than load_spread: pairs further above every train the
    // sender did not pace passed within a bucket that the trains' lost tails hid (tbf 1gbit with a
    // 64 kB bucket: 6 pairs at 6753 Mbit/s, the trains 1180 to 1395).
    const bool within_trains = e.free.empty() || floor_rate <= load_spread * e.fastest_train;
    if (static_cast<int>(e.second.size()) >= clean_needed && floor_holds && within_trains &&
        std::fabs(e.second.centre - floor_rate) <= agree * floor_rate &&
        e.fastest_train <= (1 + above_pairs) * floor_rate)
        return contradicted(e, e.second.centre) ? trains_disagree(e, e.second.centre)
                                                : figure(capacity_rule::under_load, e, e.second, false);
    if (floor_holds && e.fastest_train > 0 && floor_rate <= (1 + above_trains) * e.fastest_train &&
        e.fastest_train <= (1 + above_pairs) * floor_rate) {
        agreement g;
        g.members = e.narrowest;
        g.centre = floor_rate;
        return contradicted(e, floor_rate) ? trains_disagree(e, floor_rate)
                                           : figure(capacity_rule::under_load, e, g, false);
    }
    return std::nullopt;
}

// No pair to go by: trains that nothing spread.
inline maybe_verdict rule_even_trains(const capacity_evidence& e) {
    if (!e.trains_even) return std::nullopt;
    return figure(capacity_rule::even_trains, e, e.even_group, true);
}

inline capacity_verdict rule_undecided(const capacity_evidence& e) {
    if (e.clean.empty()) return unknown(capacity_rule::undecided, e, "no pair crossed the path unqueued");
    return unknown(capacity_rule::undecided, e,
                   std::to_string(e.clean.size()) + " of " + std::to_string(e.pairs.size()) +
                           " pairs crossed unqueued, " + std::to_string(e.clean_group.size()) +
                           " of them agree within 3%",
                   e.clean.lowest(), e.clean.highest());
}

// No figure far above a tail that followed a fast head: where a train's head ran fast (a bucket
// larger than our pairs, or cross traffic that bunched it after the bottleneck) and its tail far
// slower, pairs at the head's pace passed whole or were compressed, and the path does not sustain
// them (tbf 20 Mbit/s, 1.5 MB bucket: pairs 1215, tails 19.8). Cross traffic slows a train no more
// than load_spread, so a figure within that of the tails stands. Agreeing long tails give the
// figure; else short tails say the trains ended inside the burst. Nor does a burst that passed at
// the sender's pace stand unoutrun where trains ran past it into such tails, nor pairs that
// crossed unqueued, all far faster than them, leave the run undecided.
inline capacity_verdict held_by_tails(const capacity_evidence& e, capacity_verdict v) {
    const double claimed = v.status == capacity_status::measured  ? v.bits_per_second
                           : v.rule == capacity_rule::sender_pace ? v.low
                           : v.rule == capacity_rule::undecided   ? v.low
                                                                  : 0;
    if (!(claimed > 0)) return v;
    const double most = claimed / load_spread;
    rates tails, short_ones;
    for (std::size_t i = 0; i < e.held_tails.size(); ++i)
        if (e.held_tails.values[i] < most) tails.add(e.held_tails.values[i], e.held_tails.probes[i]);
    for (std::size_t i = 0; i < e.held_short.size(); ++i)
        if (e.held_short.values[i] < most) short_ones.add(e.held_short.values[i], e.held_short.probes[i]);
    // A short tail or two may be a queue's noise at a train's end; a bucket's agree, train after train.
    if (tails.empty() && agreeing(short_ones).size() < 3) return v;
    if (tails.empty()) return unknown(capacity_rule::inside_burst, e, "the trains ended inside a burst");
    if (tails.size() == 1)
        return unknown(capacity_rule::burst_disagree, e, "only one train ran past a burst");
    const agreement g = agreeing(tails);
    if (g.size() < 2 || 2 * g.size() <= tails.size())
        return unknown(capacity_rule::burst_disagree, e, "the trains past a burst disagree", tails.lowest(),
                       tails.highest());
    // The bursts' sizes are left unsaid: a bucket refilled for as long as each pause lasted.
    return figure(capacity_rule::burst, e, g, true);
}

// Evenly spaced trains say the rate only where they held one pace along their length: a software
// shaper at 500 Mbit/s and more on a busy host speeds up within a train, train after train (tbf
// 750mbit: one train's quarters at 368, 414 and 452 Mbit/s, the trains' figure 10% under the
// capture's sustained pace), where at 200 Mbit/s and less a quiet train's quarters agree within
// 1%. Each quarter's pace is the median over the trains, so that jitter, which moves a quarter
// either way, cancels, and a drift that goes one way does not. Where the pace rose less, the
// trains' later halves say it, nearer where it settles: a flow that keeps the path busy (tbf
// 500mbit here: trains 305 to 324 Mbit/s whole, their later halves 316 to 330, a 3 s UDP flow
// 339) than their heads, which the path met idle.
inline capacity_verdict held_to_a_pace(const capacity_evidence& e, capacity_verdict v) {
    const bool of_even_trains = v.rule == capacity_rule::even_trains ||
                                v.rule == capacity_rule::trains_over_pairs ||
                                v.rule == capacity_rule::sender_trains;
    if (v.status != capacity_status::measured || !v.from_trains || !of_even_trains) return v;
    std::vector<double> quarters[3];
    rates later;
    for (const train_view& t : e.trains) {
        if (t.quarters.empty() || std::find(v.basis.begin(), v.basis.end(), t.probe) == v.basis.end())
            continue;
        for (std::size_t k = 0; k < 3; ++k) quarters[k].push_back(t.quarters[k]);
        later.add(t.later_rate, t.probe);
    }
    if (quarters[0].size() < 3) return v;
    const double paces[] = {median(quarters[0]), median(quarters[1]), median(quarters[2])};
    const double drift = *std::max_element(paces, paces + 3) / *std::min_element(paces, paces + 3) - 1;
    if (drift > capacity_rules::steady_drift) {
        vexa::basic_formatter<char> why("the trains held no steady pace: their quarters ran %.0lf%% apart");
        why % (drift * 100);
        return unknown(capacity_rule::unsteady, e, why.str(), v.low, v.high);
    }
    if (paces[2] <= (1 + capacity_rules::rising) * paces[0]) return v;
    agreement g;
    g.members = later;
    g.centre = median(later.values);
    return figure(v.rule, e, g, true);
}

} // namespace detail

// The verdict on a run's probes (pairs: 2 requests; trains: more): the first rule that decides.
inline capacity_verdict judge_capacity(const std::vector<capacity_probe>& probes) {
    const detail::capacity_evidence e = detail::gather(probes);
    if (e.pairs.empty() && e.trains.empty())
        return detail::unknown(capacity_rule::nothing_back, e, "no probe came back whole");
    using rule = detail::maybe_verdict (*)(const detail::capacity_evidence&);
    const rule rules[] = {detail::rule_loss,
                          detail::rule_batches,
                          detail::rule_burst,
                          detail::rule_inside_burst,
                          detail::rule_trains_over_pairs,
                          detail::rule_busy_pairs,
                          detail::rule_clean_pairs,
                          detail::rule_sender,
                          detail::rule_under_load,
                          detail::rule_even_trains};
    for (const rule r : rules)
        if (detail::maybe_verdict v = r(e))
            return detail::held_to_a_pace(e, detail::held_by_tails(e, *std::move(v)));
    return detail::held_by_tails(e, detail::rule_undecided(e));
}

// The shaper as an operator would set it up, in tc's words. tc counts a 14-byte Ethernet header
// with each datagram of bytes, its rate and burst alike.
inline std::string shaper_line(const capacity_verdict& v, int bytes) {
    const double frame = bytes > 0 ? static_cast<double>(bytes + 14) / bytes : 1;
    const long burst = v.burst_bytes > 0 ? std::lround(v.burst_bytes * frame) : bytes + 14L;
    vexa::basic_formatter<char> line(
            "shaper: %.1lf Mbit/s sustained, %s (tc ... tbf rate %.1lfmbit burst %ld)");
    std::string what = "one frame at a time";
    if (v.burst_bytes > 0) {
        vexa::basic_formatter<char> b("burst %ld bytes");
        b % std::lround(v.burst_bytes);
        what = b.str();
    }
    line % (v.bits_per_second / 1e6) % what.c_str() % (v.bits_per_second * frame / 1e6) % burst;
    return line.str();
}

// The verdict's lines on standard output: the figure, a bound or unknown; then the shaper, for
// probes of bytes, where the trains show one.
inline std::string capacity_lines(const capacity_verdict& v, int bytes = 1500) {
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
    if (shows_shaper(v)) lines += "\n" + shaper_line(v, bytes);
    if (v.status == capacity_status::measured && v.batch_seconds > 0) {
        vexa::basic_formatter<char> line("\nbatches: replies came in batches every %.3lf ms");
        line % (v.batch_seconds * 1e3);
        lines += line.str();
    }
    return lines;
}

} // namespace pairgap
