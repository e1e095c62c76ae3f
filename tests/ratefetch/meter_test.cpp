#include "ratefetch/meter.hpp"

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
        const double got = vexa::tcp::rate_mbps(row.bytes, row.seconds);
        EXPECT_TRUE(std::isfinite(got));
        EXPECT_DOUBLE_EQ(got, row.mbps);
    }
}

} // namespace
