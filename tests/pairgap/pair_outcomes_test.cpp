#include "pairgap/pair_outcomes.hpp"

#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace vexa::icmp;

TEST(pair_outcomes, reasons) {
    EXPECT_EQ(no_reply_reason(0, 2, 10), "no reply within 10 s");
    EXPECT_EQ(no_reply_reason(0, 1, 0.5), "no reply within 0.5 s");
    EXPECT_EQ(no_reply_reason(1, 2, 2.25), "1 of 2 replies within 2.25 s");
    EXPECT_EQ(send_failed_reason("Permission denied"), "send failed: Permission denied");
    EXPECT_EQ(receive_failed_reason("Bad file descriptor"), "receive failed: Bad file descriptor");
    EXPECT_EQ(receive_failed_reason(""), "receive failed");
    EXPECT_EQ(router_error_reason("time exceeded (type 11, code 0)", "10.0.0.1"),
              "time exceeded (type 11, code 0) from 10.0.0.1");
}

struct line_case {
    const char* why;
    std::vector<std::string> pairs; // "" for a sample
    int planned;
    std::string line;
};

void PrintTo(const line_case& c, std::ostream* os) {
    *os << c.why;
}

const line_case line_cases[] = {
        {"one reason for all",
         {"no reply within 10 s", "no reply within 10 s", "no reply within 10 s"},
         3,
         "pairgap: no report: 0 of 3 pairs gave a sample (3 needed); 3 pairs: no reply within 10 s"},
        {"samples counted, reasons in the order they first came",
         {"", "negative interval", "no reply within 1 s", "", "negative interval"},
         5,
         "pairgap: no report: 2 of 5 pairs gave a sample (3 needed); 2 pairs: negative interval; 1 pair: no "
         "reply "
         "within 1 s"},
        {"the same error from two routers is two reasons",
         {"time exceeded (type 11, code 0) from 10.0.0.1", "time exceeded (type 11, code 0) from 10.0.0.2"},
         2,
         "pairgap: no report: 0 of 2 pairs gave a sample (3 needed); 1 pair: time exceeded (type 11, code 0) "
         "from "
         "10.0.0.1; 1 pair: time exceeded (type 11, code 0) from 10.0.0.2"},
        {"pairs never begun are not sent",
         {"", "stopped by a signal"},
         10,
         "pairgap: no report: 1 of 10 pairs gave a sample (3 needed); 1 pair: stopped by a signal; 8 pairs: "
         "not "
         "sent"},
        {"nothing begun",
         {},
         3,
         "pairgap: no report: 0 of 3 pairs gave a sample (3 needed); 3 pairs: not sent"},
};

class no_report_line : public ::testing::TestWithParam<line_case> {};

TEST_P(no_report_line, counts_each_reason) {
    const line_case& c = GetParam();
    pair_outcomes o;
    for (const std::string& p : c.pairs) p.empty() ? o.add_sample() : o.add_failure(p);
    EXPECT_EQ(o.pairs(), static_cast<int>(c.pairs.size()));
    EXPECT_EQ(o.no_report_line(c.planned), c.line);
}

INSTANTIATE_TEST_SUITE_P(pairgap, no_report_line, ::testing::ValuesIn(line_cases));

} // namespace
