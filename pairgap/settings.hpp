#pragma once

// What a pairgap run is asked to do: the host and the options, with their defaults; and what a
// user other than root may ask.

#include <string>

namespace pairgap {

struct run_settings {
    std::string host;
    double interval = 0.1; // seconds between a pair's requests (-i gives ms); 0: back to back
    int length = 1458;     // the whole ICMP message, header and data (-l gives the data)
    int count = 10;        // packets; 2 per pair
    double timeout = 10;   // seconds, the longest wait after the last request of a pair
    double pause = 5;      // seconds between pairs
    bool capacity = false; // the capacity line after the report
    bool verbose = false;
    bool json = false;       // JSON Lines on standard output instead of the lines
    bool progress = true;    // the progress line, where standard error is a terminal (not with --json)
    bool user_paced = false; // a user other than root: -c keeps to one request per 2 ms
    std::string record;      // --record: the file -c writes its probes to once it ends; empty: none
};

// A user other than root sends at most one request per 2 ms on average, as ping lets a user
// flood: a pair's two requests leave at least the interval plus the pause before the next pair's,
// so those must come to 4 ms. A count of 2 or less is one pair, never a flood. s as read
// (seconds); the refusal's line, or empty where the settings are within the limit.
constexpr double user_ms_per_request = 2;

inline std::string rate_refusal(const run_settings& s, unsigned long real_user) {
    if (real_user == 0 || s.count <= 2) return std::string();
    // -c sends probes of its own at a pace it keeps for a user, whatever -i and -p say.
    if (s.capacity) return std::string();
    // Below a nanosecond's worth of rounding the sum is 4 ms.
    if ((s.interval + s.pause) * 1000.0 >= 2 * user_ms_per_request - 1e-6) return std::string();
    return "at most one request per 2 ms for a user other than root: -i (ms) plus -p (s) must come "
           "to at least 4 ms";
}

} // namespace pairgap
