// ctest label: root
// The family pairgap probes over follows the host: dotted text and a name with an IPv4 address go
// over IPv4 as they always did, IPv6 text and a name with IPv6 addresses only over ICMPv6; -4 and
// -6 force one. Names from a private /etc/hosts; the echoer across a veth with both families.

#include "pairgap/samples.hpp"
#include "support/case_name.hpp"
#include "support/private_hosts.hpp"
#include "support/process.hpp"
#include "support/shaped_link.hpp"

#include <gtest/gtest.h>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

namespace {

const char* const hosts = "10.201.0.2 both.test\n"
                          "fd00:201::2 both.test\n"
                          "fd00:201::2 six.test\n"
                          "10.201.0.2 four.test\n";

struct family_case {
    const char* why;
    std::vector<std::string> args;
    int status;
    std::string probed;  // the address of the "probing" line and the report, empty for none
    std::string err;     // standard error after the "probing" line
    long echos4, echos6; // requests that left over each family
};

void PrintTo(const family_case& c, std::ostream* os) {
    *os << c.why;
}

const family_case family_cases[] = {
        {"a name with both families goes over IPv4", {"both.test"}, 0, "10.201.0.2", "", 6, 0},
        {"-6 takes its IPv6 address", {"both.test", "-6"}, 0, "fd00:201::2", "", 0, 6},
        {"a name with IPv6 addresses only goes over IPv6", {"six.test"}, 0, "fd00:201::2", "", 0, 6},
        {"-4 forces IPv4", {"four.test", "-4"}, 0, "10.201.0.2", "", 6, 0},
        {"-4 with a name without IPv4 address",
         {"six.test", "-4"},
         255,
         "",
         "six.test: Non-existent address or service\n",
         0,
         0},
        {"-6 with a name without IPv6 address",
         {"four.test", "-6"},
         255,
         "",
         "four.test: Non-existent address or service\n",
         0,
         0},
        {"an IPv6 literal", {"fd00:201::2"}, 0, "fd00:201::2", "", 0, 6},
};

// The requests that left over one family: Icmp6OutEchos, or the rest of out_echos.
long echos_of(const vexa_test::netns& ns, bool six) {
    const vexa_test::result r = vexa_test::run({"cat", "/proc/net/snmp6"}, 10, ns.name());
    std::smatch m;
    if (!std::regex_search(r.out, m, std::regex(R"(Icmp6OutEchos\s+(\d+))"))) return -1;
    const long v6 = std::stol(m[1]);
    const long both = vexa_test::out_echos(ns);
    return six ? v6 : both < 0 ? -1 : both - v6;
}

class families : public ::testing::TestWithParam<family_case> {};

TEST_P(families, follow_the_host_unless_forced) {
    const family_case& c = GetParam();
    vexa_test::shaped_link link("1gbit");
    const vexa_test::private_hosts files(hosts);
    // The link's set-up pinged the echoer once over each family.
    const long before4 = echos_of(link.sender(), false), before6 = echos_of(link.sender(), true);
    std::vector<std::string> program{VEXA_PAIRGAP};
    program.insert(program.end(), c.args.begin(), c.args.end());
    for (const char* o : {"-n", "6", "-i", "0", "-p", "0.1", "-v"}) program.emplace_back(o);
    const vexa_test::result r = vexa_test::run(files.wrap(program), 60, link.sender().name());
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, c.status);
    if (c.probed.empty()) {
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    } else {
        const std::string& host = c.args.front();
        EXPECT_EQ(r.err, "probing " + c.probed + (host == c.probed ? "" : " (" + host + ")") + "\n" + c.err);
        EXPECT_NE(r.out.find("1458 bytes from " + c.probed + ": sample 3 send "), std::string::npos) << r.out;
    }
    EXPECT_EQ(echos_of(link.sender(), false) - before4, c.echos4);
    EXPECT_EQ(echos_of(link.sender(), true) - before6, c.echos6);
}

INSTANTIATE_TEST_SUITE_P(pairgap, families, ::testing::ValuesIn(family_cases),
                         vexa_test::case_name<family_case>);

} // namespace
