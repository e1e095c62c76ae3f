// pairgap across a shaped link: two namespaces joined by a veth whose sending end has a 10 Mbit/s
// token bucket. Back-to-back requests leave one serialization time apart, and so do their replies.

#include "pairgap/samples.hpp"
#include "support/shaped_link.hpp"

#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <vector>

namespace {

TEST(shaped_link, back_to_back_pairs_show_the_bottleneck) {
    vexa_test::shaped_link link("10mbit", "1514");
    // tbf counts the Ethernet header: 1458-byte messages are 1492 bytes to the shaper, and a full
    // bucket lets the second go (2 x 1492 - 1514) x 8 / 10 Mbit/s after the first.
    const double dispersion_ms = (2 * 1492 - 1514) * 8 / 10e6 * 1000;
    const vexa_test::result r = vexa_test::run({VEXA_PAIRGAP, vexa_test::shaped_link::echoer_address(), "-i",
                                                "0", "-l", "1450", "-n", "6", "-t", "5", "-v"},
                                               60, link.sender().name());
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "probing 10.201.0.2\n");
    EXPECT_TRUE(std::regex_search(
            r.out,
            std::regex(R"((^|\n)1458 bytes from 10\.201\.0\.2: sample 3 send \d+\.\d ms recv 1\.\d \[ )")))
            << r.out;
    const std::vector<vexa_test::sample_line> samples = vexa_test::samples_of(r.out);
    ASSERT_EQ(samples.size(), 3u) << r.out;
    double sum = 0;
    for (const auto& s : samples) sum += s.recv_ms;
    const double mean = sum / samples.size();
    EXPECT_NEAR(mean, dispersion_ms, 0.15 * dispersion_ms) << r.out;
}

} // namespace
