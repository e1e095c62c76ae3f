// ctest label: root
// pairgap stopped by the user (Ctrl-C, kill) end to end: the schedule ends where it is, in a pause
// or in a wait, and the report covers the samples gathered so far; without one, the run ends with
// status 1, the lines of the samples it has and the line that says why. Each run in a namespace of
// its own; 20 packets would take 45 s, every run here ends long before.

#include "support/case_name.hpp"
#include "support/process.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <ostream>
#include <regex>
#include <signal.h>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string sample = R"(sample \d send \d+\.\d{3} ms recv \d+\.\d{3} ms\n)";
const std::string number = R"(\d+\.\d)";
std::string sleeping(int rest) {
    return "sleeping 5 sec\\.\\.\\. rest " + std::to_string(rest) + " packets\\n";
}
std::string report(int samples) {
    return "1458 bytes from 127\\.0\\.0\\.1: sample " + std::to_string(samples) + " send " + number +
           " ms recv " + number + R"( \[ -?)" + number + " : " + number + R"( \] ms\n)";
}

struct stop_case {
    const char* why;
    int sig;
    std::string setup; // shell command in the namespace first
    std::vector<std::string> args;
    std::size_t lines; // lines on standard output before the signal
    double settle;     // seconds after those lines, so that the signal lands mid-wait
    std::string out;   // regular expression for the whole of standard output
    int status;
    std::string err; // the whole of standard error
};

void PrintTo(const stop_case& c, std::ostream* os) {
    *os << c.why;
}

const std::string three_samples = sample + sleeping(18) + sample + sleeping(16) + sample + sleeping(14);

const stop_case stop_cases[] = {
        // Waits for the "sleeping" line after sample 3, so that the signal lands in the pause.
        {"SIGINT in the pause after 3 samples reports them",
         SIGINT,
         "",
         {"-n", "20", "-i", "0", "-v"},
         6,
         0.3,
         three_samples + report(3),
         0,
         "probing 127.0.0.1\n"},
        {"SIGTERM in the pause after 3 samples reports them",
         SIGTERM,
         "",
         {"-n", "20", "-i", "0", "-v"},
         6,
         0.3,
         three_samples + report(3),
         0,
         "probing 127.0.0.1\n"},
        // Fewer than 3 samples: no report, and the cut pair is no abort either.
        {"SIGINT in the pause after 1 sample prints no report",
         SIGINT,
         "",
         {"-n", "20", "-i", "0", "-v"},
         2,
         0.3,
         sample + sleeping(18),
         1,
         "probing 127.0.0.1\npairgap: no report: 1 of 10 pairs gave a sample (3 needed); 9 pairs: not "
         "sent\n"},
        // Without -v nothing is printed as it comes: the samples' lines come at the end, before
        // the line that says why there is no report. Pairs leave at 0 s and 4 s (-p 4).
        {"SIGINT after 1 sample without -v prints its line",
         SIGINT,
         "",
         {"-n", "20", "-i", "0", "-p", "4"},
         0,
         2.0,
         R"(sample 1 send \d+\.\d{3} ms recv \d+\.\d{3} ms\n)",
         1,
         "pairgap: no report: 1 of 10 pairs gave a sample (3 needed); 9 pairs: not sent\n"},
        {"SIGTERM after 2 samples without -v prints both lines",
         SIGTERM,
         "",
         {"-n", "20", "-i", "0", "-p", "4"},
         0,
         6.0,
         R"(sample 1 send \d+\.\d{3} ms recv \d+\.\d{3} ms\nsample 2 send \d+\.\d{3} ms recv \d+\.\d{3} ms\n)",
         1,
         "pairgap: no report: 2 of 10 pairs gave a sample (3 needed); 8 pairs: not sent\n"},
        {"SIGINT in the wait for replies that never come",
         SIGINT,
         "sysctl -qw net.ipv4.icmp_echo_ignore_all=1",
         {"-n", "20", "-t", "30", "-v"},
         0,
         1.0,
         "",
         1,
         "probing 127.0.0.1\npairgap: no report: 0 of 10 pairs gave a sample (3 needed); 1 pair: stopped by "
         "a "
         "signal; 9 pairs: not sent\n"},
        {"SIGTERM in the wait of the send interval",
         SIGTERM,
         "",
         {"-n", "20", "-i", "30000", "-v"},
         0,
         1.0,
         "",
         1,
         "probing 127.0.0.1\npairgap: no report: 0 of 10 pairs gave a sample (3 needed); 1 pair: stopped by "
         "a "
         "signal; 9 pairs: not sent\n"},
};

class stopped : public ::testing::TestWithParam<stop_case> {};

TEST_P(stopped, ends_at_once_with_what_it_has) {
    const stop_case& c = GetParam();
    vexa_test::netns ns;
    if (!c.setup.empty()) {
        ASSERT_EQ(ns.sh(c.setup), 0) << c.setup;
    }
    std::vector<std::string> argv{VEXA_PAIRGAP, "127.0.0.1"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    vexa_test::child program(argv, ns.name());
    if (c.lines > 0) {
        ASSERT_TRUE(program.wait_for_lines(c.lines, 20)) << program.out();
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(c.settle));
    program.signal(c.sig);
    const auto signalled = std::chrono::steady_clock::now();
    const vexa_test::result& r = program.wait(20);
    ASSERT_FALSE(r.timed_out);
    EXPECT_LT(vexa_test::seconds_since(signalled), 2.0);
    EXPECT_LT(program.elapsed(), 20.0);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(std::regex_match(r.out, std::regex(c.out))) << r.out;
    EXPECT_EQ(r.err, c.err);
}

INSTANTIATE_TEST_SUITE_P(signals, stopped, ::testing::ValuesIn(stop_cases), vexa_test::case_name<stop_case>);

} // namespace
