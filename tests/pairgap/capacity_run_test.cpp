// ctest label: unit
#include "pairgap/capacity_run.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <vector>

namespace {

// Loads that send at a fixed pace: where each pair pause falls in the load's period decides
// whether a load packet lands between the pair's two. A fixed pause falls in one place every time,
// and once that place splits a pair it splits all that follow.
struct paced_load {
    const char* why;
    double period; // seconds
};
const paced_load paced_loads[] = {
        {"a 1 ms timer's tick", 0.001},
        {"60% of 10 Mbit/s in 1490-byte packets", 0.001988},
        {"every other 1 ms tick", 0.002},
        {"50% of 10 Mbit/s", 0.0024},
        {"70% of 10 Mbit/s, 1 ms ticks apart in threes", 0.0033},
        {"a packet every 5 ms", 0.005},
};

TEST(pair_pauses, fall_all_over_any_paced_loads_period) {
    using namespace pairgap::capacity_schedule;
    for (const paced_load& load : paced_loads) {
        SCOPED_TRACE(load.why);
        // A round's pairs, from the start of a run and well into it.
        for (const int from : {1, 9, 500, 20000}) {
            SCOPED_TRACE(from);
            std::vector<int> quarters(4, 0);
            for (int n = from; n < from + 64; ++n) {
                const double pause = pairgap::pair_pause(n);
                ASSERT_GE(pause, pair_pause_least);
                ASSERT_LT(pause, pair_pause_least + pair_pause_spread);
                const double phase = std::fmod(pause, load.period) / load.period;
                ++quarters[static_cast<std::size_t>(std::min(3.0, std::floor(phase * 4)))];
            }
            // 16 each were even; a fixed pause puts all 64 in one.
            for (const int q : quarters) EXPECT_GE(q, 8);
        }
    }
}

pairgap::capacity_probe train_replied_over(double seconds) {
    pairgap::capacity_probe p;
    p.bytes = 1500;
    p.requests = 12;
    for (int i = 0; i < p.requests; ++i) {
        p.sent.push_back(0.001 * i / 1000);
        p.received.push_back(0.002 + seconds * i / (p.requests - 1));
    }
    return p;
}

// In seconds, the pair pause on top of what a train asks for.
TEST(pauses_after, a_train_refills_the_bucket_then_a_pair_pause) {
    using namespace pairgap::capacity_schedule;
    pairgap::capacity_probe pair;
    pair.requests = 2;
    pair.sent = {0, 0.000003};
    pair.received = {0.002, 0.0032};
    struct row {
        const char* why;
        pairgap::capacity_probe probe;
        double before_pair; // seconds
    };
    const row rows[] = {
            {"a pair", pair, 0},
            {"a train whose replies took 13.2 ms", train_replied_over(0.0132), 0.0264},
            {"a train whose replies took 0.8 s", train_replied_over(0.8), refill_most},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.why);
        for (const int n : {3, 4})
            EXPECT_NEAR(pairgap::pause_after(r.probe, n), r.before_pair + pairgap::pair_pause(n), 1e-9);
    }
}

} // namespace
