#pragma once

// How TCP's view and the verdict of what limited a download are said: the -v lines and the
// members of the JSON events, rendered from the spans and the verdict alone.

#include "ratefetch/limit.hpp"
#include "ratefetch/tcp_view.hpp"
#include "vexa/text/formatter.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace ratefetch {

// The word of the JSON close's limited_by.
inline const char* limit_name(limit_kind k) {
    switch (k) {
    case limit_kind::receive_window:
        return "receive window";
    case limit_kind::loss:
        return "loss";
    case limit_kind::path:
        return "path";
    case limit_kind::unknown:
        return "unknown";
    }
    return "unknown";
}

// The tcp object of an event. A round trip not yet measured and a window the kernel does not
// give are null.
inline nlohmann::ordered_json tcp_object(const tcp_span& s) {
    nlohmann::ordered_json t;
    t["rtt_seconds"] =
            s.rtt_seconds > 0 ? nlohmann::ordered_json(s.rtt_seconds) : nlohmann::ordered_json(nullptr);
    t["out_of_order_segments"] = s.out_of_order_segments;
    t["receive_window_bytes"] = s.receive_window_bytes < 0 ? nlohmann::ordered_json(nullptr)
                                                           : nlohmann::ordered_json(s.receive_window_bytes);
    t["receive_buffer_bytes"] = s.receive_buffer_bytes;
    return t;
}

// The members an interval event gains.
inline nlohmann::ordered_json tcp_event(const tcp_span& s) {
    nlohmann::ordered_json e;
    e["tcp"] = tcp_object(s);
    return e;
}

// The whole download as one span: the counts from the first reading to the last, the window and
// buffer at the end, and the round trip as the median of the estimates, which one late reading
// does not move.
inline tcp_span whole_download(const tcp_record& r) {
    tcp_span whole = span_between(r.first(), r.last());
    std::vector<double> rtts;
    for (const tcp_span& s : r.spans())
        if (s.rtt_seconds > 0) rtts.push_back(s.rtt_seconds);
    whole.rtt_seconds = median_of(rtts);
    return whole;
}

// The members the close event gains: whole is the download as one span (whole_download).
inline nlohmann::ordered_json close_tcp_event(const tcp_span& whole, const limit_verdict& v) {
    nlohmann::ordered_json e;
    e["tcp"] = tcp_object(whole);
    e["limited_by"] = limit_name(v.kind);
    return e;
}

// Megabytes of 10^6 bytes, as the close line counts them.
inline std::string megabytes(long bytes) {
    return (vexa::basic_formatter<char>("%.2lf MB") % (static_cast<double>(bytes) / 1e6)).str();
}

inline std::string milliseconds(double seconds) {
    return (vexa::basic_formatter<char>("%.1lf ms") % (seconds * 1e3)).str();
}

// -v, after each throughput line: "tcp: round trip 50.3 ms, 12 segments out of order, window
// 1.25 MB, buffer 2.50 MB".
inline std::string tcp_line(const tcp_span& s) {
    std::string text = "tcp: round trip ";
    text += s.rtt_seconds > 0 ? milliseconds(s.rtt_seconds) : std::string("unknown");
    text += ", " + std::to_string(s.out_of_order_segments) + " segments out of order, window ";
    text += s.receive_window_bytes < 0 ? std::string("unknown") : megabytes(s.receive_window_bytes);
    text += ", buffer " + megabytes(s.receive_buffer_bytes);
    return text;
}

inline std::string percent(double share, const char* format) {
    return (vexa::basic_formatter<char>(format) % (share * 100)).str() + "%";
}

// -v, after the close line.
inline std::string limit_line(const limit_verdict& v) {
    switch (v.kind) {
    case limit_kind::receive_window:
        return "limited by: the receive window (" + megabytes(v.window_bytes) + ", full for " +
               percent(v.window_full_share, "%.0lf") + " of the download)";
    case limit_kind::loss:
        return "limited by: loss or reordering (" + percent(v.out_of_order_share, "%.0lf") +
               " of segments out of order)";
    case limit_kind::path: {
        const std::string rate =
                (vexa::basic_formatter<char>("limited by: the path (steady at %.1lf Mbit/s") %
                 (v.steady_bits_per_second / 1e6))
                        .str();
        // A round trip the receiver never measured (no timestamps, no full window yet) goes unsaid.
        if (v.rtt_first_seconds <= 0 || v.rtt_steady_seconds <= 0) return rate + ")";
        return rate + (vexa::basic_formatter<char>(", round trip %.0lf -> %.0lf ms)") %
                       (v.rtt_first_seconds * 1e3) % (v.rtt_steady_seconds * 1e3))
                              .str();
    }
    case limit_kind::unknown:
        break;
    }
    return "limited by: unknown";
}

} // namespace ratefetch
