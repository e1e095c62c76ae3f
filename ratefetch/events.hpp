#pragma once

// ratefetch's JSON Lines (--json): one object per line, numbers at full precision in seconds,
// bytes and bits per second. Through nlohmann::json, so that every text is escaped right.

#include "vexa/net/clock.hpp"
#include "vexa/text/json_lines.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace ratefetch {

// How a download ended, as the close event names it.
enum class download_end {
    closed,     // the server's orderly close
    reset,      // the server reset the connection
    error,      // another receive error (a time-out of the kernel's, an ICMP error)
    stopped,    // SIGINT or SIGTERM
    time_limit, // -m
    complete    // the declared or chunked body came whole: we closed at its last byte
};

// Whether the answer's body came whole.
enum class completeness {
    whole,
    cut,
    unknown, // the answer gives no way to tell (no length, no chunks: the close ends it)
};

inline const char* end_name(download_end e) {
    switch (e) {
    case download_end::closed:
        return "closed";
    case download_end::reset:
        return "reset";
    case download_end::error:
        return "error";
    case download_end::stopped:
        return "stopped";
    case download_end::time_limit:
        return "time limit";
    case download_end::complete:
        return "complete";
    }
    return "error";
}

// Where the time before the answer went, in seconds; below 0: no such step (no look-up for an
// address, no TLS for http://).
struct setup_times {
    double lookup = -1;
    double connect = 0;
    double tls = -1;
};

namespace events {

// A time, or null for a step that was not made.
inline nlohmann::ordered_json seconds_or_null(double seconds) {
    return seconds < 0 ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(seconds);
}

// Bits per second over a span; null where no time passed (the clock did not move).
inline nlohmann::ordered_json bits_per_second(std::uint64_t bytes, double seconds) {
    if (bytes == 0) return 0.0;
    if (!(seconds > 0)) return nullptr;
    return static_cast<double>(bytes) * 8.0 / seconds;
}

// The layout of the events; a member that changes meaning or goes away raises it.
constexpr int events_schema = 1;

// A run's events as they are written: one writer a run, whose first line carries the schema.
using event_lines = vexa::json_lines<nlohmann::ordered_json>;

inline event_lines run_event_lines() {
    return event_lines(events_schema, vexa::wall_seconds);
}

// tls_version and tls_cipher empty (null in the event) for http://; more: members added at the
// end (an object; null for none).
inline nlohmann::ordered_json establish(const std::string& address, int port, const setup_times& times,
                                        const std::string& tls_version, const std::string& tls_cipher,
                                        const nlohmann::ordered_json& more = nullptr) {
    nlohmann::ordered_json e;
    e["event"] = "establish";
    e["address"] = address;
    e["port"] = port;
    e["connect_seconds"] = times.connect;
    e["tls_seconds"] = seconds_or_null(times.tls);
    e["tls_version"] =
            tls_version.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(tls_version);
    e["tls_cipher"] =
            tls_cipher.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(tls_cipher);
    if (more.is_object()) e.update(more);
    return e;
}

// start and end in seconds since the connection stood.
// more: members added at the end (an object; null for none).
inline nlohmann::ordered_json interval(double start, double end, std::uint64_t bytes,
                                       const nlohmann::ordered_json& more = nullptr) {
    nlohmann::ordered_json e;
    e["event"] = "interval";
    e["start"] = start;
    e["end"] = end;
    e["bytes"] = bytes;
    e["bits_per_second"] = bits_per_second(bytes, end - start);
    if (more.is_object()) e.update(more);
    return e;
}

// What the close event tells of the answer beyond the count.
struct answer_facts {
    int http_status = -1; // the final one; below 0: no status line
    download_end end = download_end::closed;
    std::uint64_t body_bytes = 0;     // after the final head
    std::int64_t content_length = -1; // below 0: none declared
    completeness complete = completeness::unknown;
};

// first_byte below 0: nothing came. more: members added at the end (an object; null for none).
inline nlohmann::ordered_json close(const std::string& address, int port, double seconds, std::uint64_t bytes,
                                    double first_byte, const setup_times& times, const answer_facts& a,
                                    const nlohmann::ordered_json& more = nullptr) {
    const int http_status = a.http_status;
    nlohmann::ordered_json e;
    e["event"] = "close";
    e["address"] = address;
    e["port"] = port;
    e["seconds"] = seconds;
    e["bytes"] = bytes;
    e["bits_per_second"] = bits_per_second(bytes, seconds);
    e["lookup_seconds"] = seconds_or_null(times.lookup);
    e["connect_seconds"] = times.connect;
    e["tls_seconds"] = seconds_or_null(times.tls);
    e["first_byte_seconds"] = seconds_or_null(first_byte);
    e["http_status"] =
            http_status < 0 ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(http_status);
    e["end"] = end_name(a.end);
    e["body_bytes"] = a.body_bytes;
    e["content_length"] =
            a.content_length < 0 ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(a.content_length);
    e["complete"] = a.complete == completeness::unknown
                            ? nlohmann::ordered_json(nullptr)
                            : nlohmann::ordered_json(a.complete == completeness::whole);
    if (more.is_object()) e.update(more);
    return e;
}

} // namespace events
} // namespace ratefetch
