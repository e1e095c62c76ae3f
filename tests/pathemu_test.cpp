// ctest label: root
// ctest run: alone
// The path emulator as tests and benchmarks use it: round trips of twice the one-way delay, a bulk
// TCP flow at the configured rate, a full drop-tail queue that adds its own drain time and drops
// the rest, back-to-back packets spaced by their serialization time after long waits too,
// delivery in batches and jitter that keeps the order, and a clean end on SIGTERM.

#include "support/emulated_path.hpp"
#include "support/inside_netns.hpp"
#include "support/process.hpp"
#include "support/sanitized.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cmath>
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
#include <utility>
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

// Trains of 1500-byte datagrams sent back to back, each train after the one before has arrived, so
// that the emulator waits a whole one-way delay before it writes the first packet. The receiving
// socket's kernel stamps give each packet's arrival (us from the train's first) in the order the
// train was sent (each datagram carries its number); a train with a packet lost or out of order
// ends the trains.
struct train_arrivals {
    std::vector<std::vector<double>> trains;
    bool in_order = true;
};

// A socket in the namespace: bound to the port and stamping arrivals where bound, else unbound.
int udp_socket(const std::string& netns, std::uint16_t port) {
    return vexa_test::in_netns(netns, [port] {
        const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s < 0 || port == 0) return s;
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(port);
        const int on = 1;
        if (bind(s, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
            setsockopt(s, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
            close(s);
            return -1;
        }
        return s;
    });
}

// The next datagram's number and kernel stamp (us), or a number of -1 where none came in 5 s.
std::pair<int, double> receive_stamped(int sink, std::vector<char>& buffer) {
    pollfd p{sink, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return {-1, 0};
    iovec iov{buffer.data(), buffer.size()};
    alignas(cmsghdr) char control[128];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (recvmsg(sink, &msg, 0) < static_cast<ssize_t>(sizeof(int))) return {-1, 0};
    timespec stamp{};
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS)
            std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
    int number = 0;
    std::memcpy(&number, buffer.data(), sizeof number);
    // The seconds modulo 1000 (send_trains takes a wrap): a double of microseconds since 1970
    // keeps only quarters of one.
    return {number,
            static_cast<double>(stamp.tv_sec % 1000) * 1e6 + static_cast<double>(stamp.tv_nsec) / 1e3};
}

train_arrivals send_trains(const emulated_path& path, int length, int trains) {
    constexpr std::uint16_t port = 9;
    const int sink = udp_socket(path.server().name(), port);
    const int source = udp_socket(path.client().name(), 0);
    train_arrivals got;
    if (sink >= 0 && source >= 0) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        inet_pton(AF_INET, emulated_path::server_address().c_str(), &to.sin_addr);
        std::vector<char> payload(1472, 'x');
        for (int k = 0; k < trains && got.in_order; ++k) {
            for (int i = 0; i < length; ++i) {
                std::memcpy(payload.data(), &i, sizeof i);
                sendto(source, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                       sizeof to);
            }
            std::vector<double> at;
            double first = 0;
            for (int i = 0; i < length; ++i) {
                const auto [number, stamp] = receive_stamped(sink, payload);
                if (number != i) {
                    got.in_order = number < 0; // lost: no verdict on the order
                    break;
                }
                if (i == 0) first = stamp;
                at.push_back(stamp >= first ? stamp - first : stamp + 1e9 - first); // across a wrap
            }
            if (static_cast<int>(at.size()) < length) break;
            got.trains.push_back(at);
        }
    }
    if (sink >= 0) close(sink);
    if (source >= 0) close(source);
    return got;
}

// Back-to-back packets should leave one serialization time apart: 120 us at 100 Mbit/s, 12 at
// 1 Gbit/s. A late wake-up used to put a pair out almost together, then its second packet 12 to
// 20 us late; at 1 Gbit/s a wait of one packet's time, slept whole, woke so late that most of a
// train went out together (3 us apart).
struct spacing_case {
    const char* rate;
    double delay_ms;
    int length; // packets a train, 2: pairs
    double gap_us;
    double within_us;
};

void PrintTo(const spacing_case& c, std::ostream* os) {
    *os << c.rate << " " << c.delay_ms << " ms, trains of " << c.length;
}

class spacing : public testing::TestWithParam<spacing_case> {};

TEST_P(spacing, is_the_serialization_time) {
    const auto& c = GetParam();
    const emulated_path path({c.rate, c.delay_ms, "1000p", "", ""});
    // The median gap of 9 trains: a loaded machine may hold up the odd write; and up to three
    // series, for a spell in which it holds up most. A pace that is wrong (a rate ignored, halved
    // or doubled, or a packet that waits for a late wake-up) misses in all of them.
    std::string medians;
    for (int series = 0; series < 3; ++series) {
        const auto got = send_trains(path, c.length, 9);
        ASSERT_EQ(got.trains.size(), 9u) << "trains lost";
        std::vector<double> gaps;
        for (const auto& at : got.trains)
            for (std::size_t i = 1; i < at.size(); ++i) gaps.push_back(at[i] - at[i - 1]);
        std::sort(gaps.begin(), gaps.end());
        const double median = gaps[gaps.size() / 2];
        if (std::fabs(median - c.gap_us) <= c.within_us) return;
        medians += " " + std::to_string(median);
    }
    ADD_FAILURE() << "the median gap of each series, us (" << c.gap_us << " +- " << c.within_us
                  << "):" << medians;
}

// 1 us at 100 Mbit/s (0.8%, where pairgap reads its figure from pairs): after a wait of a whole
// delay the first packet of a pair ran through the far side's receive path cold and was stamped
// 1-2 us later than the second, and pairs came 117.5 us apart, +2% at the rate. 25% at 1 Gbit/s,
// where the first write after an idle spell takes longer than a packet's time and holds up the
// one after it (the median of 15 gaps a train stays clear).
INSTANTIATE_TEST_SUITE_P(pathemu, spacing,
                         testing::Values(spacing_case{"100M", 100, 2, 120, 1},
                                         spacing_case{"100M", 200, 2, 120, 1},
                                         spacing_case{"1G", 100, 16, 12, 3}));

// -b 2 at 100 Mbit/s: a train of 64 (7.7 ms at the rate) comes in 4 or 5 batches, each written at
// once (its packets microseconds apart, not 120), one period after the other; the batches between
// the first and the last carry the rate.
TEST(pathemu, batches_come_together_a_period_apart_at_the_rate) {
    const emulated_path path({"100M", 5, "1000p", "", "", {"-b", "2"}});
    const auto got = send_trains(path, 64, 3);
    ASSERT_EQ(got.trains.size(), 3u) << "trains lost";
    for (const auto& at : got.trains) {
        std::vector<std::size_t> ends; // the last packet of each batch
        for (std::size_t i = 0; i < at.size(); ++i)
            if (i + 1 == at.size() || at[i + 1] - at[i] > 500) ends.push_back(i);
        ASSERT_GE(ends.size(), 4u);
        ASSERT_LE(ends.size(), 5u);
        for (std::size_t b = 1; b < ends.size(); ++b)
            EXPECT_NEAR(at[ends[b]] - at[ends[b - 1]], 2000, 300) << "batch " << b;
        const std::size_t last_whole = ends[ends.size() - 2];
        const auto packets = static_cast<double>(last_whole - ends[0]);
        EXPECT_NEAR(packets * 1500 * 8 / (at[last_whole] - at[ends[0]]), 100.0, 15.0) << "Mbit/s";
    }
}

// -j 1 at 100 Mbit/s: each packet's delay varies by up to a millisecond (8 packets' time), so the
// gaps of a train vary far more than a loaded machine's timing does, but no packet overtakes
// another, and the train takes its serialization time give or take the jitter.
TEST(pathemu, jitter_varies_the_gaps_and_keeps_the_order) {
    const emulated_path path({"100M", 5, "1000p", "", "", {"-j", "1"}});
    const auto got = send_trains(path, 64, 3);
    EXPECT_TRUE(got.in_order);
    ASSERT_EQ(got.trains.size(), 3u) << "trains lost";
    double widest = 0;
    for (const auto& at : got.trains) {
        for (std::size_t i = 1; i < at.size(); ++i) widest = std::max(widest, at[i] - at[i - 1]);
        EXPECT_GT(at.back(), 63 * 120.0 - 1000 - 50);
        EXPECT_LT(at.back(), 63 * 120.0 + 1000 + 500);
    }
    EXPECT_GT(widest, 400) << "no gap widened by the jitter";
}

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

// 20 Mbit/s of datagrams into a 10 Mbit/s path with a queue of 25 packets, in bursts of 5 (one
// every 3 ms): the queue refills to 25 with each burst and is never shorter than 22, so every
// round trip waits for 22 to 25 full-size packets ahead of it (26 to 30 ms) besides the delay, and
// the rest of the flood is dropped at the tail. SIGTERM then ends the emulator with its counters.
TEST(pathemu, full_drop_tail_queue_adds_its_drain_time_and_drops_the_rest) {
    emulated_path path({"10M", 5, "25p", "", ""});
    const auto server = iperf3_server(path);
    // Paced evenly at exactly twice the drain, the flood's next datagram came as a slot freed, and
    // a ping found room only by the sender's lateness: 0 to 29 of 40 came through, none in about
    // one flood of eight. Between bursts the queue drains by two and a half packets.
    vexa_test::child flood(
            {"iperf3", "-c", emulated_path::server_address(), "-u", "-b", "20M/5", "-l", "1472", "-t", "3"},
            path.client().name());
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    // A ping that finds the queue full is dropped like the flood's datagrams.
    const auto t = ping(path, 40);
    flood.wait(30);
    ASSERT_GT(t.min, 0) << "no reply";
    EXPECT_GE(t.median, 10 + 26 - 1.0);
    EXPECT_LE(t.median, 10 + 30 + 3.0);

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
