// ctest label: unit
// A capacity run's record read back gives the probes the judge took, to the last bit: a figure
// judged again from it must not move by a rounding.

#include "pairgap/probe_record.hpp"

#include "support/probe_record.hpp"
#include "support/temp_dir.hpp"

#include <cmath>
#include <fstream>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

namespace {

// The very double, not one within a rounding of it; NaN where no reply came.
bool same_double(double a, double b) {
    return std::isnan(a) ? std::isnan(b) : a == b;
}

TEST(probe_record, reads_back_the_very_doubles) {
    const double none = std::numeric_limits<double>::quiet_NaN();
    pairgap::capacity_probe train;
    train.bytes = 1500;
    train.requests = 3;
    // Times as the run's clock gives them: differences of doubles, no whole nanoseconds.
    train.began = 0.1 + 0.2;
    train.sent = {0.30000000000000004, 0.300002517, 1.0 / 3};
    train.received = {0.3012345678901234, none, 12345.678901234567};
    train.dropped = 1;
    pairgap::capacity_probe pair;
    pair.bytes = 9000;
    pair.requests = 2;
    pair.sent = {2e-7, 2.5e-7};
    pair.received = {none, none};
    // A probe whose first send failed: nothing left, nothing to time.
    pairgap::capacity_probe unsent;
    unsent.bytes = 1500;
    unsent.requests = 2;
    unsent.began = 3;
    const std::vector<pairgap::capacity_probe> probes{train, pair, unsent};

    const vexa_test::temp_dir dir("probe-record");
    const std::string path = dir.path() + "/run.txt";
    std::ofstream(path) << pairgap::probe_record(probes);
    const std::vector<pairgap::capacity_probe> back = vexa_test::read_probe_record(path);
    ASSERT_EQ(back.size(), probes.size());
    for (std::size_t i = 0; i < probes.size(); ++i) {
        SCOPED_TRACE(i);
        const pairgap::capacity_probe& p = probes[i];
        const pairgap::capacity_probe& q = back[i];
        EXPECT_EQ(q.bytes, p.bytes);
        EXPECT_EQ(q.dropped, p.dropped);
        EXPECT_TRUE(same_double(q.start(), p.start())) << q.start() << " " << p.start();
        ASSERT_EQ(q.sent.size(), p.sent.size());
        ASSERT_EQ(q.received.size(), p.sent.size());
        for (std::size_t k = 0; k < p.sent.size(); ++k) {
            EXPECT_TRUE(same_double(q.sent[k], p.sent[k])) << k;
            EXPECT_TRUE(same_double(q.received[k], p.received[k])) << k;
        }
    }
}

} // namespace
