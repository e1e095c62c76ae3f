// ctest label: unit
#include "ratefetch/measure_socket.hpp"
#include "ratefetch/receive_mark.hpp"

#include <cmath>
#include <gtest/gtest.h>

namespace {

struct rate_case {
    const char* why;
    std::uint64_t bytes;
    double seconds;
    double mbps;
};

const rate_case rates[] = {
        {"2.5 Mbytes in 2 s", 2500000, 2.0, 10.0},
        {"nothing over a span", 0, 2.0, 0.0},
        {"nothing over no span is no 0/0", 0, 0.0, 0.0},
        {"data within one tick counts one tick", 1000, 0.0, 8.0},
        {"a rounding crumb of the tick is still no span", 1000, 1e-12, 8.0},
        {"one whole tick", 1000, 0.001, 8.0},
        {"bits, not bytes", 1000000, 1.0, 8.0},
        {"volumes beyond 32 bits", 10000000000ull, 4.0, 20000.0},
};

TEST(rate_mbps, table) {
    for (const auto& row : rates) {
        SCOPED_TRACE(row.why);
        const double got = ratefetch::rate_mbps(row.bytes, row.seconds);
        EXPECT_TRUE(std::isfinite(got));
        EXPECT_DOUBLE_EQ(got, row.mbps);
    }
}

// One reading of the connection's state and of our byte count at a time, and the mark that must
// follow (1 is no mark).
struct mark_step {
    const char* why;
    double now;
    std::uint64_t bytes;
    long buffer, per_round_trip, round_trip_us;
    long mark;
};

// 100 ms round trips: slow start, a buffer that grows in steps, then stays.
const mark_step long_path[] = {
        {"no round trip measured yet", 0.000, 0, 131072, 14480, 0, 1},
        {"one round trip after the buffer was set up: an eighth of its data", 0.100, 14480, 131072, 14480,
         100000, 14480 / 8},
        {"two round trips: a quarter of the last round trip's data", 0.200, 43440, 131072, 14480, 100000,
         28960 / 4},
        {"the buffer grows: an eighth", 0.300, 1000000, 2002444, 99912, 100000, 28960 / 8},
        {"one and a half round trips after the growth: still an eighth", 0.450, 1500000, 2002444, 453224,
         100000, (1500000 - 43440) * 100 / 250 / 8},
        {"a round trip's data fills the buffer's window: none", 0.550, 2600000, 2002444, 453224, 100000, 1},
        {"it grows again: an eighth", 0.800, 6000000, 33554432, 1272792, 100000,
         (6000000 - 2600000) * 100 / 250 / 8},
        {"settled: a quarter of a round trip's data", 1.100, 9750000, 33554432, 2998808, 100000,
         3750000 * 100 / 300 / 4},
        {"autotuning's measure, which only grows, passed half the buffer: ours holds", 1.400, 13500000,
         33554432, 20602144, 100000, 3750000 * 100 / 300 / 4},
};

// A small tcp_rmem: the buffer is soon at its largest, and the window is what limits the path.
const mark_step window_limited[] = {
        {"the largest buffer at once: none", 0.000, 0, 262144, 14480, 50000, 1},
        {"a round trip's data fills more than half the buffer: none", 0.100, 332000, 262144, 166520, 50000,
         1},
        {"less data: a quarter of a round trip's", 0.200, 452000, 262144, 60000, 50000, 60000 / 4},
        {"the spare window bounds it", 0.300, 692000, 262144, 60000, 50000, 131072 - 120000},
};

// Loopback: round trips of microseconds, counted per millisecond.
const mark_step loopback[] = {
        {"starting", 0.0000, 0, 131072, 65495, 26, 1},
        {"grown within the first millisecond: the cap", 0.0010, 8750000, 33554432, 65495, 26, 1000000},
        {"settled: the cap", 0.0011, 9625000, 33554432, 65495, 26, 1000000},
        {"a shrunk buffer, growing again: a sixteenth of it", 0.0012, 10500000, 4194304, 65495, 26,
         4194304 / 16},
};

template<std::size_t N>
void follow(const mark_step (&steps)[N]) {
    ratefetch::receive_mark mark;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.why);
        vexa::platform::tcp_receive_state s;
        s.buffer = step.buffer;
        s.per_round_trip = step.per_round_trip;
        s.round_trip_us = step.round_trip_us;
        // Byte counts over spans of decimal seconds: a byte either way is rounding.
        EXPECT_NEAR(mark.next(step.now, step.bytes, s), step.mark, 1);
    }
}

TEST(receive_mark, follows_the_buffer_the_round_trip_and_the_rate) {
    {
        SCOPED_TRACE("long path");
        follow(long_path);
    }
    {
        SCOPED_TRACE("window-limited path");
        follow(window_limited);
    }
    {
        SCOPED_TRACE("loopback");
        follow(loopback);
    }
}

} // namespace
