// ctest label: unit
#include "pairgap/capacity.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

namespace {

using pairgap::capacity_probe;

// 1500-byte probes through a 10 Mbit/s bottleneck: 1.2 ms apart.
constexpr int bytes = 1500;
constexpr double gap = 1.2e-3;
constexpr double base = 1e-3; // the path's round trip without queues
constexpr double lost = std::numeric_limits<double>::quiet_NaN();

// A pair sent send seconds apart whose first reply took rtt1 and came recv before the second.
capacity_probe pair(double rtt1, double recv, double send = 5e-6) {
    return {bytes, {0, send}, {rtt1, rtt1 + recv}};
}

// A train whose replies came with the given gaps (its first after rtt), its requests sent
// send seconds apart; lost: the indexes that got no reply.
capacity_probe train(double rtt, const std::vector<double>& gaps, double send = 5e-6,
                     const std::vector<int>& missing = {}) {
    capacity_probe p;
    p.bytes = bytes;
    double t = rtt;
    for (std::size_t i = 0; i <= gaps.size(); ++i) {
        if (i > 0) t += gaps[i - 1];
        p.sent.push_back(static_cast<double>(i) * send);
        p.received.push_back(t);
    }
    for (const int i : missing) p.received[static_cast<std::size_t>(i)] = lost;
    return p;
}

std::vector<double> gaps(int n, double each) {
    return std::vector<double>(static_cast<std::size_t>(n), each);
}

// Past an n-packet burst at the line's rate (1 Gbit/s), the bucket's rate.
std::vector<double> burst_gaps(int burst, int n) {
    std::vector<double> g = gaps(burst - 1, 12e-6);
    const std::vector<double> rest = gaps(n - burst, gap);
    g.insert(g.end(), rest.begin(), rest.end());
    return g;
}

// Under load: every other gap widened by a cross packet, so a train runs at 2/3 of the rate.
std::vector<double> loaded_gaps(int n) {
    std::vector<double> g;
    for (int i = 0; i < n; ++i) g.push_back(i % 2 ? 2 * gap : gap);
    return g;
}

std::vector<capacity_probe> compression() {
    std::vector<capacity_probe> probes;
    for (int i = 0; i < 3; ++i) probes.push_back(train(base, loaded_gaps(63)));
    // Clean pairs: neither reply queued.
    for (int i = 0; i < 8; ++i) probes.push_back(pair(base + 1e-7 * i, gap));
    // Spread by a cross packet at the bottleneck: the second reply waited.
    for (int i = 0; i < 12; ++i) probes.push_back(pair(base + 2e-4, 2 * gap));
    // Compressed after it: the first reply waited behind a burst on the 100 Mbit/s link, the
    // second caught up. The smallest interval is then that link's.
    for (int i = 0; i < 3; ++i) probes.push_back(pair(base + 3e-3, gap / 10));
    return probes;
}

std::vector<capacity_probe> bucket() {
    // A 16 KB bucket: 11 packets at the line's rate, then 1.2 ms apart. Pairs never see it.
    std::vector<capacity_probe> probes;
    for (int i = 0; i < 3; ++i) probes.push_back(train(base, burst_gaps(11, 64)));
    for (int i = 0; i < 20; ++i) probes.push_back(pair(base, 12e-6));
    return probes;
}

std::vector<capacity_probe> sender_limited() {
    // The host itself: the replies come as the requests left, 10 us apart.
    std::vector<capacity_probe> probes;
    for (int i = 0; i < 3; ++i) probes.push_back(train(20e-6, gaps(63, 10e-6), 10e-6));
    for (int i = 0; i < 20; ++i) probes.push_back(pair(20e-6, 10e-6 + 1e-8 * i, 10e-6));
    return probes;
}

std::vector<capacity_probe> paced_burst() {
    // A bucket's burst at a line the sender cannot outrun: pairs pass within the burst at the
    // sender's pace, and only the trains' tails, paced by the sender too, bound the rate.
    std::vector<capacity_probe> probes;
    std::vector<double> g = gaps(42, 1e-6);
    const std::vector<double> tail = gaps(21, 15e-6);
    g.insert(g.end(), tail.begin(), tail.end());
    for (int i = 0; i < 3; ++i) probes.push_back(train(20e-6, g, 12e-6));
    for (int i = 0; i < 20; ++i) probes.push_back(pair(20e-6, 10e-6, 10e-6));
    return probes;
}

std::vector<capacity_probe> overloaded() {
    // Cross traffic fills the replies' queue: one of its packets between every two replies, and
    // replies lost within each train.
    std::vector<capacity_probe> probes;
    for (int i = 0; i < 3; ++i) probes.push_back(train(0.1, gaps(63, 2 * gap), 5e-6, {5, 17, 30, 41}));
    for (int i = 0; i < 20; ++i) probes.push_back(pair(0.1, 2 * gap));
    return probes;
}

std::vector<capacity_probe> spread() {
    // No two pairs alike and no train: nothing to stand behind.
    std::vector<capacity_probe> probes;
    for (int i = 0; i < 20; ++i) probes.push_back(pair(base + 1e-4 * (i % 7), gap * (1 + 0.11 * i)));
    return probes;
}

std::vector<capacity_probe> lossy_pairs() {
    std::vector<capacity_probe> probes = compression();
    for (int i = 0; i < 6; ++i) probes.push_back({bytes, {0, 5e-6}, {base, lost}});
    return probes;
}

struct verdict_case {
    const char* why;
    std::vector<capacity_probe> probes;
    std::string lines; // the whole output, or its beginning where prefix
    bool prefix;
    const char* status;
    std::vector<int> basis; // the probes the figure or the bound rests on, by index
};

std::vector<int> indices(int from, int to) {
    std::vector<int> v;
    for (int i = from; i <= to; ++i) v.push_back(i);
    return v;
}

void PrintTo(const verdict_case& c, std::ostream* os) {
    *os << c.why;
}

const verdict_case verdict_cases[] = {
        {"compression after the bottleneck: the clean pairs, not the narrowest", compression(),
         "capacity 10.000 Mbit/s from 8 pairs", false, "measured", indices(3, 10)},
        {"a token bucket's burst: the trains past it, and the burst", bucket(),
         "capacity 10.000 Mbit/s from 3 trains\nshaper: 10.0 Mbit/s sustained, burst 16350 bytes (tc ... tbf "
         "rate 10.1mbit burst 16503)",
         false, "measured", indices(0, 2)},
        // A path faster than the sender, or a bucket larger than the trains: no bound either way.
        {"the sender's pace: what passed at it, no bound", sender_limited(),
         "capacity unknown: a burst of more than 96000 bytes passed at 1200.000 Mbit/s", false, "unknown",
         indices(0, 2)},
        {"the sender's pace behind a burst: the trains' tails, not the pairs", paced_burst(),
         "capacity unknown: a burst of more than 96000 bytes passed at 800.000 Mbit/s", false, "unknown",
         indices(0, 2)},
        {"a reply queue that overflows: unknown",
         overloaded(),
         "capacity unknown: 3 of 3 trains lost replies amid the others",
         true,
         "unknown",
         {}},
        {"pairs that lose replies: unknown",
         lossy_pairs(),
         "capacity unknown: 6 of 29 pairs lost a reply",
         true,
         "unknown",
         {}},
        {"no agreement: unknown, with the candidates",
         spread(),
         "capacity unknown: 1 of 20 pairs crossed unqueued, 1 of them agree within 3% (the clean pairs' "
         "median 10.000, smallest interval 10.000 Mbit/s)",
         false,
         "unknown",
         {}},
        {"nothing came back",
         {{bytes, {0, 5e-6}, {lost, lost}}},
         "capacity unknown: no probe came back whole",
         false,
         "unknown",
         {}},
};

class verdict : public ::testing::TestWithParam<verdict_case> {};

TEST_P(verdict, lines) {
    const verdict_case& c = GetParam();
    const pairgap::capacity_verdict v = pairgap::judge_capacity(c.probes);
    const std::string lines = pairgap::capacity_lines(v);
    if (c.prefix)
        EXPECT_EQ(lines.substr(0, c.lines.size()), c.lines) << lines;
    else
        EXPECT_EQ(lines, c.lines);
    EXPECT_STREQ(pairgap::status_name(v.status), c.status);
    EXPECT_EQ(v.basis, c.basis);
    // A figure counts the probes it rests on, and so does what passed at the sender's pace.
    if (!v.basis.empty()) {
        EXPECT_EQ(v.samples, static_cast<int>(v.basis.size()));
    }
    // A figure only where it is measured; bounds around it.
    if (v.status == pairgap::capacity_status::measured) {
        EXPECT_LE(v.low, v.bits_per_second);
        EXPECT_GE(v.high, v.bits_per_second);
        EXPECT_GT(v.samples, 0);
    } else if (v.status == pairgap::capacity_status::unknown) {
        EXPECT_EQ(v.bits_per_second, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(pairgap, verdict, ::testing::ValuesIn(verdict_cases));

} // namespace
