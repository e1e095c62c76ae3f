// ctest label: unit
#include "pairgap/report.hpp"
#include "pairgap/schedule.hpp"

#include <cstddef>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

namespace {

using pairgap::run_outcome;

// Checks the text of the report line and the number of pairs planned for a request count. Each
// row's intervals go into a run_outcome one sample at a time, and report_line must then give the
// expected text, which is empty for the rows with two samples or none.
struct report_case {
    const char* why;
    std::vector<double> send_ms, recv_ms; // as the line prints them
    std::string line;
};

void PrintTo(const report_case& c, std::ostream* os) {
    *os << c.why;
}

// The printed bounds agree with the mean plus or minus 1.96 * s / sqrt(n), s being the sample
// standard deviation: for 10, 20, 30 s is 10, so 20 -+ 11.3 gives 8.7 and 31.3.
const report_case report_cases[] = {
        {"ten twenty thirty: interval printed 8.7 to 31.3",
         {1, 2, 3},
         {10, 20, 30},
         "1458 bytes from 10.201.0.2: sample 3 send 2.0 ms recv 20.0 [ 8.7 : 31.3 ] ms"},
        {"equal samples: no width",
         {0.0114, 0.0116, 0.0115},
         {1.2, 1.2, 1.2},
         "1458 bytes from 10.201.0.2: sample 3 send 0.0 ms recv 1.2 [ 1.2 : 1.2 ] ms"},
        {"the lower bound may go below zero",
         {5, 5, 5, 5},
         {0.1, 0.1, 0.1, 9.7},
         "1458 bytes from 10.201.0.2: sample 4 send 5.0 ms recv 2.5 [ -2.2 : 7.2 ] ms"},
        {"two samples: no report", {1, 2}, {10, 20}, ""},
        {"no samples: no report", {}, {}, ""},
};

class report_table : public ::testing::TestWithParam<report_case> {};

TEST_P(report_table, line) {
    const report_case& c = GetParam();
    run_outcome r;
    // Rows are in milliseconds, add_sample gets seconds. The loop counts by recv_ms, so send_ms
    // must be at least as long.
    for (std::size_t i = 0; i < c.recv_ms.size(); ++i)
        r.add_sample(c.send_ms[i] / 1000.0, c.recv_ms[i] / 1000.0);
    r.address = "10.201.0.2";
    EXPECT_EQ(pairgap::report_line(1458, r), c.line);
}

INSTANTIATE_TEST_SUITE_P(outcomes, report_table, ::testing::ValuesIn(report_cases));

// Two requests a pair, the last alone for an odd count; the largest count must not overflow.
TEST(planned_pairs, counts_pairs_of_two) {
    // Half the count, rounded up, and 0 for a negative count. Adding 1 to 2147483647 before
    // halving would overflow an int.
    const int rows[][2] = {{-5, 0},
                           {0, 0},
                           {1, 1},
                           {2, 1},
                           {5, 3},
                           {10, 5},
                           {2147483646, 1073741823},
                           {2147483647, 1073741824}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r[0]);
        EXPECT_EQ(pairgap::planned_pairs(r[0]), r[1]);
    }
}

} // namespace
