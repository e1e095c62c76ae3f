// ctest label: unit
#include "pairgap/stats.hpp"

#include "support/case_name.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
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

// A run adds its samples one by one and keeps no list: its figures must be the list's, to the last
// bit, and the report's printed digits those of an exact two-pass reference.
struct running_case {
    const char* why;
    std::vector<double> values;
};

// Deterministic values around `centre`, `spread` wide: a long run's receive intervals.
std::vector<double> spread_values(std::size_t n, double centre, double spread) {
    std::vector<double> v;
    std::uint64_t state = 12345;
    for (std::size_t i = 0; i < n; ++i) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        v.push_back(centre + spread * (static_cast<double>(state >> 11) / 9007199254740992.0 - 0.5));
    }
    return v;
}

std::string printed(double x) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", x);
    return text;
}

TEST(stats, running_figures_are_the_list_s_and_print_as_the_exact_ones) {
    const running_case cases[] = {
            {"ten twenty thirty", {10, 20, 30}},
            {"rounding below zero", {0.1, 0.1, 0.1}},
            {"one value", {7.25}},
            {"far apart magnitudes", {0.004, 1200.5, 3.75, 0.0, 88.125, 0.5}},
            {"a loopback run: tiny intervals", spread_values(200000, 0.012, 0.004)},
            {"a long run over a slow link: large mean, small spread", spread_values(500000, 1180.0, 0.3)},
            {"a shaped link under cross traffic: wide spread", spread_values(100000, 2.4, 4.0)},
    };
    for (const running_case& c : cases) {
        SCOPED_TRACE(c.why);
        pairgap::basic_stats<double> running;
        for (const double x : c.values) running.add(x);
        const pairgap::basic_stats<double> list(c.values.begin(), c.values.end());
        EXPECT_EQ(running.count(), list.count());
        EXPECT_EQ(running.mean(), list.mean());
        EXPECT_EQ(running.variance(), list.variance());
        EXPECT_EQ(running.unbiased_variance(), list.unbiased_variance());
        const auto ci = pairgap::confidence_interval(running, 1.96);
        const auto list_ci = pairgap::confidence_interval(c.values.begin(), c.values.end(), 1.96);
        EXPECT_EQ(ci, list_ci);

        // Two passes in long double: the mean, then the squared deviations from it.
        long double sum = 0;
        for (const double x : c.values) sum += x;
        const long double mean = sum / c.values.size();
        long double deviations = 0;
        for (const double x : c.values) deviations += (x - mean) * (x - mean);
        const long double unbiased = c.values.size() > 1 ? deviations / (c.values.size() - 1) : 0;
        const long double d = 1.96L * std::sqrt(unbiased / c.values.size());
        EXPECT_EQ(printed(running.mean()), printed(static_cast<double>(mean)));
        EXPECT_EQ(printed(ci.first), printed(static_cast<double>(mean - d)));
        EXPECT_EQ(printed(ci.second), printed(static_cast<double>(mean + d)));
        EXPECT_NEAR(running.unbiased_variance(), static_cast<double>(unbiased),
                    1e-9 * (1 + static_cast<double>(mean * mean)));
    }
}

} // namespace
