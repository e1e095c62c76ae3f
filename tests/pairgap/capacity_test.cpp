// ctest label: unit
#include "pairgap/capacity.hpp"

#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

namespace {

struct capacity_case {
    const char* why;
    int ip_length;
    std::vector<double> recv_ms;
    std::string line;
};

void PrintTo(const capacity_case& c, std::ostream* os) {
    *os << c.why;
}

const capacity_case capacity_cases[] = {
        // 8 x 1478 bytes in 1.1824 ms is 10 Mbit/s.
        {"the smallest interval gives the rate",
         1478,
         {2.3648, 1.1824, 3.5472},
         "capacity 10.000 Mbit/s from 3 pairs"},
        {"order does not matter", 1478, {1.1824, 3.5472, 2.3648}, "capacity 10.000 Mbit/s from 3 pairs"},
        {"100 Mbit/s", 1478, {0.11824, 0.2, 0.13}, "capacity 100.000 Mbit/s from 3 pairs"},
        {"8-byte messages: 28-byte datagrams", 28, {0.0224}, "capacity 10.000 Mbit/s from 1 pairs"},
        {"three decimals, rounded", 1478, {1.2}, "capacity 9.853 Mbit/s from 1 pairs"},
        {"a zero interval gives no rate and is not counted",
         1478,
         {0, 1.1824, 2.0},
         "capacity 10.000 Mbit/s from 2 pairs"},
        {"only zero intervals: no line", 1478, {0, 0, 0}, ""},
        {"no samples: no line", 1478, {}, ""},
};

class capacity : public ::testing::TestWithParam<capacity_case> {};

TEST_P(capacity, line) {
    const capacity_case& c = GetParam();
    EXPECT_EQ(pairgap::capacity_line(pairgap::estimate_capacity(c.ip_length, c.recv_ms)), c.line);
}

INSTANTIATE_TEST_SUITE_P(pairgap, capacity, ::testing::ValuesIn(capacity_cases));

} // namespace
