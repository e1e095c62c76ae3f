// ctest label: root
// pairgap against echo responders of the tests' own, each behind a veth in a namespace of its own:
// one that answers later than the time-out (its replies land in the next pair's wait and must not
// count), one that answers every request twice (the first copy's time counts, as a capture of the
// prober's device shows it).

#include "pairgap/samples.hpp"
#include "support/echo_responder.hpp"
#include "support/reply_capture.hpp"
#include "support/shaped_link.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

namespace {

using std::chrono::microseconds;

struct late_case {
    const char* why;
    std::vector<std::string> args;
    std::string err; // the whole of standard error
};

void PrintTo(const late_case& c, std::ostream* os) {
    *os << c.why;
}

const std::string no_report =
        "pairgap: no report: 0 of 3 pairs gave a sample (3 needed); 3 pairs: no reply within 1 s\n";

std::string verbose_err() {
    std::string e = "probing 10.201.0.2\n";
    for (int pair = 1; pair <= 3; ++pair)
        e += "pair " + std::to_string(pair) + ": no reply within 1 s\nmeasurement trial was aborted\n";
    return e + no_report;
}

// Each pair waits 1 s, pauses 0.2 s: the replies of pair k, 1.5 s after its requests, come in the
// middle of pair k + 1's wait, where a run that matched sequence numbers alone took them as its own.
const late_case late_cases[] = {
        {"quiet", {"-i", "0", "-n", "6", "-t", "1", "-p", "0.2"}, no_report},
        {"verbose", {"-i", "0", "-n", "6", "-t", "1", "-p", "0.2", "-v"}, verbose_err()},
};

class late_responder : public ::testing::TestWithParam<late_case> {};

TEST_P(late_responder, its_replies_count_for_no_pair) {
    const late_case& c = GetParam();
    vexa_test::shaped_link link("1000mbit");
    vexa_test::echo_responder peer(link.echoer(), {microseconds(1500000), 1, microseconds(0)});
    std::vector<std::string> argv{VEXA_PAIRGAP, vexa_test::shaped_link::echoer_address()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const vexa_test::result r = vexa_test::run(argv, 60, link.sender().name());
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(vexa_test::samples_of(r.out).empty()) << r.out;
    EXPECT_EQ(r.out.find("bytes from"), std::string::npos) << r.out;
    // The replies did come, only too late.
    EXPECT_GE(peer.answered(), 4);
}

INSTANTIATE_TEST_SUITE_P(pairgap, late_responder, ::testing::ValuesIn(late_cases));

// Every reply twice, 0.5 ms apart: the receive interval is the spacing of the first copies, as a
// capture of the prober's device stamps them. Taking the second copy's time moves a sample by up
// to 0.5 ms.
TEST(duplicating_responder, the_first_copy_counts) {
    vexa_test::shaped_link link("1000mbit");
    vexa_test::echo_responder peer(link.echoer(), {microseconds(0), 2, microseconds(500)});
    const vexa_test::reply_capture capture(link.sender(), vexa_test::shaped_link::sender_dev());
    vexa_test::child run({VEXA_PAIRGAP, vexa_test::shaped_link::echoer_address(), "-i", "20", "-n", "10",
                          "-p", "0.2", "-t", "2", "-v"},
                         link.sender().name());
    const vexa_test::result& r = run.wait(60);
    // The run's identifier and first sequence number are random: the first reply tells them.
    const auto first_reply = capture.first_reply();
    const std::uint16_t identifier = first_reply.first;
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "probing 10.201.0.2\n");
    EXPECT_TRUE(
            std::regex_search(r.out, std::regex(R"((^|\n)1458 bytes from 10\.201\.0\.2: sample 5 send )")))
            << r.out;
    const std::vector<vexa_test::sample_line> samples = vexa_test::samples_of(r.out);
    ASSERT_EQ(samples.size(), 5u) << r.out;
    for (std::size_t k = 0; k < samples.size(); ++k) {
        SCOPED_TRACE("sample " + std::to_string(k + 1));
        const auto sequence = static_cast<std::uint16_t>(first_reply.second + 2 * k);
        const double first = capture.first_reply_at(identifier, sequence);
        const double second = capture.first_reply_at(identifier, static_cast<std::uint16_t>(sequence + 1));
        ASSERT_GE(first, 0) << "no reply to sequence " << sequence << " with identifier " << identifier;
        ASSERT_GE(second, 0) << "no reply to sequence " << sequence + 1 << " with identifier " << identifier;
        // pairgap prints microseconds, and its socket stamps a reply a moment after the capture.
        EXPECT_NEAR(samples[k].recv_ms, (second - first) * 1000, 0.1) << r.out;
    }
    EXPECT_GE(peer.answered(), 10);
}

} // namespace
