// ctest label: root
// ctest run: alone
// The path emulator as tests and benchmarks use it: round trips of twice the one-way delay, a bulk
// TCP flow at the configured rate, a full drop-tail queue that adds its own drain time and drops
// the rest, back-to-back packets spaced by their serialization time after long waits too, and a
// clean end on SIGTERM.

#include "support/emulated_path.hpp"
#include "support/inside_netns.hpp"
#include "support/process.hpp"
#include "support/sanitized.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <ostream>
#include <poll.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

using vexa_test::emulated_path;

struct round_trips {
    double min = -1, median = -1;
};

// Each reply's "time=20.2 ms": the least and the median, which a late wake-up of a loaded machine
// moves less than the mean.
round_trips ping(const emulated_path& path, int count) {
    const auto r = vexa_test::run({"ping", "-n", "-c", std::to_string(count), "-i", "0.05", "-W", "5",
                                   emulated_path::server_address()},
                                  60, path.client().name());
    static const std::regex reply(R"(time=([0-9.]+) ms)");
    std::vector<double> times;
    for (std::sregex_iterator i(r.out.begin(), r.out.end(), reply), end; i != end; ++i)
        times.push_back(std::stod((*i)[1]));
    round_trips t;
    if (times.empty()) return t;
    std::sort(times.begin(), times.end());
    t.min = times.front();
    t.median = times[times.size() / 2];
    return t;
}

// An iperf3 server for one test in the server's namespace, listening once it returns.
std::unique_ptr<vexa_test::child> iperf3_server(const emulated_path& path) {
    std::unique_ptr<vexa_test::child> server(new vexa_test::child(
            {"iperf3", "-s", "-1", "--forceflush", "-B", emulated_path::server_address()},
            path.server().name()));
    server->wait_for_lines(2, 10);
    return server;
}

struct ping_case {
    const char* rate;
    double delay_ms;
};

void PrintTo(const ping_case& c, std::ostream* os) {
    *os << c.rate << " " << c.delay_ms << " ms";
}

class round_trip : public testing::TestWithParam<ping_case> {};

TEST_P(round_trip, is_twice_the_delay_within_a_millisecond) {
    const auto& c = GetParam();
    const emulated_path path({c.rate, c.delay_ms, "1000p", "", ""});
    const auto t = ping(path, 20);
    ASSERT_GT(t.min, 0) << "no reply";
    // Nothing comes back early; waiting for the next wake-up and the two stacks add little.
    EXPECT_GE(t.min, 2 * c.delay_ms - 0.01);
    EXPECT_LE(t.median, 2 * c.delay_ms + 1.0);
}

INSTANTIATE_TEST_SUITE_P(pathemu, round_trip,
                         testing::Values(ping_case{"100M", 5}, ping_case{"100M", 50}, ping_case{"10M", 0}));

// Pairs of 1500-byte datagrams sent back to back, each pair after the one before has arrived, so
// that the emulator waits a whole one-way delay before it writes the first packet. The receiving
// socket's kernel stamps give their spacing, which should be one packet's serialization time
// (120 us at 100 Mbit/s); a late wake-up used to put both out almost together.
class pair_spacing : public testing::TestWithParam<double> {};

// Spacing of each pair in microseconds, from the server socket's receive stamps.
std::vector<double> pair_spacings(const emulated_path& path, int pairs) {
    constexpr std::uint16_t port = 9;
    const int sink = vexa_test::in_netns(path.server().name(), [] {
        const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(port);
        const int on = 1;
        if (s >= 0 && (bind(s, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
                       setsockopt(s, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0)) {
            close(s);
            return -1;
        }
        return s;
    });
    const int source = vexa_test::in_netns(path.client().name(),
                                           [] { return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
    std::vector<double> spacings;
    if (sink >= 0 && source >= 0) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        inet_pton(AF_INET, emulated_path::server_address().c_str(), &to.sin_addr);
        std::vector<char> payload(1472, 'x');
        for (int k = 0; k < pairs; ++k) {
            for (int i = 0; i < 2; ++i)
                sendto(source, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                       sizeof to);
            timespec stamp[2]{};
            int got = 0;
            // Both have come well within five seconds, or the pair is lost.
            while (got < 2) {
                pollfd p{sink, POLLIN, 0};
                if (poll(&p, 1, 5000) <= 0) break;
                iovec iov{payload.data(), payload.size()};
                alignas(cmsghdr) char control[128];
                msghdr msg{};
                msg.msg_iov = &iov;
                msg.msg_iovlen = 1;
                msg.msg_control = control;
                msg.msg_controllen = sizeof control;
                if (recvmsg(sink, &msg, 0) < 0) break;
                for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
                    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS)
                        std::memcpy(&stamp[got], CMSG_DATA(c), sizeof stamp[got]);
                ++got;
            }
            if (got < 2) break;
            spacings.push_back(static_cast<double>(stamp[1].tv_sec - stamp[0].tv_sec) * 1e6 +
                               static_cast<double>(stamp[1].tv_nsec - stamp[0].tv_nsec) / 1e3);
        }
    }
    if (sink >= 0) close(sink);
    if (source >= 0) close(source);
    return spacings;
}

TEST_P(pair_spacing, is_the_serialization_time_within_five_percent) {
    const emulated_path path({"100M", GetParam(), "1000p", "", ""});
    auto spacings = pair_spacings(path, 9);
    ASSERT_EQ(spacings.size(), 9u) << "pairs lost";
    std::sort(spacings.begin(), spacings.end());
    // The median: a loaded machine may hold up the odd write. The sanitizers' build of the
    // emulator takes longer over each packet (126 us once): there its spacing is checked, its
    // precision in the plain build.
    EXPECT_NEAR(spacings[spacings.size() / 2], 120.0, vexa_test::sanitized_build ? 18.0 : 6.0)
            << "least " << spacings.front() << " us, most " << spacings.back() << " us";
}

INSTANTIATE_TEST_SUITE_P(pathemu, pair_spacing, testing::Values(100.0, 200.0));

// The server sends (iperf3 -R) for 5 s after a second of start-up; the rate counts whole IP
// datagrams, so the goodput of full segments is rate x 1448 / 1500 (TCP and IP headers with the
// timestamp option).
TEST(pathemu, bulk_tcp_flow_reaches_the_rate_within_five_percent) {
    const double rate = 100e6;
    const emulated_path path({"100M", 10, "250000", "", ""});
    const auto server = iperf3_server(path);
    const auto r = vexa_test::run(
            {"iperf3", "-c", emulated_path::server_address(), "-R", "-t", "5", "-O", "1", "-J"}, 60,
            path.client().name());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    static const std::regex received(R"("sum_received":\s*\{[^}]*"bits_per_second":\s*([0-9.e+]+))");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, received)) << r.out;
    const double ip_rate = std::stod(m[1]) * 1500 / 1448;
    EXPECT_NEAR(ip_rate / rate, 1.0, 0.05) << "goodput " << m[1];
}

// 20 Mbit/s of datagrams into a 10 Mbit/s path with a queue of 25 packets: the queue stays full,
// so every round trip waits for 25 full-size packets ahead of it (30 ms) besides the delay, and
// the rest of the flood is dropped at the tail. SIGTERM then ends the emulator with its counters.
TEST(pathemu, full_drop_tail_queue_adds_its_drain_time_and_drops_the_rest) {
    emulated_path path({"10M", 5, "25p", "", ""});
    round_trips t;
    // In about one flood of eight not one ping comes through the full queue (seen with 40 and
    // with 80 pings 23 ms apart; the cause is not known): then the flood runs once more.
    for (int flood_run = 0; flood_run < 2 && !(t.min > 0); ++flood_run) {
        const auto server = iperf3_server(path);
        vexa_test::child flood(
                {"iperf3", "-c", emulated_path::server_address(), "-u", "-b", "20M", "-l", "1472", "-t", "3"},
                path.client().name());
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        // A ping that finds the queue full is dropped like the flood's datagrams: 40 of them, so
        // that some come through even where the queue is rarely short of full (a sanitizer build
        // lost 20).
        t = ping(path, 40);
        flood.wait(30);
    }
    ASSERT_GT(t.min, 0) << "no reply";
    EXPECT_NEAR(t.median, 10 + 30, 4);

    const auto& end = path.stop();
    EXPECT_FALSE(end.timed_out);
    EXPECT_EQ(end.status, 0);
    static const std::regex counters(
            R"(^pathemu: a->b delivered (\d+) \(\d+ bytes\) dropped (\d+) )"
            R"(write-failed 0; b->a delivered \d+ \(\d+ bytes\) dropped 0 write-failed 0\n$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(end.err, m, counters)) << end.err;
    // About half of 3 s of 20 Mbit/s in 1500-byte datagrams is dropped.
    EXPECT_GT(std::stoul(m[2]), 1500u);
}

} // namespace
