// ctest label: unit
#include "pairgap/stats.hpp"

#include "support/case_name.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <list>
#include <ostream>
#include <string>
#include <vector>

namespace {

struct stats_case {
    const char* why;
    std::vector<double> values;
    double mean, variance, unbiased, low, high;
};

// d = 1.96 * sqrt(100 / 3) = 11.3161...
const double d102030 = 1.96 * std::sqrt(100.0 / 3.0);

const stats_case stats_cases[] = {
        {"ten twenty thirty", {10, 20, 30}, 20, 200.0 / 3.0, 100, 20 - d102030, 20 + d102030},
        {"equal values: no width", {5, 5, 5}, 5, 0, 0, 5, 5},
        {"single value: unbiased variance stays 0", {7.5}, 7.5, 0, 0, 7.5, 7.5},
        {"two values", {1, 3}, 2, 1, 2, 2 - 1.96, 2 + 1.96},
        // The mean of the squares falls a rounding step below the squared mean here.
        {"rounding below zero gives exactly 0", {0.1, 0.1, 0.1}, 0.1, 0, 0, 0.1, 0.1},
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const stats_case& c, std::ostream* os) {
    *os << c.why;
}

class stats_table : public ::testing::TestWithParam<stats_case> {};

TEST_P(stats_table, summarises_the_range) {
    const stats_case& c = GetParam();
    const pairgap::basic_stats<double> s(c.values.begin(), c.values.end());
    EXPECT_EQ(s.count(), c.values.size());
    EXPECT_DOUBLE_EQ(s.mean(), c.mean);
    EXPECT_DOUBLE_EQ(s.variance(), c.variance);
    EXPECT_DOUBLE_EQ(s.unbiased_variance(), c.unbiased);
    EXPECT_GE(s.variance(), 0.0);
    EXPECT_DOUBLE_EQ(pairgap::mean(c.values.begin(), c.values.end()), c.mean);
    const auto ci = pairgap::confidence_interval(c.values.begin(), c.values.end(), 1.96);
    EXPECT_NEAR(ci.first, c.low, 1e-12);
    EXPECT_NEAR(ci.second, c.high, 1e-12);
}

INSTANTIATE_TEST_SUITE_P(cases, stats_table, ::testing::ValuesIn(stats_cases),
                         vexa_test::case_name<stats_case>);

TEST(stats, rounding_case_really_rounds_below_zero) {
    // Guards the table's rounding row: the naive formula must go negative for it.
    double sum = 0, squares = 0;
    for (int i = 0; i < 3; ++i) {
        sum += 0.1;
        squares += 0.1 * 0.1;
    }
    EXPECT_LT(squares / 3 - (sum / 3) * (sum / 3), 0.0);
}

TEST(stats, printed_bounds_of_ten_twenty_thirty) {
    const std::vector<double> v{10, 20, 30};
    const auto ci = pairgap::confidence_interval(v.begin(), v.end(), 1.96);
    EXPECT_NEAR(ci.first, 8.684, 5e-4);
    EXPECT_NEAR(ci.second, 31.316, 5e-4);
}

TEST(stats, empty_range) {
    const std::vector<double> none;
    const pairgap::basic_stats<double> s(none.begin(), none.end());
    EXPECT_EQ(s.count(), 0u);
    EXPECT_EQ(s.mean(), 0.0);
    EXPECT_EQ(s.variance(), 0.0);
    EXPECT_EQ(s.unbiased_variance(), 0.0);
    EXPECT_EQ(pairgap::mean(none.begin(), none.end()), 0.0);
    const auto ci = pairgap::confidence_interval(none.begin(), none.end(), 1.96);
    EXPECT_EQ(ci.first, 0.0);
    EXPECT_EQ(ci.second, 0.0);
    const pairgap::basic_stats<double> made;
    EXPECT_EQ(made.count(), 0u);
    EXPECT_EQ(made.mean(), 0.0);
}

TEST(stats, takes_any_input_range_and_element_type) {
    // Elements are converted to T one by one; a list of ints is walked in order once.
    const std::list<int> v{10, 20, 30};
    const pairgap::basic_stats<double> s(v.begin(), v.end());
    EXPECT_EQ(s.count(), 3u);
    EXPECT_DOUBLE_EQ(s.mean(), 20.0);
    EXPECT_DOUBLE_EQ(s.unbiased_variance(), 100.0);
}

} // namespace
