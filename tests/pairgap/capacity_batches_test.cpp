// ctest label: unit
// Links that deliver in batches: a train's rate over its whole batches, the batches told from a
// bucket's burst and from cross traffic's bunching, and the verdict where most trains came so.

#include "pairgap/capacity.hpp"
#include "pairgap/capacity_run.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

namespace {

using pairgap::capacity_probe;

constexpr int bytes = 1500;
constexpr double write_gap = 3e-6; // the emulator writes a batch's packets this far apart
constexpr double base = 1e-3;      // one way, without queues

// The next multiple of period after t, plus phase.
double delivered(double t, double period, double phase) {
    return phase + std::ceil((t - phase) / period) * period;
}

// A train of n requests sent back to back over a link of packet time gap each way, delivered in
// batches of period (phases apart) on the way back, and on the way out too where both_ways.
capacity_probe batched(int n, double gap, double period, double phase, bool both_ways = false) {
    capacity_probe p;
    p.bytes = bytes;
    double out_free = 0, back_free = 0, last_out = -1, last_back = -1;
    int in_out = 0, in_back = 0;
    for (int i = 0; i < n; ++i) {
        p.sent.push_back(i * 5e-6);
        out_free = std::max(out_free, p.sent.back()) + gap;
        double at = out_free + base;
        if (both_ways) {
            const double batch = delivered(at, period, 0.37 * period);
            in_out = batch == last_out ? in_out + 1 : 0;
            last_out = batch;
            at = batch + in_out * write_gap;
        }
        back_free = std::max(back_free, at) + gap;
        const double batch = delivered(back_free + base, period, phase);
        in_back = batch == last_back ? in_back + 1 : 0;
        last_back = batch;
        p.received.push_back(batch + in_back * write_gap);
    }
    p.requests = n;
    return p;
}

struct batch_case {
    const char* name;
    capacity_probe train;
    double rate; // bit/s
};

void PrintTo(const batch_case& c, std::ostream* os) {
    *os << c.name;
}

const batch_case batch_cases[] = {
        {"100 Mbit/s, 1 ms, early phase", batched(128, 120e-6, 1e-3, 0.1e-3), 100e6},
        {"100 Mbit/s, 1 ms, late phase", batched(128, 120e-6, 1e-3, 0.9e-3), 100e6},
        {"100 Mbit/s, 4 ms, both ways", batched(128, 120e-6, 4e-3, 1.3e-3, true), 100e6},
        {"50 Mbit/s, 2 ms, both ways", batched(128, 240e-6, 2e-3, 0.5e-3, true), 50e6},
        {"10 Mbit/s, 5 ms", batched(64, 1.2e-3, 5e-3, 2e-3), 10e6},
};

class whole_batches : public ::testing::TestWithParam<batch_case> {};

// The rate of the whole batches holds the link's: not the first and last batch, which hold part of
// a period, nor the second, where the requests' batches idled the replies' link.
TEST_P(whole_batches, give_the_links_rate) {
    const batch_case& c = GetParam();
    const pairgap::detail::train_view t = pairgap::detail::look_at_train(c.train);
    ASSERT_TRUE(t.batched);
    EXPECT_NEAR(t.rate, c.rate, 0.016 * c.rate);
    EXPECT_FALSE(t.even);
    EXPECT_FALSE(t.burst);
}

INSTANTIATE_TEST_SUITE_P(pairgap, whole_batches, ::testing::ValuesIn(batch_cases));

capacity_probe with_gaps(const std::vector<double>& gaps) {
    capacity_probe p;
    p.bytes = bytes;
    double t = base;
    p.sent.push_back(0);
    p.received.push_back(t);
    for (std::size_t i = 0; i < gaps.size(); ++i) {
        t += gaps[i];
        p.sent.push_back(static_cast<double>(i + 1) * 5e-6);
        p.received.push_back(t);
    }
    return p;
}

// Gaps of a train whose replies came n at a time, the groups gap_a and gap_b apart by turns.
capacity_probe bunched(int groups, int n, double gap_a, double gap_b) {
    std::vector<double> gaps;
    for (int g = 0; g < groups; ++g) {
        if (g > 0) gaps.push_back(g % 2 ? gap_a : gap_b);
        for (int k = 1; k < n; ++k) gaps.push_back(12e-6);
    }
    return with_gaps(gaps);
}

std::vector<double> spread(int n, double head_gap, int head, double gap) {
    std::vector<double> g;
    for (int i = 0; i < n; ++i) g.push_back(i < head ? head_gap : gap);
    return g;
}

// Groups with no one period between them are no batches: a bucket's burst, cross traffic's
// bunching, a train one packet at a time.
TEST(batches, are_not_seen_where_no_period_holds) {
    const struct {
        const char* name;
        capacity_probe train;
    } cases[] = {
            {"evenly spaced", with_gaps(spread(63, 1.2e-3, 0, 1.2e-3))},
            {"a bucket's burst of 11", with_gaps(spread(63, 12e-6, 10, 1.2e-3))},
            {"bunches of 3, 2.4 and 6 ms apart", bunched(21, 3, 2.4e-3, 6e-3)},
            {"single packets, 1 and 2 ms apart", bunched(40, 1, 1e-3, 2e-3)},
    };
    for (const auto& c : cases) {
        const pairgap::detail::train_view t = pairgap::detail::look_at_train(c.train);
        EXPECT_FALSE(t.batched) << c.name;
        EXPECT_FALSE(t.few_batches) << c.name;
    }
}

// Pairs that came within one batch are as close as the host writes them: where most trains came
// in batches of one period, the trains' whole batches give the figure, not the pairs.
TEST(batches, give_the_figure_over_pairs_in_one_batch) {
    std::vector<capacity_probe> probes;
    for (int i = 0; i < 5; ++i) probes.push_back(batched(128, 120e-6, 1e-3, 0.2e-3 * i));
    for (int i = 0; i < 40; ++i) probes.push_back({bytes, {0, 5e-6}, {2 * base, 2 * base + write_gap}});
    const pairgap::capacity_verdict v = pairgap::judge_capacity(probes);
    EXPECT_EQ(v.rule, pairgap::capacity_rule::batches);
    EXPECT_EQ(v.status, pairgap::capacity_status::measured);
    EXPECT_NEAR(v.bits_per_second, 100e6, 1.6e6);
    EXPECT_EQ(v.basis, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(v.from_trains);
    EXPECT_FALSE(pairgap::shows_shaper(v));
    EXPECT_EQ(pairgap::capacity_lines(v).substr(pairgap::capacity_lines(v).find('\n')),
              "\nbatches: replies came in batches every 1.000 ms");
}

// Batches of no one period across the trains, or too few whole ones, say no rate.
TEST(batches, without_one_period_or_enough_whole_ones_say_no_figure) {
    std::vector<capacity_probe> mixed;
    for (int i = 0; i < 3; ++i) mixed.push_back(batched(128, 120e-6, 1e-3, 0.3e-3));
    for (int i = 0; i < 3; ++i) mixed.push_back(batched(128, 120e-6, 4e-3, 0.3e-3));
    std::vector<capacity_probe> short_trains;
    for (int i = 0; i < 5; ++i) short_trains.push_back(batched(40, 120e-6, 1e-3, 0.3e-3));
    const struct {
        const char* name;
        std::vector<capacity_probe> probes;
        const char* reason;
    } cases[] = {
            {"1 and 4 ms", mixed, "the trains came in batches, not at one period"},
            {"short trains", short_trains,
             "the trains came in batches every 1.000 ms: too few whole batches agree on a rate"},
    };
    for (const auto& c : cases) {
        const pairgap::capacity_verdict v = pairgap::judge_capacity(c.probes);
        EXPECT_EQ(v.rule, pairgap::capacity_rule::batches_hide) << c.name;
        EXPECT_EQ(v.status, pairgap::capacity_status::unknown) << c.name;
        EXPECT_FALSE(v.firm) << c.name;
        EXPECT_EQ(v.reason.substr(0, std::string(c.reason).size()), c.reason) << c.name;
    }
}

// A train that spans too few whole batches for a rate doubles; one that spans enough does not.
TEST(batches, too_few_whole_grow_the_train) {
    const struct {
        capacity_probe train;
        int next;
    } cases[] = {
            {batched(64, 120e-6, 4e-3, 1.3e-3, true), 128}, // three batches or four
            {batched(64, 120e-6, 1e-3, 0.3e-3), 128},       // 50 packets in whole batches
            {batched(64, 24e-6, 1e-3, 0.9e-3), 128},        // 500 Mbit/s: two batches
            {batched(128, 120e-6, 1e-3, 0.3e-3), 128},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pairgap::next_train(c.train.requests, c.train, bytes, 1024), c.next) << c.train.requests;
}

} // namespace
