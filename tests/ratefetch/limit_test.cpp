// ctest label: unit
// The judge of what held a download, and how its verdict and TCP's view are said, over spans as
// the emulated paths gave them: a small buffer, random loss, a shaped bottleneck.
#include "ratefetch/limit.hpp"

#include "ratefetch/tcp_lines.hpp"
#include "ratefetch/tcp_view.hpp"

#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using ratefetch::limit_kind;
using ratefetch::tcp_span;

// n spans of `seconds` each at `mbps`, with a round trip, a window and out-of-order segments per
// span; segments of 1448 bytes.
std::vector<tcp_span> steady(int n, double seconds, double mbps, double rtt, long window,
                             std::uint64_t late = 0) {
    std::vector<tcp_span> out;
    for (int i = 0; i < n; ++i) {
        tcp_span s;
        s.start = i * seconds;
        s.end = (i + 1) * seconds;
        s.bytes = static_cast<std::uint64_t>(mbps * 1e6 / 8 * seconds);
        s.data_segments = (s.bytes + 1447) / 1448;
        s.out_of_order_segments = late;
        s.rtt_seconds = rtt;
        s.receive_window_bytes = window;
        s.receive_buffer_bytes = 2 * window;
        out.push_back(s);
    }
    return out;
}

TEST(limit, each_verdict_from_the_spans_that_tell_it) {
    struct row {
        const char* why;
        std::vector<tcp_span> spans;
        limit_kind kind;
        std::string line;
    };
    // 25.8 Mbit/s x 50 ms = 161 KB in flight: the small tcp_rmem's whole window.
    const std::vector<tcp_span> held = steady(60, 0.1, 25.8, 0.050, 161000);
    // A bottleneck: 92.6 Mbit/s with a window twice what one round trip brings.
    std::vector<tcp_span> shaped = steady(50, 0.1, 92.6, 0.058, 1400000);
    shaped[0].rtt_seconds = 0.050;
    // 1% random loss: a hole open behind nearly every segment.
    std::vector<tcp_span> lossy = steady(20, 0.1, 75, 0.050, 1400000, 600);
    // A bottleneck's loss: the in-order count stalls for a round trip in one half-second, and the
    // next brings it.
    std::vector<tcp_span> stalled = steady(80, 0.1, 96.5, 0.150, 20000000, 0);
    for (std::size_t i = 60; i < 62; ++i) stalled[i].bytes /= 4;
    stalled[63].out_of_order_segments = 2800;
    stalled[66].bytes += stalled[60].bytes * 3;
    // A rate that goes up and down by half from one half-second to the next, and no loss: nothing
    // to go by.
    std::vector<tcp_span> wavering = steady(40, 0.1, 60, 0.050, 1400000);
    for (std::size_t i = 0; i < wavering.size(); ++i)
        if (i / 5 % 2 == 0) wavering[i].bytes /= 3;
    const row rows[] = {
            {"window full all along", held, limit_kind::receive_window,
             "limited by: the receive window (0.16 MB, full for 100% of the download)"},
            {"steady with window to spare", shaped, limit_kind::path,
             "limited by: the path (steady at 92.6 Mbit/s, round trip 50 -> 58 ms)"},
            {"holes behind most segments", lossy, limit_kind::loss,
             "limited by: loss or reordering (93% of segments out of order)"},
            {"steady but for a loss's stall", stalled, limit_kind::path,
             "limited by: the path (steady at 96.5 Mbit/s, round trip 150 -> 150 ms)"},
            {"unsteady, no loss, window to spare", wavering, limit_kind::unknown, "limited by: unknown"},
            {"nothing read", {}, limit_kind::unknown, "limited by: unknown"},
            // One span of data: no second half to call steady.
            {"too short to tell", steady(1, 0.1, 90, 0.05, 1400000), limit_kind::unknown,
             "limited by: unknown"},
            {"steady, no round trip measured", steady(50, 0.1, 40, 0, 1400000), limit_kind::path,
             "limited by: the path (steady at 40.0 Mbit/s)"},
            // A kernel that gives no window: the window is never called full.
            {"no window known, steady", steady(50, 0.1, 25.8, 0.05, -1), limit_kind::path,
             "limited by: the path (steady at 25.8 Mbit/s, round trip 50 -> 50 ms)"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.why);
        const ratefetch::limit_verdict v = ratefetch::judge_limit(r.spans);
        EXPECT_EQ(v.kind, r.kind);
        EXPECT_EQ(ratefetch::limit_line(v), r.line);
    }
}

// The window is full at 85% of one round trip's data, not below: the boundary of the rule.
TEST(limit, a_window_is_full_from_what_one_round_trip_brings) {
    tcp_span s = steady(1, 1.0, 8, 0.1, 100000)[0]; // 1 MB/s x 0.1 s = 100,000 bytes
    for (const auto& [window, full] : std::vector<std::pair<long, bool>>{
                 {100000, true}, {117600, true}, {117700, false}, {0, false}, {-1, false}}) {
        SCOPED_TRACE(window);
        s.receive_window_bytes = window;
        EXPECT_EQ(ratefetch::window_full(s), full);
    }
    s.receive_window_bytes = 100000;
    s.rtt_seconds = 0; // not yet measured
    EXPECT_FALSE(ratefetch::window_full(s));
}

TEST(limit, a_long_download_keeps_a_bounded_record_with_its_totals) {
    // Readings every 0.1 s for longer than `most` spans: the period doubles as spans are joined,
    // and the readings that come before it is due are left out, as the socket leaves them.
    ratefetch::tcp_record record;
    const std::size_t readings = 3 * ratefetch::tcp_record::most;
    for (std::size_t i = 0; i <= readings; ++i) {
        ratefetch::tcp_reading r;
        r.at = static_cast<double>(i) * 0.1;
        r.bytes = i * 1000;
        r.view.data_segments = i;
        r.view.out_of_order = i / 2;
        r.view.round_trip_us = 50000;
        r.view.window = 1000 + static_cast<long>(i);
        if (record.due(r.at) || i == readings) record.add(r);
    }
    EXPECT_LE(record.spans().size(), ratefetch::tcp_record::most);
    std::uint64_t bytes = 0, segments = 0;
    for (const tcp_span& s : record.spans()) {
        bytes += s.bytes;
        segments += s.data_segments;
    }
    EXPECT_EQ(bytes, readings * 1000);
    EXPECT_EQ(segments, readings);
    EXPECT_DOUBLE_EQ(record.spans().front().start, 0.0);
    EXPECT_DOUBLE_EQ(record.spans().back().end, static_cast<double>(readings) * 0.1);
    const tcp_span whole = ratefetch::whole_download(record);
    EXPECT_EQ(whole.out_of_order_segments, readings / 2);
    EXPECT_EQ(whole.receive_window_bytes, 1000 + static_cast<long>(readings));
    EXPECT_DOUBLE_EQ(whole.rtt_seconds, 0.05);
}

TEST(limit, tcp_view_is_said_in_one_line_and_one_object) {
    tcp_span s = steady(1, 0.5, 80, 0.0503, 1250000, 12)[0];
    EXPECT_EQ(ratefetch::tcp_line(s),
              "tcp: round trip 50.3 ms, 12 segments out of order, window 1.25 MB, buffer 2.50 MB");
    EXPECT_EQ(ratefetch::tcp_object(s).dump(),
              R"({"rtt_seconds":0.0503,"out_of_order_segments":12,"receive_window_bytes":1250000,)"
              R"("receive_buffer_bytes":2500000})");
    s.rtt_seconds = 0;
    s.receive_window_bytes = -1;
    EXPECT_EQ(ratefetch::tcp_line(s),
              "tcp: round trip unknown, 12 segments out of order, window unknown, buffer 2.50 MB");
    EXPECT_EQ(ratefetch::tcp_object(s).dump(),
              R"({"rtt_seconds":null,"out_of_order_segments":12,"receive_window_bytes":null,)"
              R"("receive_buffer_bytes":2500000})");
}

} // namespace
