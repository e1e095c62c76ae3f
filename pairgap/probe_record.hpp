#pragma once

// The record of a capacity run's probes (--record): one line a probe, as the judge took it, so
// that the same probes judged again give the same verdict. A line holds the datagram's bytes, the
// requests that left (n), the time just before the first left, n send times, n receive times
// ("nan" where no reply came), all in seconds on the run's clock, and the replies this host's
// socket dropped while the probe was out.

#include "pairgap/capacity_records.hpp"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <string>
#include <system_error>
#include <vector>

namespace pairgap {
namespace detail {

// The shortest text that reads back as the same double: a figure judged again from the record
// must not move by a rounding (a nanosecond on a 120 us gap is 0.0008 Mbit/s at 100 Mbit/s).
inline void append_seconds(std::string& line, double t) {
    if (std::isnan(t)) {
        line += " nan";
        return;
    }
    char text[32];
    const std::to_chars_result r = std::to_chars(text, text + sizeof text, t);
    line += ' ';
    line.append(text, r.ec == std::errc() ? r.ptr : text);
}

} // namespace detail

inline std::string probe_record_line(const capacity_probe& p) {
    const std::size_t n = p.sent.size();
    std::string line = std::to_string(p.bytes) + " " + std::to_string(n);
    detail::append_seconds(line, p.start());
    for (const double t : p.sent) detail::append_seconds(line, t);
    for (std::size_t i = 0; i < n; ++i)
        detail::append_seconds(line, i < p.received.size() ? p.received[i] : std::nan(""));
    line += " " + std::to_string(p.dropped) + "\n";
    return line;
}

// The whole record, in the order the probes went.
inline std::string probe_record(const std::vector<capacity_probe>& probes) {
    std::string text;
    for (const capacity_probe& p : probes) text += probe_record_line(p);
    return text;
}

} // namespace pairgap
