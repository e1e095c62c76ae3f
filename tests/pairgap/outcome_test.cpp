// ctest label: root
// What a run without a report says, and the pause between pairs: each run towards a veth neighbour
// in namespaces of its own, the neighbour silent or answering, or towards the link's broadcast
// address, where every send fails.

#include "pairgap/samples.hpp"
#include "support/count_note.hpp"
#include "support/shaped_link.hpp"

#include <gtest/gtest.h>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

namespace {

// Each row of the table is one run of pairgap over a link built for that run alone, and pins down
// what a caller sees: exit status, the whole of both output streams and the time taken. The test
// builds the link, silences the neighbour if the row asks for it, starts the program in the
// sender's namespace and waits for it before comparing. Standard error is compared as plain text
// and standard output as a regular expression, so special characters are escaped only in the
// latter.
struct outcome_case {
    const char* why;
    bool silent;      // the neighbour's kernel does not answer echo requests
    std::string host; // "" for the neighbour
    std::vector<std::string> args;
    int status;
    std::string err; // the whole of standard error
    std::string out; // regular expression for the whole of standard output
    double min_s;    // bounds of the run's time, seconds
    double max_s;
};

// gtest finds this overload through the argument's type and shows the sentence in place of the
// struct's raw bytes.
void PrintTo(const outcome_case& c, std::ostream* os) {
    *os << c.why;
}

// In a raw string the backslashes reach the regex engine as written, so the closing \n is the
// regex escape for a newline. Rows written as ordinary strings double the backslash before a dot
// but embed the newline itself.
const std::string sample = R"(sample \d send \d+\.\d{3} ms recv \d+\.\d{3} ms\n)";
// The square brackets are escaped to be matched as characters. Only the lower bound inside them
// may carry a minus sign.
const std::string report =
        R"(1458 bytes from 10\.201\.0\.2: sample 3 send \d+\.\d ms recv \d+\.\d \[ -?\d+\.\d : \d+\.\d \] ms\n)";
// Goes into the expected standard error, which is compared literally, so nothing in it is escaped.
const std::string broadcast_error = "send failed: Permission denied";

// Two packets make a pair and an odd one is left as a pair of its own: 7 packets are 4 pairs, and
// 4 waits of 0.5 s give the lower bound of 2 s. With 5 packets only 2 of the 3 pairs are whole,
// fewer than the 3 samples needed, so silence is no failure there and the status is 0.
const outcome_case outcome_cases[] = {
        {"silent neighbour, 6 packets: status 1 and why",
         true,
         "",
         {"-n", "6", "-t", "0.5", "-p", "0"},
         1,
         "pairgap: no report: 0 of 3 pairs gave a sample (3 needed); 3 pairs: no reply within 0.5 s\n",
         "",
         1.5,
         20},
        {"silent neighbour, 7 packets: the single request is named too",
         true,
         "",
         {"-n", "7", "-t", "0.5", "-p", "0"},
         1,
         "pairgap: no report: 0 of 4 pairs gave a sample (3 needed); 4 pairs: no reply within 0.5 s\n",
         "",
         2,
         20},
        {"silent neighbour, 5 packets cannot give a report: status 0, nothing said",
         true,
         "",
         {"-n", "5", "-t", "0.5", "-p", "0"},
         0,
         "",
         "",
         1.5,
         20},
        {"silent neighbour, verbose: each pair says why",
         true,
         "",
         {"-n", "6", "-t", "0.5", "-p", "0", "-v"},
         1,
         "probing 10.201.0.2\n"
         "pair 1: no reply within 0.5 s\nmeasurement trial was aborted\n"
         "pair 2: no reply within 0.5 s\nmeasurement trial was aborted\n"
         "pair 3: no reply within 0.5 s\nmeasurement trial was aborted\n"
         "pairgap: no report: 0 of 3 pairs gave a sample (3 needed); 3 pairs: no reply within 0.5 s\n",
         "sleeping 0 sec\\.\\.\\. rest 4 packets\nsleeping 0 sec\\.\\.\\. rest 2 packets\n",
         1.5,
         20},
        {"broadcast address: every send fails, at once",
         false,
         "10.201.0.3",
         {"-n", "6", "-p", "0"},
         1,
         "pairgap: no report: 0 of 3 pairs gave a sample (3 needed); 3 pairs: " + broadcast_error + "\n",
         "",
         0,
         5},
        {"broadcast address, verbose",
         false,
         "10.201.0.3",
         {"-n", "6", "-p", "0", "-v"},
         1,
         "probing 10.201.0.3\npair 1: " + broadcast_error + "\npair 2: " + broadcast_error +
                 "\npair 3: " + broadcast_error +
                 "\npairgap: no report: 0 of 3 pairs gave a sample (3 needed); 3 pairs: " + broadcast_error +
                 "\n",
         "sleeping 0 sec\\.\\.\\. rest 4 packets\nsleeping 0 sec\\.\\.\\. rest 2 packets\n",
         0,
         5},
        {"a report: status 0 and nothing on standard error",
         false,
         "",
         {"-n", "6", "-i", "0", "-p", "0"},
         0,
         "",
         report,
         0,
         5},
        // The pause: 2 pauses of 0.5 s between 3 pairs.
        {"-p 0.5 pauses half a second",
         false,
         "",
         {"-n", "6", "-i", "0", "-p", "0.5", "-v"},
         0,
         "probing 10.201.0.2\n",
         sample + "sleeping 0\\.5 sec\\.\\.\\. rest 4 packets\n" + sample +
                 "sleeping 0\\.5 sec\\.\\.\\. rest 2 packets\n" + sample + report,
         1.0,
         4},
        {"--pause 0 does not pause",
         false,
         "",
         {"-n", "6", "-i", "0", "--pause", "0", "-v"},
         0,
         "probing 10.201.0.2\n",
         sample + "sleeping 0 sec\\.\\.\\. rest 4 packets\n" + sample +
                 "sleeping 0 sec\\.\\.\\. rest 2 packets\n" + sample + report,
         0,
         0.9},
        {"-p -1 is refused",
         false,
         "",
         {"-n", "6", "-p", "-1"},
         255,
         "pairgap: invalid value for -p: -1\n",
         "",
         0,
         5},
        {"-p beyond 31 years is refused",
         false,
         "",
         {"-n", "6", "-p", "1e10"},
         255,
         "pairgap: invalid value for -p: 1e10\n",
         "",
         0,
         5},
        {"--pause x is refused",
         false,
         "",
         {"-n", "6", "--pause", "x"},
         255,
         "pairgap: invalid value for --pause: x\n",
         "",
         0,
         5},
};

class outcome : public ::testing::TestWithParam<outcome_case> {};

TEST_P(outcome, status_lines_and_time) {
    const outcome_case& c = GetParam();
    vexa_test::shaped_link link("1000mbit");
    if (c.silent) {
        // Must be set before the run starts. It stops echo replies only: the neighbour still
        // answers ARP, so the requests leave and the pairs end by timeout, not by a failed send.
        ASSERT_EQ(link.echoer().sh("sysctl -qw net.ipv4.icmp_echo_ignore_all=1"), 0);
    }
    // An empty host stands for the neighbour's address; the broadcast rows name theirs.
    std::vector<std::string> argv{VEXA_PAIRGAP,
                                  c.host.empty() ? vexa_test::shaped_link::echoer_address() : c.host};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    vexa_test::child run(argv, link.sender().name());
    // 60 s lies well above the largest max_s of 20, so a hung run shows up as timed_out before the
    // other checks.
    const vexa_test::result& r = run.wait(60);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    // The note that depends on the arguments comes first, and the row's err holds only what
    // follows it.
    EXPECT_EQ(r.err, vexa_test::count_note(c.args) + c.err) << r.out;
    // regex_match has to cover the whole output, so an empty pattern accepts only empty output.
    EXPECT_TRUE(std::regex_match(r.out, std::regex(c.out))) << r.out;
    // The bounds tell a pause from none: two pauses of 0.5 s need at least 1.0 s, while the run
    // with --pause 0 must end within 0.9 s.
    EXPECT_GE(run.elapsed(), c.min_s);
    EXPECT_LE(run.elapsed(), c.max_s);
}

INSTANTIATE_TEST_SUITE_P(pairgap, outcome, ::testing::ValuesIn(outcome_cases));

} // namespace
