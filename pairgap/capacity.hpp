#pragma once

// The bottleneck's capacity from a run's samples. Cross traffic that enters the bottleneck's queue
// between the two replies of a pair spreads them, never brings them closer than one serialization
// time there; so the smallest receive interval is the pair that no other packet came between.
// Measured against tbf at 10 and 100 Mbit/s with UDP and TCP load from the far side, the smallest
// interval stayed within 1.6% of the rate in seven runs, where the mean, the median, the most
// frequent interval and the pair with the smallest sum of round-trip times missed by up to 45,
// 50, 50 and 84% (docs/capacity.md).

#include "vexa/text/formatter.hpp"

#include <string>
#include <vector>

namespace pairgap {

struct capacity_estimate {
    double mbit_per_s = 0;
    int samples = 0; // the samples the figure was drawn from; 0: no figure
};

// ip_length: bytes of each IP packet (the ICMP message and its IP header, 20 bytes over IPv4 and
// 40 over IPv6); recv_ms: the receive intervals. A zero interval (both replies stamped alike)
// gives no rate and is left out.
inline capacity_estimate estimate_capacity(int ip_length, const std::vector<double>& recv_ms) {
    capacity_estimate e;
    double smallest = 0;
    for (const double ms : recv_ms) {
        if (!(ms > 0)) continue;
        if (e.samples == 0 || ms < smallest) smallest = ms;
        ++e.samples;
    }
    if (e.samples > 0) e.mbit_per_s = 8.0 * ip_length / (smallest / 1000.0) / 1e6;
    return e;
}

// The line that -c adds after the report; empty without a figure.
inline std::string capacity_line(const capacity_estimate& e) {
    if (e.samples == 0) return std::string();
    vexa::basic_formatter<char> line("capacity %.3lf Mbit/s from %d pairs");
    line % e.mbit_per_s % e.samples;
    return line.str();
}

} // namespace pairgap
