#pragma once

// What held a download to its rate, judged from the receiving side alone: the spans of TCP's view
// (tcp_view.hpp) in, a verdict with the figures behind it out. Pure functions of the spans.

#include "ratefetch/tcp_view.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ratefetch {

enum class limit_kind { receive_window, loss, path, unknown };

struct limit_verdict {
    limit_kind kind = limit_kind::unknown;
    long window_bytes = 0;         // receive window: the median window while it was full
    double window_full_share = 0;  // of the download's time with data, 0 to 1
    double out_of_order_share = 0; // of the data segments, 0 to 1
    double steady_bits_per_second = 0;
    double rtt_first_seconds = 0;  // the receiver's first estimate
    double rtt_steady_seconds = 0; // its median over the steady part
};

// The thresholds, from downloads on emulated paths (docs/benchmarks.md):
// - a span's window is full when what one round trip brings at the span's rate is at least this
//   share of the window we advertise: a sender held by the window keeps all of it in flight;
//   autotuning gives a download that the window does not hold about twice what it uses;
constexpr double window_full_ratio = 0.85;
// - the window holds the download when it was full for at least this share of the time;
constexpr double window_held_share = 0.5;
// - loss or reordering holds it when at least this share of the data segments came out of order.
//   Behind each loss the rest of its round trip comes out of order, and a segment lost on the way
//   comes only once to us, resent: so the share says how often a hole was open, not how much was
//   lost. 1% of random loss on a 50 ms path at 100 Mbit/s put 96% out of order (and cost a quarter
//   of the rate), 0.1% put 43% (at the path's rate, with bbr);
constexpr double loss_share = 0.5;
// - the rate is steady when, over the second half of the download in spans of at least
//   steady_span seconds, at least steady_share of the spans lie within steady_spread of their
//   median. Not all of them: we count what is read in order, so a loss at the bottleneck stalls
//   the count for a round trip and then brings it all at once (cubic at 100 ms put one span in
//   nine 25% low and the next 15% high).
constexpr double steady_spread = 0.15;
constexpr double steady_share = 0.75;
constexpr double steady_span = 0.5; // seconds

inline double bits_per_second_of(const tcp_span& s) {
    return s.seconds() > 0 ? static_cast<double>(s.bytes) * 8.0 / s.seconds() : 0.0;
}

inline double median_of(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Whether one round trip at the span's rate filled the window.
inline bool window_full(const tcp_span& s) {
    if (s.rtt_seconds <= 0 || s.receive_window_bytes <= 0 || s.bytes == 0) return false;
    const double per_round_trip = static_cast<double>(s.bytes) / s.seconds() * s.rtt_seconds;
    return per_round_trip >= window_full_ratio * static_cast<double>(s.receive_window_bytes);
}

// The share of the time with data during which the window was full, and the median window then.
inline void judge_window(const std::vector<tcp_span>& spans, limit_verdict& v) {
    double with_data = 0, full = 0;
    std::vector<double> windows;
    for (const tcp_span& s : spans) {
        if (s.bytes == 0) continue;
        with_data += s.seconds();
        if (!window_full(s)) continue;
        full += s.seconds();
        windows.push_back(static_cast<double>(s.receive_window_bytes));
    }
    v.window_full_share = with_data > 0 ? full / with_data : 0;
    v.window_bytes = static_cast<long>(median_of(windows));
}

inline void judge_order(const std::vector<tcp_span>& spans, limit_verdict& v) {
    std::uint64_t segments = 0, late = 0;
    for (const tcp_span& s : spans) {
        segments += s.data_segments;
        late += s.out_of_order_segments;
    }
    v.out_of_order_share = segments > 0 ? static_cast<double>(late) / static_cast<double>(segments) : 0;
}

// The second half of the download in spans of at least steady_span seconds.
inline std::vector<tcp_span> later_half(const std::vector<tcp_span>& spans) {
    std::vector<tcp_span> out;
    if (spans.empty()) return out;
    const double middle = (spans.front().start + spans.back().end) / 2;
    bool open = false;
    for (const tcp_span& s : spans) {
        if (s.start < middle) continue;
        if (open && out.back().seconds() < steady_span)
            out.back() = joined(out.back(), s);
        else
            out.push_back(s);
        open = true;
    }
    // A short tail is the close's, not a span of its own.
    if (out.size() > 1 && out.back().seconds() < steady_span) {
        const tcp_span tail = out.back();
        out.pop_back();
        out.back() = joined(out.back(), tail);
    }
    return out;
}

// Whether the rate held steady over the second half, its median, and the round trip there.
inline bool judge_steady(const std::vector<tcp_span>& spans, limit_verdict& v) {
    for (const tcp_span& s : spans)
        if (s.rtt_seconds > 0) {
            v.rtt_first_seconds = s.rtt_seconds;
            break;
        }
    const std::vector<tcp_span> later = later_half(spans);
    if (later.size() < 2) return false;
    std::vector<double> rates, rtts;
    for (const tcp_span& s : later) {
        rates.push_back(bits_per_second_of(s));
        if (s.rtt_seconds > 0) rtts.push_back(s.rtt_seconds);
    }
    v.steady_bits_per_second = median_of(rates);
    v.rtt_steady_seconds = median_of(rtts);
    if (!(v.steady_bits_per_second > 0)) return false;
    std::size_t within = 0;
    for (double r : rates)
        if (r >= (1 - steady_spread) * v.steady_bits_per_second &&
            r <= (1 + steady_spread) * v.steady_bits_per_second)
            ++within;
    return static_cast<double>(within) >= steady_share * static_cast<double>(rates.size());
}

// The window first: a full window says the receiver set the pace whatever else happened. Then
// loss; a steady rate with neither is the path's (or the server's: the receiver cannot tell).
inline limit_verdict judge_limit(const std::vector<tcp_span>& spans) {
    limit_verdict v;
    judge_window(spans, v);
    judge_order(spans, v);
    const bool steady = judge_steady(spans, v);
    if (v.window_full_share >= window_held_share)
        v.kind = limit_kind::receive_window;
    else if (v.out_of_order_share >= loss_share)
        v.kind = limit_kind::loss;
    else if (steady)
        v.kind = limit_kind::path;
    return v;
}

} // namespace ratefetch
