// ctest label: root
// Several pairgap runs at once from one namespace: two to the same veth neighbour, one to the
// namespace's own loopback, and one more on the datagram ICMP socket. A raw socket sees every
// run's replies; each run must keep to its own, so that its samples show its own send interval.
//
// The neighbour answers 200 ms late, and the two raw runs to it start 80 ms apart with pairs of
// the same length (send interval, reply delay and pause): each of the later run's requests then
// has the earlier run's reply to the same sequence number in its socket before its own, pair
// after pair, and its receive interval would be 50 ms off if it took them. The responder is a
// thread of this test, late by up to 15 ms in a sanitizer build on a busy machine.

#include "pairgap/samples.hpp"
#include "support/echo_responder.hpp"
#include "support/shaped_link.hpp"

#include <chrono>
#include <cmath>
#include <gtest/gtest.h>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct concurrent_run {
    const char* why;
    std::string host;
    std::string interval_ms;
    std::string pause_s;
    int start_ms;  // after the first run
    bool datagram; // as nobody, on the datagram ICMP socket
};

const concurrent_run concurrent_runs[] = {
        {"raw socket to the neighbour, 20 ms", vexa_test::shaped_link::echoer_address(), "20", "0.15", 0,
         false},
        {"raw socket to the neighbour, 70 ms, 80 ms later", vexa_test::shaped_link::echoer_address(), "70",
         "0.1", 80, false},
        {"raw socket to loopback, 50 ms", "127.0.0.1", "50", "0.1", 0, false},
        {"datagram socket to the neighbour, 90 ms", vexa_test::shaped_link::echoer_address(), "90", "0.1", 5,
         true},
};

TEST(concurrent_runs, each_keeps_to_its_own_replies) {
    vexa_test::shaped_link link("1000mbit");
    ASSERT_EQ(link.sender().sh("sysctl -qw net.ipv4.ping_group_range=\"0 2147483647\""), 0);
    vexa_test::echo_responder peer(link.echoer(),
                                   {std::chrono::milliseconds(200), 1, std::chrono::microseconds(0)});
    // 6 pairs each: the runs' pairs overlap all the time.
    std::vector<std::unique_ptr<vexa_test::child>> runs;
    const auto begin = std::chrono::steady_clock::now();
    for (const concurrent_run& c : concurrent_runs) {
        std::this_thread::sleep_until(begin + std::chrono::milliseconds(c.start_ms));
        runs.push_back(std::make_unique<vexa_test::child>(
                std::vector<std::string>{
                        c.datagram ? vexa_test::pairgap_for_anyone() : std::string(VEXA_PAIRGAP), c.host,
                        "-i", c.interval_ms, "-n", "12", "-p", c.pause_s, "-t", "2", "-v"},
                link.sender().name(), c.datagram ? "65534" : ""));
    }
    for (std::size_t k = 0; k < runs.size(); ++k) {
        const concurrent_run& c = concurrent_runs[k];
        SCOPED_TRACE(c.why);
        const vexa_test::result& r = runs[k]->wait(60);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "probing " + c.host + "\n");
        const std::string host = std::regex_replace(c.host, std::regex(R"(\.)"), "\\.");
        EXPECT_TRUE(
                std::regex_search(r.out, std::regex("(^|\n)1458 bytes from " + host + ": sample 6 send ")))
                << r.out;
        const std::vector<vexa_test::sample_line> samples = vexa_test::samples_of(r.out);
        ASSERT_EQ(samples.size(), 6u) << r.out;
        const double interval = std::stod(c.interval_ms);
        for (const auto& s : samples) {
            EXPECT_GE(s.send_ms, interval - 0.5) << r.out;
            EXPECT_LE(s.send_ms, interval + 30) << r.out;
            // The responder's own lateness on a busy machine stays below this, taking another run's
            // reply would not.
            EXPECT_NEAR(s.recv_ms, s.send_ms, 30) << r.out;
        }
    }
}

} // namespace
