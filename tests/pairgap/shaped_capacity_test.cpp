// ctest label: root
// The capacity result (-c) over a 10 Mbit/s link shaped on both ends: quiet, with a UDP flood
// from the far side that shares the replies' queue, and behind a 16 KB token bucket that lets
// short probes through at the line's rate. The figure must be the shaper's rate (tbf carries
// 9.9 Mbit/s of IP datagrams at 10mbit), the bucket's burst said on the shaper's line; over the
// sender's own loopback there is no bottleneck to see, only a lower bound.

#include "pairgap/samples.hpp"
#include "support/sanitized.hpp"
#include "support/shaped_link.hpp"
#include "support/udp_load.hpp"

#include <cerrno>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <regex>
#include <string>

namespace {

struct capacity_case {
    const char* why;
    const char* burst; // tbf's, in tc's words
    double load;       // share of the rate that the far side sends towards the prober
    // Under heavy load on the replies' queue a run may find no pair that crossed unqueued; it
    // must then say so rather than print a figure, and what it prints is never a wrong figure.
    bool may_be_unknown;
    double burst_bytes; // what the shaper's line must say, about; 0: no burst
};

void PrintTo(const capacity_case& c, std::ostream* os) {
    *os << c.why;
}

const capacity_case capacity_cases[] = {
        {"no load", "1514", 0, false, 0},
        {"UDP at 70% of the rate", "1514", 0.7, true, 0},
        // tbf's 16 KB less the frames' 14-byte headers it also counts.
        {"a 16 KB burst", "16k", 0, false, 16384},
        // Two frames: every pair passes whole at the line's rate, every train's head by one.
        {"a two-frame bucket", "3028", 0, false, 3000},
};

class capacity : public ::testing::TestWithParam<capacity_case> {};

TEST_P(capacity, is_the_shapers_rate) {
    const capacity_case& c = GetParam();
    vexa_test::shaped_link link("10mbit", c.burst, true);
    std::unique_ptr<vexa_test::udp_load> load;
    if (c.load > 0)
        load = std::make_unique<vexa_test::udp_load>(link.echoer(), link.sender(),
                                                     vexa_test::shaped_link::sender_address(), c.load * 10e6);
    // No other option: the run picks its probes and its pace.
    const vexa_test::result r = vexa_test::run({VEXA_PAIRGAP, vexa_test::shaped_link::echoer_address(), "-c"},
                                               120, link.sender().name());
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Probes of the link's MTU: 1480-byte messages in 1500-byte datagrams.
    std::smatch m;
    if (c.may_be_unknown &&
        std::regex_match(r.out, std::regex(R"(1480 bytes from 10\.201\.0\.2: sample \d+ send [^\n]*\n)"
                                           R"(capacity unknown: [^\n]*(?:\d+ of \d+|no) pairs? [^\n]*\n)"))) {
        EXPECT_GT(load->sent(), 1000);
        return;
    }
    // The sanitizers' build may read replies too slowly to keep them all: it must then say that
    // this host dropped them, never blame the path, and give no figure.
    if (vexa_test::sanitized_build &&
        std::regex_match(r.out, std::regex(R"(1480 bytes from 10\.201\.0\.2: sample \d+ send [^\n]*\n)"
                                           R"(capacity unknown: [^\n]*: this host dropped \d+ replies: )"
                                           R"(it could not keep up [^\n]*\n)")))
        return;
    ASSERT_TRUE(std::regex_match(
            r.out, m,
            std::regex(R"(1480 bytes from 10\.201\.0\.2: sample (\d+) send \d+\.\d ms recv )"
                       R"(\d+\.\d \[ -?\d+\.\d : \d+\.\d \] ms\n)"
                       R"(capacity (\d+\.\d{3}) Mbit/s from (\d+) (?:pairs|trains)\n)"
                       R"((shaper: \d+\.\d Mbit/s sustained, (?:burst (\d+) bytes|one frame at a time) )"
                       R"(\(tc \.\.\. tbf rate \d+\.\dmbit burst \d+\)\n)?)")))
            << r.out;
    EXPECT_NEAR(std::stod(m[2]), 9.9, 0.5) << r.out;
    EXPECT_GE(std::stoi(m[3]), c.burst == std::string("1514") ? 5 : 2) << r.out;
    if (c.burst_bytes > 0) {
        ASSERT_TRUE(m[5].matched) << r.out;
        EXPECT_NEAR(std::stod(m[5]), c.burst_bytes, 0.12 * c.burst_bytes) << r.out;
    } else {
        // A one-frame bucket has no burst; its timer may show as a shaper all the same.
        EXPECT_FALSE(m[5].matched) << r.out;
    }
    if (load) {
        EXPECT_GT(load->sent(), 1000);
    }
}

INSTANTIATE_TEST_SUITE_P(pairgap, capacity, ::testing::ValuesIn(capacity_cases));

// At 5 Mbit/s the shaper's 100 ms queue holds 42 of a train's 64 requests: every train loses its
// tail. Its wait ends once no reply came for twice the longest round trip seen, not -t (10 s):
// the first train waited -t twice and the run took 20.8 s; now about 2 s.
TEST(capacity_run, does_not_wait_out_a_trains_lost_tail) {
    vexa_test::shaped_link link("5mbit", "1514", true);
    const auto start = std::chrono::steady_clock::now();
    const vexa_test::result r = vexa_test::run({VEXA_PAIRGAP, vexa_test::shaped_link::echoer_address(), "-c"},
                                               120, link.sender().name());
    const double took = vexa_test::seconds_since(start);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(std::regex_search(r.out,
                                  std::regex(R"(\ncapacity 4\.[89]\d\d Mbit/s from \d+ (pairs|trains)\n)")))
            << r.out;
    EXPECT_LT(took, 12) << r.out;
}

// A target that falls silent: where replies came first, the probes after them wait by the round
// trip seen, and the line says the replies stopped (it said "no reply within 10 s" after 0.2 s);
// where none ever came, each first try waits -t, and the line says so.
struct silent_case {
    const char* why;
    const char* rule; // nft's, in the target's namespace
    const char* line;
};

void PrintTo(const silent_case& c, std::ostream* os) {
    *os << c.why;
}

const silent_case silent_cases[] = {
        {"one reply a second", "icmp type echo-request limit rate over 1/second burst 1 packets drop",
         "capacity unknown: the replies stopped: none came to the last 3 probes"},
        {"no reply at all", "icmp type echo-request drop", "capacity unknown: no reply within 0.5 s"},
};

class silent_target : public ::testing::TestWithParam<silent_case> {};

TEST_P(silent_target, says_what_came_back) {
    const silent_case& c = GetParam();
    vexa_test::shaped_link link("10mbit");
    const std::string table =
            std::string("table ip silent { chain input { type filter hook input priority 0; ") + c.rule +
            "; }; }";
    ASSERT_EQ(vexa_test::sh("ip netns exec " + link.echoer().name() + " nft '" + table + "'"), 0);
    const vexa_test::result r =
            vexa_test::run({VEXA_PAIRGAP, vexa_test::shaped_link::echoer_address(), "-c", "-t", "0.5"}, 60,
                           link.sender().name());
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    // No pair came whole, so no report line: the capacity line alone.
    EXPECT_EQ(r.out, std::string(c.line) + "\n");
}

INSTANTIATE_TEST_SUITE_P(pairgap, silent_target, ::testing::ValuesIn(silent_cases));

// The host itself: the replies come as fast as the requests leave, which a bucket larger than
// the trains would do as well: what passed, and no bound.
TEST(capacity_run, over_loopback_says_what_passed_at_the_senders_pace) {
    const vexa_test::netns ns;
    const vexa_test::result r = vexa_test::run({VEXA_PAIRGAP, "127.0.0.1", "-c"}, 120, ns.name());
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(std::regex_search(
            r.out,
            std::regex(
                    R"(\ncapacity unknown: a burst of more than \d+ bytes passed at \d+\.\d{3} Mbit/s\n$)")))
            << r.out;
}

} // namespace

namespace {

// The buffers are widened before the first train, then the timestamps set: skipping the five
// options before them, the receive buffer's two fail, and it stays at the system's default.
// Loopback's 65,535-byte echoes then overflow it within every train: the run must say that this
// host dropped them, and give no figure.
TEST(capacity_run, names_this_host_where_its_own_buffer_dropped_replies) {
    const vexa_test::netns ns;
    const vexa_test::result r =
            vexa_test::run({"env", "VEXA_FAULTS=setsockopt:" + std::to_string(EPERM) + ":2:5",
                            VEXA_PAIRGAP_HOOKED, "127.0.0.1", "-c"},
                           120, ns.name());
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(
            std::regex_search(r.out, std::regex(R"(\ncapacity unknown: \d+ probes lost replies: this host )"
                                                R"(dropped \d+ replies: it could not keep up \()")))
            << r.out;
}

} // namespace
