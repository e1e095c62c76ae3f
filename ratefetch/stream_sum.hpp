#pragma once

// -P N: the sum of several connections that download the same resource at once, as its lines and
// events say it. The entry adds up the streams' counts; these render the sums alone.

#include "ratefetch/connection_lines.hpp"
#include "ratefetch/events.hpp"
#include "ratefetch/measure_socket.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace ratefetch {

// Seconds since the first connection stood; bytes of every stream together.
struct stream_sum {
    double start = 0;
    double end = 0;
    std::uint64_t bytes = 0;
    int streams = 0;
};

// The throughput line of the sum, as one stream's reads.
inline std::string sum_line(const stream_sum& s, const std::string& peer, int port) {
    return throughput_line(s.end, rate_mbps(s.bytes, s.end - s.start), peer, port);
}

// The close line of the sum, from the first connection to the last byte of the last.
inline std::string sum_close_line(const stream_sum& s, const std::string& peer, int port) {
    return close_line(peer, port, s.end, s.bytes, rate_mbps(s.bytes, s.end - s.start));
}

// A sum event: "span" is "interval" after each interval's events, "download" once at the end.
inline nlohmann::ordered_json sum_event(const stream_sum& s, bool whole) {
    nlohmann::ordered_json e;
    e["event"] = "sum";
    e["span"] = whole ? "download" : "interval";
    e["streams"] = s.streams;
    e["start"] = s.start;
    e["end"] = s.end;
    e["bytes"] = s.bytes;
    e["bits_per_second"] = events::bits_per_second(s.bytes, s.end - s.start);
    return e;
}

} // namespace ratefetch
