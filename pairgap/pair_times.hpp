#pragma once

// The times of one pair's requests and replies, and the sample they give: the send interval and
// the receive interval in seconds.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <vector>

namespace pairgap {

// The receive time of an entry whose reply has not come (yet).
constexpr double no_reply = std::numeric_limits<double>::quiet_NaN();

inline bool has_reply(double receive_time) {
    return !std::isnan(receive_time);
}

// One request's times, seconds since the measuring socket was made.
struct request_times {
    double sent = 0;
    double received = no_reply;
};

// Per sequence number of the pair's requests.
using time_table = std::map<std::uint16_t, request_times>;

enum class pair_result {
    incomplete, // fewer than two entries, or an entry without its reply: no sample
    negative,   // a send or receive interval below zero: no sample
    sample      // one sample per consecutive pair of entries
};

// One sample's intervals, seconds.
struct interval_sample {
    double send = 0;
    double receive = 0;
};

// What a pair's table gave: its samples only where the result is sample.
struct pair_evaluation {
    pair_result result = pair_result::incomplete;
    std::vector<interval_sample> samples;
};

// Turns a pair's table into samples (seconds), entries first + j - 1 and first + j for each j,
// the sequence numbers counted on across 65535 to 0. No sample is given unless every sample of
// the table is good.
inline pair_evaluation evaluate_pair(const time_table& times, std::uint16_t first) {
    pair_evaluation e;
    for (std::size_t j = 1; j < times.size(); ++j) {
        const auto later = times.find(static_cast<std::uint16_t>(first + j));
        const auto earlier = times.find(static_cast<std::uint16_t>(first + j - 1));
        if (later == times.end() || earlier == times.end()) return {pair_result::incomplete, {}};
        if (!has_reply(later->second.received) || !has_reply(earlier->second.received))
            return {pair_result::incomplete, {}};
        const double send = later->second.sent - earlier->second.sent;
        const double recv = later->second.received - earlier->second.received;
        if (send < 0 || recv < 0) return {pair_result::negative, {}};
        e.samples.push_back({send, recv});
    }
    if (!e.samples.empty()) e.result = pair_result::sample;
    return e;
}

} // namespace pairgap
