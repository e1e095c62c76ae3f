#pragma once

// One pair's trial: when each request left, which received datagram is the reply to which
// request, and whether the pair still counts.

#include "pairgap/echo_message.hpp"
#include "pairgap/pair_times.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace vexa {
namespace icmp {

// What became of one received datagram.
enum class datagram_result {
    ignored,  // not an echo reply of ours, or stamped before the pair began: left alone
    recorded, // the reply of an entry
    unmatched // a reply of ours for a sequence number without an entry: the trial is aborted
};

// The table and state of the current pair, with times given by the caller: no socket, no clock.
class pair_trial {
public:
    enum trial_state { aborted = 0, ready = 1, sending = 2, draining = 3 };

    // The time before the first request of a pair leaves: a reply stamped earlier answers a
    // request of an earlier pair (they share sequence numbers) and is ignored.
    void begin_pair(double t) { pair_begin_ = t; }

    // The first send time of a sequence number stays.
    void record_send(std::uint16_t sequence, double t) {
        times.emplace(sequence, std::make_pair(t, no_reply));
    }

    // A later reply for the same number overwrites the time and counts again.
    bool record_recv(std::uint16_t sequence, double t) {
        const auto found = times.find(sequence);
        if (found == times.end()) return false;
        found->second.second = t;
        ++reply_count;
        return true;
    }

    // Every entry of the table has its reply.
    bool complete() const {
        return std::all_of(times.begin(), times.end(),
                           [](const time_table::value_type& e) { return has_reply(e.second.second); });
    }

    // Matches one datagram received at t against the table: with its IPv4 header from a raw
    // socket, without it from a datagram socket; an echo reply counts only with identifier.
    datagram_result match(const unsigned char* data, std::size_t length, bool has_ip_header,
                          std::uint16_t identifier, double t) {
        std::uint16_t sequence = 0;
        if (!parse_reply(data, length, has_ip_header, identifier, sequence)) return datagram_result::ignored;
        if (t < pair_begin_) return datagram_result::ignored;
        if (!record_recv(sequence, t)) {
            state = aborted;
            return datagram_result::unmatched;
        }
        return datagram_result::recorded;
    }

    // Empties the table for the next pair.
    void reset() {
        times.clear();
        reply_count = 0;
        state = ready;
    }

    int state = ready;
    int reply_count = 0; // replies recorded since the table was emptied; duplicates count again
    time_table times;

private:
    double pair_begin_ = 0;
};

} // namespace icmp
} // namespace vexa
