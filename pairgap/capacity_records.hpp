#pragma once

// The records of a capacity run (-c): the probes as they went and came, and the verdict on them,
// which names the rule that decided and the candidates it weighed.

#include "pairgap/pair_loss.hpp"

#include <cmath>
#include <limits>
#include <string>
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
    // Replies this host's socket dropped while the probe was out, its buffer full: lost here, not
    // on the path.
    int dropped = 0;
    // As judged once it ended: why it gave no sample (a pair) or no spacing (a train), of cause
    // none otherwise; and a train's spacing past a token bucket's burst, where its head ran faster.
    pair_loss loss{};
    bool burst = false;
    double tail_interval = 0; // seconds
    double burst_bytes = 0;
};

// not_measured: a run without -c, which sends no probes to judge.
enum class capacity_status { measured, lower_bound, unknown, not_measured };

inline const char* status_name(capacity_status s) {
    return s == capacity_status::measured      ? "measured"
           : s == capacity_status::lower_bound ? "lower bound"
           : s == capacity_status::unknown     ? "unknown"
                                               : "not measured";
}

// The rule that decided a verdict, in the order they are tried.
enum class capacity_rule {
    nothing_back,      // no probe came back whole
    loss,              // replies lost as no clean path loses them
    burst,             // trains past a token bucket's burst agree
    burst_disagree,    // trains past a burst, not agreeing
    inside_burst,      // the trains ended inside a burst: longer ones may tell
    batches,           // the trains came in batches of one period: their whole batches agree
    batches_hide,      // the trains came in batches, and too few whole ones to agree on a rate
    trains_over_pairs, // evenly spaced trains ran faster than the clean pairs
    trains_uneven,     // trains ran faster than the clean pairs, but unevenly
    pairs_and_trains,  // the clean pairs and the evenly spaced trains disagree
    clean_pairs,       // the clean pairs agree
    sender_trains,     // the sender paced the pairs; trains the path slowed agree
    sender_pace,       // the sender paced what came: a lower bound
    under_load,        // the pairs nothing came between, as narrow as the narrowest
    even_trains,       // no pair to go by: evenly spaced trains
    unsteady,          // the trains' pace moved along each train: no rate to stand behind
    undecided,         // nothing agrees
};

inline const char* rule_name(capacity_rule r) {
    switch (r) {
    case capacity_rule::nothing_back:
        return "nothing back";
    case capacity_rule::loss:
        return "loss";
    case capacity_rule::burst:
        return "burst";
    case capacity_rule::burst_disagree:
        return "burst disagree";
    case capacity_rule::inside_burst:
        return "inside burst";
    case capacity_rule::batches:
        return "batches";
    case capacity_rule::batches_hide:
        return "batches hide";
    case capacity_rule::trains_over_pairs:
        return "trains over pairs";
    case capacity_rule::trains_uneven:
        return "trains uneven";
    case capacity_rule::pairs_and_trains:
        return "pairs and trains";
    case capacity_rule::clean_pairs:
        return "clean pairs";
    case capacity_rule::sender_trains:
        return "sender trains";
    case capacity_rule::sender_pace:
        return "sender pace";
    case capacity_rule::under_load:
        return "under load";
    case capacity_rule::even_trains:
        return "even trains";
    case capacity_rule::unsteady:
        return "unsteady";
    case capacity_rule::undecided:
        break;
    }
    return "undecided";
}

// What lost replies look like, where a loss decided.
enum class loss_shape {
    none,
    tail,         // trains lost their tails: a queue that overflows
    amid,         // trains lost replies amid the others: a queue kept full by other traffic
    random,       // losses scattered over pairs and trains alike
    rate_limited, // replies thinned to a steady rate, as a router limits its ICMP
    host,         // this host's socket dropped the replies: it could not keep up
    unclear,      // loss, of no shape we can tell
};

// A figure the rules weighed, for the reasons that name them and the JSON.
struct capacity_candidate {
    std::string name;
    double bits_per_second = 0;
};

struct capacity_verdict {
    capacity_status status = capacity_status::unknown;
    double bits_per_second = 0; // measured: the figure; lower bound: the bound; unknown: 0
    double low = 0, high = 0;   // the agreeing samples' range, or the candidates'; 0: none
    int samples = 0;            // the pairs or trains the figure rests on
    double burst_bytes = 0;     // a token bucket's burst seen by the trains; 0: none
    double batch_seconds = 0;   // the period the trains' replies came in batches of; 0: none
    std::string reason;         // for a bound or an unknown
    bool firm = false;          // more probes would not change it: a figure, a bound, or loss
    std::vector<int> basis;     // of a figure or a bound: the probes it rests on, by index
    bool from_trains = false;   // the basis is trains, not pairs
    capacity_rule rule = capacity_rule::undecided;
    std::vector<capacity_candidate> candidates;
    loss_shape loss = loss_shape::none;
};

// A capacity run: its probes as they went and came, and the verdict on them.
struct capacity_run {
    int bytes = 0; // of each probe on the wire
    std::vector<capacity_probe> probes;
    capacity_verdict verdict;
    double seconds = 0;
};

// Where the verdict shows a shaper (a bucket's burst, or trains that a timer did not spread as it
// spread the pairs): the line that says it in an operator's words follows the capacity line.
inline bool shows_shaper(const capacity_verdict& v) {
    return v.status == capacity_status::measured &&
           (v.burst_bytes > 0 || v.rule == capacity_rule::trains_over_pairs);
}

// The figures the rules work with; a test or a run's end may want them too.
namespace capacity_rules {
constexpr double agree = 0.03;        // clean samples agree within 3% of their median
constexpr int clean_needed = 5;       // and this many must
constexpr double clean_margin = 0.15; // of a pair's own dispersion, over the smallest delays
constexpr double clean_floor = 3e-6;  // seconds: the host's own noise in a round trip
constexpr double sender_ratio = 1.5;  // replies no wider apart than this times the requests'
constexpr double lost_share = 0.1;    // pairs that lost a reply: above this a queue overflows
constexpr int lost_needed = 3;
constexpr double burst_ratio = 2;      // a train's head this much faster than its end: a burst
constexpr int tail_needed = 8;         // gaps past the burst for a sustained rate
constexpr double gentle_step = 1.2;    // or this much faster, where a line a little faster set its pace
constexpr double gentle_floor = 25e-6; // seconds: such a head's gaps no shorter than the host's noise
constexpr double above_pairs = 0.05;   // trains may run this much faster than the pairs' figure
constexpr double above_trains = 0.1;   // the narrowest spacing may be this much faster than a train
constexpr double lost_inside = 0.05;   // replies lost within a train, not at its end: a full queue
constexpr double even_below = 0.1;     // evenly spaced trains this much slower than the pairs still win
constexpr double spread_pairs = 0.01;  // trains' back-to-back replies this much faster: the pairs were spread
constexpr double early_share = 0.25;   // a burst's first reply: this share of a head gap after the earliest
constexpr double early_floor = 50e-6;  // seconds: or this, the host's own noise in a first reply
                                       // (a run's first train: 38 us on a loaded host)
constexpr double same_place = 0.25;    // a bucket's change point: at the same packet within this share
constexpr double random_alike = 0.33; // random loss: pairs lose replies at this share of trains' rate or more
constexpr double batch_inside = 0.25; // packets of a batch at least this much closer than its rate
constexpr double batch_period = 0.25; // a train's batches this close to one period
constexpr double batch_alike = 0.1;   // the trains' periods this close to their median
constexpr int batch_packets = 64;     // packets in whole batches for a rate: one more or less is 1.6%
constexpr double late_ratio = 6;      // a gap in a train's first quarter this many times the rest's mean
constexpr double steady_drift = 0.1;  // a train's later quarters' rates apart by more: no steady pace
constexpr double rising = 0.02;       // its last quarter this much faster than its second: the pace rose
} // namespace capacity_rules

} // namespace pairgap
