// ctest label: root
// The capacity line (-c) over a 10 Mbit/s link shaped on both ends, quiet and with a UDP flood
// from the far side that shares the replies' queue: the flood spreads most pairs, and the figure
// must still be the shaper's rate.

#include "pairgap/samples.hpp"
#include "support/shaped_link.hpp"
#include "support/udp_load.hpp"

#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <regex>
#include <string>

namespace {

struct capacity_case {
    const char* why;
    double load; // share of the rate that the far side sends towards the prober
};

void PrintTo(const capacity_case& c, std::ostream* os) {
    *os << c.why;
}

const capacity_case capacity_cases[] = {
        {"no load", 0},
        {"UDP at 70% of the rate", 0.7},
};

class capacity : public ::testing::TestWithParam<capacity_case> {};

TEST_P(capacity, is_the_shapers_rate) {
    const capacity_case& c = GetParam();
    vexa_test::shaped_link link("10mbit", "1514", true);
    std::unique_ptr<vexa_test::udp_load> load;
    if (c.load > 0)
        load = std::make_unique<vexa_test::udp_load>(link.echoer(), link.sender(),
                                                     vexa_test::shaped_link::sender_address(), c.load * 10e6);
    const vexa_test::result r = vexa_test::run({VEXA_PAIRGAP, vexa_test::shaped_link::echoer_address(), "-i",
                                                "0", "-n", "40", "-p", "0.1", "-t", "2", "-c", "-v"},
                                               120, link.sender().name());
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "probing 10.201.0.2\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
            r.out, m,
            std::regex(R"(\n1458 bytes from 10\.201\.0\.2: sample (\d+) send \d+\.\d ms recv )"
                       R"(\d+\.\d \[ -?\d+\.\d : \d+\.\d \] ms\n)"
                       R"(capacity (\d+\.\d{3}) Mbit/s from (\d+) pairs\n$)")))
            << r.out;
    EXPECT_EQ(m[3], m[1]) << "the figure comes from every sample";
    EXPECT_GE(std::stoi(m[1]), 10) << r.out;
    EXPECT_NEAR(std::stod(m[2]), 10.0, 1.0) << r.out;
    if (!load) return;
    EXPECT_GT(load->sent(), 1000);
    // The flood did come between the two replies of many pairs: the mean is no estimate here.
    int spread = 0;
    for (const auto& s : vexa_test::samples_of(r.out)) spread += s.recv_ms > 2.0;
    EXPECT_GE(spread, 5) << r.out;
}

INSTANTIATE_TEST_SUITE_P(pairgap, capacity, ::testing::ValuesIn(capacity_cases));

} // namespace
