// ctest label: root
// pairgap end to end under valgrind's memcheck: a measurement with its report, a pair whose
// replies never come, and the error exits; no invalid access, no leak, no descriptor left open.

#include "support/valgrind.hpp"

#include "pairgap/samples.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

namespace {

struct memcheck_case {
    const char* why;
    bool silent_neighbour; // route the requests to a neighbour that nobody answers for
    std::vector<std::string> args;
    int status;
    std::string out; // regular expression for the whole of standard output
    std::string err; // the program's own standard error
};

void PrintTo(const memcheck_case& c, std::ostream* os) {
    *os << c.why;
}

const std::string sample = R"(sample \d send \d+\.\d{3} ms recv \d+\.\d{3} ms\n)";

const memcheck_case cases[] = {
        // Three pairs and two pauses: the report from three samples.
        {"measurement_with_report",
         false,
         {"127.0.0.1", "-n", "6", "-i", "0", "-v"},
         0,
         sample + R"(sleeping 5 sec\.\.\. rest 4 packets\n)" + sample +
                 R"(sleeping 5 sec\.\.\. rest 2 packets\n)" + sample +
                 R"(1458 bytes from 127\.0\.0\.1: sample 3 send \d+\.\d ms recv \d+\.\d \[ -?\d+\.\d : \d+\.\d \] ms\n)",
         "probing 127.0.0.1\n"},
        // A capacity run: its pairs and trains, the report of its pairs and one of the three lines
        // (slowed down as it is here, which one is not the point).
        {"capacity_run",
         false,
         {"127.0.0.1", "-c"},
         0,
         R"(\d+ bytes from 127\.0\.0\.1: sample \d+ send \d+\.\d ms recv \d+\.\d \[ -?\d+\.\d : \d+\.\d \] ms\n)"
         R"(capacity (\d+\.\d{3} Mbit/s from \d+ pairs|above \d+\.\d{3} Mbit/s: .*|unknown: .*)\n)",
         ""},
        // The replies are dropped: each pair waits its time-out and is aborted, and the run says so.
        {"pairs_without_replies",
         true,
         {"10.9.9.2", "-n", "6", "-t", "1", "-p", "0", "-v"},
         1,
         R"(sleeping 0 sec\.\.\. rest 4 packets\nsleeping 0 sec\.\.\. rest 2 packets\n)",
         "probing 10.9.9.2\n"
         "pair 1: no reply within 1 s\nmeasurement trial was aborted\n"
         "pair 2: no reply within 1 s\nmeasurement trial was aborted\n"
         "pair 3: no reply within 1 s\nmeasurement trial was aborted\n"
         "pairgap: no report: 0 of 3 pairs gave a sample (3 needed); 3 pairs: no reply within 1 s\n"},
        {"unresolvable_host",
         false,
         {"host.invalid", "-n", "2"},
         255,
         "",
         "pairgap: -n 2 gives no report: a report needs 3 samples, one a pair (-n 6 or more)\n"
         "host.invalid: Non-existent address or service\n"},
        {"usage", false, {}, 255, "", ""},
};

class memcheck : public ::testing::TestWithParam<memcheck_case> {};

TEST_P(memcheck, runs_clean) {
    const std::string unusable = vexa_test::valgrind_unusable();
    if (!unusable.empty()) GTEST_SKIP() << unusable;
    const memcheck_case& row = GetParam();
    vexa_test::netns ns;
    if (row.silent_neighbour) {
        // A veth whose far end has no address, and a neighbour whose hardware address nobody has:
        // the requests leave and nothing answers.
        vexa_test::netns_setup({"veth", ns.name(), "v0", "10.9.9.1/24", ns.name(), "v1", "-"});
        const std::string neighbour =
                "ip neigh replace 10.9.9.2 lladdr 02:00:00:00:00:02 dev v0 nud permanent";
        ASSERT_EQ(ns.sh(neighbour), 0) << neighbour;
    }
    std::vector<std::string> argv{VEXA_PAIRGAP};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    const vexa_test::result r = vexa_test::run_memchecked(argv, ns.name());
    EXPECT_EQ(r.status, row.status) << r.err;
    EXPECT_TRUE(std::regex_match(r.out, std::regex(row.out))) << r.out;
    if (row.args.empty()) {
        EXPECT_EQ(vexa_test::without_valgrind_lines(r.err).rfind("usage: pairgap hostname [options]\n", 0),
                  0u)
                << r.err;
    } else {
        EXPECT_EQ(vexa_test::without_valgrind_lines(r.err), row.err);
    }
}

INSTANTIATE_TEST_SUITE_P(pairgap, memcheck, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<memcheck_case>& info) {
                             return std::string(info.param.why);
                         });

} // namespace
