// ctest label: root
// pairgap towards nets behind a router namespace that has no way on: the router answers each
// request with destination unreachable. The error ends its pair at once, and pairgap says which
// error came from where; over the raw socket and the datagram socket alike.

#include "pairgap/samples.hpp"
#include "support/routed_link.hpp"

#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

namespace {

struct error_case {
    const char* why;
    std::string host;
    std::string error; // the reason pairgap gives for each pair
    bool datagram;     // run as nobody on the datagram ICMP socket
};

void PrintTo(const error_case& c, std::ostream* os) {
    *os << c.why;
}

const error_case error_cases[] = {
        {"no route: net unreachable", "10.99.1.7", "destination unreachable (type 3, code 0) from 10.203.0.2",
         false},
        {"unreachable route: host unreachable", "10.99.2.7",
         "destination unreachable (type 3, code 1) from 10.203.0.2", false},
        {"prohibit route: administratively prohibited", "10.99.3.7",
         "destination unreachable (type 3, code 13) from 10.203.0.2", false},
        {"datagram socket, no route", "10.99.1.7", "destination unreachable (type 3, code 0) from 10.203.0.2",
         true},
        {"datagram socket, prohibit route", "10.99.3.7",
         "destination unreachable (type 3, code 13) from 10.203.0.2", true},
        // ICMPv6's own types and codes, from the router's IPv6 address.
        {"IPv6, no route", "fd00:99:1::7", "destination unreachable (type 1, code 0) from fd00:203::2",
         false},
        {"IPv6, unreachable route", "fd00:99:2::7",
         "destination unreachable (type 1, code 0) from fd00:203::2", false},
        {"IPv6, prohibit route: administratively prohibited", "fd00:99:3::7",
         "destination unreachable (type 1, code 1) from fd00:203::2", false},
        {"IPv6 datagram socket, no route", "fd00:99:1::7",
         "destination unreachable (type 1, code 0) from fd00:203::2", true},
        {"IPv6 datagram socket, prohibit route", "fd00:99:3::7",
         "destination unreachable (type 1, code 1) from fd00:203::2", true},
};

class icmp_error : public ::testing::TestWithParam<error_case> {};

// A send interval of 100 ms, so that the error to the first request ends the pair before the second
// leaves; a time-out of 20 s, which a pair waiting for replies would sit out three times. The
// router sends at most 5 such errors in a burst and then one a second: 3 pairs stay within it.
TEST_P(icmp_error, ends_the_pair_at_once_and_is_named) {
    const error_case& c = GetParam();
    vexa_test::routed_link link;
    std::string program = VEXA_PAIRGAP, user;
    if (c.datagram) {
        ASSERT_EQ(link.sender().sh("sysctl -qw net.ipv4.ping_group_range=\"0 2147483647\""), 0);
        program = vexa_test::pairgap_for_anyone();
        user = "65534"; // nobody, nogroup
    }
    vexa_test::child run({program, c.host, "-i", "100", "-n", "6", "-p", "0.3", "-t", "20", "-v"},
                         link.sender().name(), user);
    const vexa_test::result& r = run.wait(90);
    ASSERT_FALSE(r.timed_out);
    EXPECT_LT(run.elapsed(), 10) << "a pair waited for its time-out";
    EXPECT_EQ(r.status, 1);
    std::string err = "probing " + c.host + "\n";
    for (int pair = 1; pair <= 3; ++pair)
        err += "pair " + std::to_string(pair) + ": " + c.error + "\nmeasurement trial was aborted\n";
    err += "pairgap: no report: 0 of 3 pairs gave a sample (3 needed); 3 pairs: " + c.error + "\n";
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.out, "sleeping 0.3 sec... rest 4 packets\nsleeping 0.3 sec... rest 2 packets\n");
}

INSTANTIATE_TEST_SUITE_P(pairgap, icmp_error, ::testing::ValuesIn(error_cases));

} // namespace
