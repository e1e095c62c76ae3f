#pragma once

// TCP's own view of a download, from the receiving side: readings of the kernel's state with our
// count beside them, and the spans between two readings that the lines, the events and the judge
// of what limits the rate are made of.

#include "vexa/platform.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ratefetch {

// One reading: when (seconds, precise clock, since the connection stood), our count of bytes
// then, and the kernel's view.
struct tcp_reading {
    double at = 0;
    std::uint64_t bytes = 0;
    vexa::platform::tcp_receive_view view;
};

// What happened between two readings, and the state at the later one. Seconds and bytes.
struct tcp_span {
    double start = 0;
    double end = 0;
    std::uint64_t bytes = 0;
    double rtt_seconds = 0; // the receiver's estimate at the end; 0 until one is measured
    std::uint64_t data_segments = 0;
    std::uint64_t out_of_order_segments = 0;
    long receive_window_bytes = -1; // below 0: the kernel does not tell
    long receive_buffer_bytes = 0;

    double seconds() const { return end - start; }
};

// The span from a to b. The kernel's counters only grow; a reading that went back (none has been
// seen) counts as no change.
inline tcp_span span_between(const tcp_reading& a, const tcp_reading& b) {
    const auto grown = [](std::uint64_t from, std::uint64_t to) { return to > from ? to - from : 0; };
    tcp_span s;
    s.start = a.at;
    s.end = b.at;
    s.bytes = grown(a.bytes, b.bytes);
    s.rtt_seconds = 1e-6 * static_cast<double>(b.view.round_trip_us);
    s.data_segments = grown(a.view.data_segments, b.view.data_segments);
    s.out_of_order_segments = grown(a.view.out_of_order, b.view.out_of_order);
    s.receive_window_bytes = b.view.window;
    s.receive_buffer_bytes = b.view.buffer;
    return s;
}

// Two neighbouring spans as one: the counts add, the state is the later one's.
inline tcp_span joined(const tcp_span& a, const tcp_span& b) {
    tcp_span s = b;
    s.start = a.start;
    s.bytes = a.bytes + b.bytes;
    s.data_segments = a.data_segments + b.data_segments;
    s.out_of_order_segments = a.out_of_order_segments + b.out_of_order_segments;
    if (s.rtt_seconds <= 0) s.rtt_seconds = a.rtt_seconds;
    return s;
}

// The spans of a whole download, a reading every `period` seconds at most. Memory stays flat: past
// `most` spans, neighbours are joined in pairs and the period doubles.
class tcp_record {
public:
    static constexpr double first_period = 0.1; // seconds
    static constexpr std::size_t most = 4096;

    // Whether a reading is due at `at`.
    bool due(double at) const { return !started_ || at - last_.at >= period_; }

    void add(const tcp_reading& r) {
        if (!started_) {
            first_ = last_ = r;
            started_ = true;
            return;
        }
        if (!(r.at > last_.at)) return;
        spans_.push_back(span_between(last_, r));
        last_ = r;
        if (spans_.size() > most) halve();
    }

    const std::vector<tcp_span>& spans() const { return spans_; }
    bool started() const { return started_; }
    const tcp_reading& first() const { return first_; }
    const tcp_reading& last() const { return last_; }

private:
    void halve() {
        std::vector<tcp_span> fewer;
        fewer.reserve(spans_.size() / 2 + 1);
        for (std::size_t i = 0; i + 1 < spans_.size(); i += 2)
            fewer.push_back(joined(spans_[i], spans_[i + 1]));
        if (spans_.size() % 2 == 1) fewer.push_back(spans_.back());
        spans_.swap(fewer);
        period_ *= 2;
    }

    bool started_ = false;
    double period_ = first_period;
    tcp_reading first_;
    tcp_reading last_;
    std::vector<tcp_span> spans_;
};

} // namespace ratefetch
