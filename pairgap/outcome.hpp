#pragma once

// What a run's schedule gives: the samples and what became of each pair, for the report; and one
// pair as it ended, for the JSON's pair event.

#include "pairgap/pair_loss.hpp"
#include "pairgap/pair_outcomes.hpp"
#include "pairgap/pair_times.hpp"
#include "pairgap/pair_trial.hpp"
#include "pairgap/stats.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace pairgap {

struct run_outcome {
    // The samples' running figures: a run of any length keeps no list of them.
    basic_stats<double> send; // seconds
    basic_stats<double> receive;
    // The first samples, as many as make no report: a run that ends without one still shows them.
    std::vector<interval_sample> first_samples;
    std::string address = "0.0.0.0"; // sender of the last reply taken
    bool dropped = false;            // a receive failed and the manager dropped the socket
    pair_outcomes pairs;             // each pair's sample or reason
    ignored_counts ignored;          // datagrams about our requests that were not their echo

    void add_sample(double send_interval, double receive_interval) {
        send.add(send_interval);
        receive.add(receive_interval);
        if (first_samples.size() + 1 < std::size_t{report_samples})
            first_samples.push_back({send_interval, receive_interval});
    }
    // A pair's samples, or its loss where it gave none.
    void add_pair(const pair_evaluation& e, const pair_loss& loss) {
        if (e.result != pair_result::sample) {
            pairs.add_failure(loss);
            return;
        }
        for (const interval_sample& x : e.samples) add_sample(x.send, x.receive);
        pairs.add_sample();
    }
    int samples() const { return static_cast<int>(receive.count()); }
};

// Times in seconds.
struct pair_record {
    int pair = 0;                         // 1, 2, ...
    std::vector<std::uint16_t> sequences; // of the requests that left
    std::vector<double> round_trips;      // per request; no_reply where none came
    double send_interval = no_reply;      // the sample's, or no_reply
    double receive_interval = no_reply;
    pair_loss loss; // of cause none for a sample
};

using pair_sink = std::function<void(const pair_record&)>;

// The datagrams ignored by cause, in the order -v names them, with the JSON's key for each.
inline std::vector<std::pair<const char*, long>> ignored_by_cause(const ignored_counts& c) {
    return {{"length", c.length}, {"data", c.data}, {"checksum", c.checksum}, {"error", c.error}};
}

} // namespace pairgap
