// ctest label: root
// pairgap across a shaped link: two namespaces joined by a veth whose sending end has a 10 Mbit/s
// token bucket. Back-to-back requests leave one serialization time apart, and so do their replies.
// The send interval is the requests' spacing as they left the shaper (the kernel's transmit
// stamps), not the few microseconds between the two sends, with a raw socket and with the datagram
// socket of a user without raw rights alike.

#include "pairgap/samples.hpp"
#include "support/process.hpp"
#include "support/shaped_link.hpp"

#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct shaped_case {
    std::string address;
    std::string address_pattern;
    int ip_header;    // bytes the shaper counts besides the 1458-byte message and the 14 of Ethernet
    std::string user; // empty: root with its raw socket; else a user with the datagram socket
};

TEST(shaped_link, back_to_back_pairs_show_the_bottleneck) {
    vexa_test::shaped_link link("10mbit", "1514");
    // nobody's group may have a datagram ICMP socket in the sender's namespace.
    ASSERT_EQ(link.sender().sh("sysctl -qw net.ipv4.ping_group_range=\"0 2147483647\""), 0);
    const std::string nobody = "65534";
    const shaped_case cases[] = {
            {vexa_test::shaped_link::echoer_address(), R"(10\.201\.0\.2)", 20, ""},
            {vexa_test::shaped_link::echoer_address6(), R"(fd00:201::2)", 40, ""},
            {vexa_test::shaped_link::echoer_address(), R"(10\.201\.0\.2)", 20, nobody},
            {vexa_test::shaped_link::echoer_address6(), R"(fd00:201::2)", 40, nobody},
    };
    for (const shaped_case& c : cases) {
        SCOPED_TRACE(c.address + (c.user.empty() ? " raw" : " datagram"));
        if (!c.user.empty() && geteuid() != 0) continue;
        // tbf counts the Ethernet header: 1458-byte messages are 1492 bytes to the shaper over IPv4,
        // 1512 over IPv6, and a full bucket lets the second go (2 x L - 1514) x 8 / 10 Mbit/s after
        // the first.
        const double frame = 1458 + c.ip_header + 14;
        const double dispersion_ms = (2 * frame - 1514) * 8 / 10e6 * 1000;
        const std::string& program =
                c.user.empty() ? std::string(VEXA_PAIRGAP) : vexa_test::pairgap_for_anyone();
        const vexa_test::result r = vexa_test::run(
                {program, c.address, "-i", "0", "-l", "1450", "-n", "6", "-t", "5", "-p", "1", "-v"}, 60,
                link.sender().name(), c.user);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "probing " + c.address + "\n");
        EXPECT_TRUE(std::regex_search(r.out, std::regex(R"((^|\n)1458 bytes from )" + c.address_pattern +
                                                        R"(: sample 3 send \d+\.\d ms recv 1\.\d \[ )")))
                << r.out;
        const std::vector<vexa_test::sample_line> samples = vexa_test::samples_of(r.out);
        ASSERT_EQ(samples.size(), 3u) << r.out;
        double sum = 0, sent = 0;
        for (const auto& s : samples) {
            sum += s.recv_ms;
            sent += s.send_ms;
        }
        const double mean = sum / samples.size();
        EXPECT_NEAR(mean, dispersion_ms, 0.15 * dispersion_ms) << r.out;
        EXPECT_NEAR(sent / samples.size(), dispersion_ms, 0.15 * dispersion_ms) << r.out;
    }
}

} // namespace
