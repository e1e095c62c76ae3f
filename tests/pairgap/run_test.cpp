// ctest label: root
// pairgap end to end on the loopback of a namespace of its own: the pair schedule, its pauses and
// early ends, the lines it prints, and what it ignores.

#include "pairgap/samples.hpp"
#include "support/case_name.hpp"
#include "support/count_note.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string sample = R"(sample \d send \d+\.\d{3} ms recv \d+\.\d{3} ms\n)";
const std::string number = R"(\d+\.\d)";
std::string report(const std::string& length, const std::string& address, int samples) {
    return length + " bytes from " + address + ": sample " + std::to_string(samples) + " send " + number +
           " ms recv " + number + R"( \[ -?)" + number + " : " + number + R"( \] ms\n)";
}
std::string sleeping(int rest) {
    return "sleeping 5 sec\\.\\.\\. rest " + std::to_string(rest) + " packets\\n";
}

// Back-to-back requests leave well under the default interval (100 ms); a loaded machine may
// hold one for several ms, so the bound only tells the two apart.
constexpr double back_to_back_ms = 40;

struct run_case {
    const char* why;
    std::string setup; // shell command in the namespace first
    bool ping_noise;   // another program pings the same loopback meanwhile
    std::vector<std::string> args;
    std::string out; // regular expression for the whole of standard output
    std::string err;
    double min_seconds, max_seconds;
    long echos;                                // requests that left the namespace, -1: not counted
    double send_lo, send_hi, recv_lo, recv_hi; // bounds of every sample, ms
};

const run_case run_cases[] = {
        // 2 pauses of 5 s; had a pair waited its time-out, 3 x 10 s more.
        {"pairs end as soon as both replies are in",
         "",
         false,
         {"127.0.0.1", "-n", "6", "-t", "10", "-v"},
         sample + sleeping(4) + sample + sleeping(2) + sample + report("1458", "127\\.0\\.0\\.1", 3),
         "probing 127.0.0.1\n",
         9.5,
         25,
         6,
         100,
         150,
         90,
         160},
        {"header-only requests back to back",
         "",
         false,
         {"127.0.0.1", "-n", "6", "-l", "0", "-i", "0"},
         report("8", "127\\.0\\.0\\.1", 3),
         "",
         9.5,
         25,
         6,
         0,
         0,
         0,
         0},
        {"an odd count ends with a single request and no sample",
         "",
         false,
         {"127.0.0.1", "-n", "5", "-v", "-i", "10"},
         sample + sleeping(3) + sample + sleeping(1),
         "probing 127.0.0.1\npair 3: a single request\n",
         9.5,
         25,
         5,
         10,
         60,
         0,
         70},
        // Too few samples for a report: each one's line at the end, as -v would have printed it.
        {"a count too small for a report still shows its samples",
         "",
         false,
         {"127.0.0.1", "-n", "4", "-i", "0", "-p", "0.5"},
         sample + sample,
         "",
         0.4,
         8,
         4,
         0,
         back_to_back_ms,
         0,
         back_to_back_ms},
        {"an odd count's single request adds no sample line",
         "",
         false,
         {"127.0.0.1", "-n", "5", "-i", "10", "-p", "0.5"},
         sample + sample,
         "",
         0.9,
         10,
         5,
         10,
         60,
         0,
         70},
        {"the largest message",
         "",
         false,
         {"127.0.0.1", "-n", "2", "-l", "65507", "-i", "0", "-v"},
         sample,
         "probing 127.0.0.1\n",
         0,
         8,
         2,
         0,
         back_to_back_ms,
         0,
         back_to_back_ms},
        {"without replies each pair waits its time-out and gives nothing",
         "sysctl -qw net.ipv4.icmp_echo_ignore_all=1",
         false,
         {"127.0.0.1", "-n", "4", "-t", "1", "-v"},
         sleeping(2),
         "probing 127.0.0.1\npair 1: no reply within 1 s\nmeasurement trial was aborted\n"
         "pair 2: no reply within 1 s\nmeasurement trial was aborted\n",
         7,
         15,
         4,
         0,
         0,
         0,
         0},
        // Our own requests, and the requests and replies of another pinger, reach our raw socket too.
        {"other ICMP traffic neither counts nor aborts",
         "",
         true,
         {"127.0.0.1", "-n", "6", "-i", "0", "-v"},
         sample + sleeping(4) + sample + sleeping(2) + sample + report("1458", "127\\.0\\.0\\.1", 3),
         "probing 127.0.0.1\n",
         9.5,
         25,
         -1,
         0,
         back_to_back_ms,
         0,
         back_to_back_ms},
        // The same over ICMPv6 on ::1: the report names the IPv6 address, the message length stays
        // the ICMPv6 message's.
        {"over IPv6, pairs end as soon as both replies are in",
         "",
         false,
         {"::1", "-n", "6", "-t", "10", "-v"},
         sample + sleeping(4) + sample + sleeping(2) + sample + report("1458", "::1", 3),
         "probing ::1\n",
         9.5,
         25,
         6,
         100,
         150,
         90,
         160},
        {"the largest ICMPv6 message",
         "",
         false,
         {"::1", "-n", "2", "-l", "65527", "-i", "0", "-v"},
         sample,
         "probing ::1\n",
         0,
         8,
         2,
         0,
         back_to_back_ms,
         0,
         back_to_back_ms},
        {"over IPv6 without replies each pair waits its time-out",
         "sysctl -qw net.ipv6.icmp.echo_ignore_all=1",
         false,
         {"::1", "-n", "4", "-t", "1", "-v"},
         sleeping(2),
         "probing ::1\npair 1: no reply within 1 s\nmeasurement trial was aborted\n"
         "pair 2: no reply within 1 s\nmeasurement trial was aborted\n",
         7,
         15,
         4,
         0,
         0,
         0,
         0},
        {"other ICMPv6 traffic neither counts nor aborts",
         "",
         true,
         {"::1", "-n", "6", "-i", "0", "-v"},
         sample + sleeping(4) + sample + sleeping(2) + sample + report("1458", "::1", 3),
         "probing ::1\n",
         9.5,
         25,
         -1,
         0,
         back_to_back_ms,
         0,
         back_to_back_ms},
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const run_case& c, std::ostream* os) {
    *os << c.why;
}

class run_table : public ::testing::TestWithParam<run_case> {};

TEST_P(run_table, schedule_and_lines) {
    const run_case& c = GetParam();
    vexa_test::netns ns;
    if (!c.setup.empty()) {
        ASSERT_EQ(ns.sh(c.setup), 0) << c.setup;
    }
    std::unique_ptr<vexa_test::child> noise;
    if (c.ping_noise)
        noise.reset(new vexa_test::child(
                {"ping", "-q", "-i", "0.2", "-c", "150", "-s", "1450", c.args.front()}, ns.name()));
    std::vector<std::string> argv{VEXA_PAIRGAP};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    vexa_test::child program(argv, ns.name());
    const vexa_test::result& r = program.wait(60);
    const double took = program.elapsed();
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(std::regex_match(r.out, std::regex(c.out))) << r.out;
    EXPECT_EQ(r.err, vexa_test::count_note(c.args) + c.err);
    EXPECT_GE(took, c.min_seconds);
    EXPECT_LE(took, c.max_seconds);
    if (c.echos >= 0) {
        EXPECT_EQ(out_echos(ns), c.echos);
    }
    int expected_number = 1;
    for (const vexa_test::sample_line& s : vexa_test::samples_of(r.out)) {
        EXPECT_EQ(s.number, expected_number++);
        EXPECT_GE(s.send_ms, c.send_lo);
        EXPECT_LE(s.send_ms, c.send_hi);
        EXPECT_GE(s.recv_ms, c.recv_lo);
        EXPECT_LE(s.recv_ms, c.recv_hi);
    }
}

INSTANTIATE_TEST_SUITE_P(loopback, run_table, ::testing::ValuesIn(run_cases), vexa_test::case_name<run_case>);

} // namespace
