// ctest label: unit
#include "pairgap/pair_times.hpp"

#include <gtest/gtest.h>
#include <ostream>

namespace {

// Checks that evaluate_pair turns a table of sequence numbers, each with its sent and received
// times, into either one sample or the reason there is none. Each row of the case table pairs such
// a time table with the expected result, and the parameterized test passes it in with 0 as the
// pair's first sequence number. A separate test covers first numbers other than 0, including the
// step from 65535 to 0.
struct evaluate_case {
    const char* why;
    pairgap::time_table times;
    pairgap::pair_result result;
    double send, receive; // seconds
};

const double none = pairgap::no_reply;

// In the complete pair the requests leave at 1.0 and 1.1 and the replies arrive at 2.0 and 2.3,
// hence 0.1 and 0.3. Rows that expect no sample carry 0, 0, which the test does not compare.
const evaluate_case evaluate_cases[] = {
        {"complete pair", {{0, {1.0, 2.0}}, {1, {1.1, 2.3}}}, pairgap::pair_result::sample, 0.1, 0.3},
        {"equal times give a zero sample",
         {{0, {1.0, 2.0}}, {1, {1.0, 2.0}}},
         pairgap::pair_result::sample,
         0,
         0},
        {"second reply missing", {{0, {1.0, 2.0}}, {1, {1.1, none}}}, pairgap::pair_result::incomplete, 0, 0},
        {"first reply missing", {{0, {1.0, none}}, {1, {1.1, 2.3}}}, pairgap::pair_result::incomplete, 0, 0},
        {"single request", {{0, {1.0, 2.0}}}, pairgap::pair_result::incomplete, 0, 0},
        {"empty table", {}, pairgap::pair_result::incomplete, 0, 0},
        {"negative receive interval",
         {{0, {1.0, 2.3}}, {1, {1.1, 2.0}}},
         pairgap::pair_result::negative,
         0,
         0},
        {"negative send interval", {{0, {1.1, 2.0}}, {1, {1.0, 2.3}}}, pairgap::pair_result::negative, 0, 0},
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const evaluate_case& c, std::ostream* os) {
    *os << c.why;
}

class evaluate_table : public ::testing::TestWithParam<evaluate_case> {};

TEST_P(evaluate_table, one_sample_per_complete_pair) {
    const evaluate_case& c = GetParam();
    SCOPED_TRACE(c.why);
    const pairgap::pair_evaluation e = pairgap::evaluate_pair(c.times, 0);
    EXPECT_EQ(e.result, c.result);
    if (c.result == pairgap::pair_result::sample) {
        // Has to stop the test on a wrong size, since samples[0] is read next.
        ASSERT_EQ(e.samples.size(), 1u);
        EXPECT_NEAR(e.samples[0].send, c.send, 1e-12);
        EXPECT_NEAR(e.samples[0].receive, c.receive, 1e-12);
    } else {
        EXPECT_TRUE(e.samples.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(tables, evaluate_table, ::testing::ValuesIn(evaluate_cases));

// Sequence numbers count on across the pairs of a run: a pair is its first number and the next,
// 65535 and 0 across the wrap, whatever order the table keeps them in.
TEST(evaluate_pair, from_its_first_sequence_number_across_the_wrap) {
    // Request 65535 left first, at 1.0. Taken in numeric order the intervals would be -0.1 and
    // -0.3, and the result negative.
    const pairgap::time_table times{{0, {1.1, 2.3}}, {65535, {1.0, 2.0}}};
    const pairgap::pair_evaluation wrapped = pairgap::evaluate_pair(times, 65535);
    ASSERT_EQ(wrapped.result, pairgap::pair_result::sample);
    ASSERT_EQ(wrapped.samples.size(), 1u);
    EXPECT_NEAR(wrapped.samples[0].send, 0.1, 1e-12);
    EXPECT_NEAR(wrapped.samples[0].receive, 0.3, 1e-12);
    const pairgap::time_table later{{40, {1.0, 2.0}}, {41, {1.1, 2.3}}};
    EXPECT_EQ(pairgap::evaluate_pair(later, 40).result, pairgap::pair_result::sample);
    // 41 is in the table, but its partner 42 is not.
    EXPECT_EQ(pairgap::evaluate_pair(later, 41).result, pairgap::pair_result::incomplete);
    EXPECT_EQ(pairgap::evaluate_pair(later, 0).result, pairgap::pair_result::incomplete);
}

} // namespace
