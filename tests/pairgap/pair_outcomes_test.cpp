// ctest label: unit
#include "pairgap/pair_outcomes.hpp"

#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace pairgap;

// Checks the words a run uses for pairs that gave no sample, first each reason by itself, then the
// line that sums them up when there is no report. In the second part a row's pairs are fed one by
// one into a pair_outcomes, which then builds the line from the reasons it gathered and the number
// of pairs planned.
TEST(pair_outcomes, reasons) {
    EXPECT_EQ(no_reply_loss(0, 2, 10).text(), "no reply within 10 s");
    EXPECT_EQ(no_reply_loss(0, 1, 0.5).text(), "no reply within 0.5 s");
    // With some replies in, the text gives the count in place of "no reply". Seconds print without
    // trailing zeros: 10, 0.5, 2.25.
    EXPECT_EQ(no_reply_loss(1, 2, 2.25).text(), "1 of 2 replies within 2.25 s");
    EXPECT_EQ(send_failed_loss("Permission denied").text(), "send failed: Permission denied");
    EXPECT_EQ(receive_failed_loss("Bad file descriptor").text(), "receive failed: Bad file descriptor");
    // With no error text the colon goes too.
    EXPECT_EQ(receive_failed_loss("").text(), "receive failed");
    EXPECT_EQ(router_error_loss("time exceeded (type 11, code 0)", "10.0.0.1").text(),
              "time exceeded (type 11, code 0) from 10.0.0.1");
    EXPECT_EQ(lost(loss_cause::negative_interval).text(), "negative interval");
    EXPECT_EQ(lost(loss_cause::single_request).text(), "a single request");
    EXPECT_EQ(lost(loss_cause::stopped).text(), "stopped by a signal");
    EXPECT_EQ(lost(loss_cause::not_sent).text(), "not sent");
    // A default pair_loss has no reason to tell; the table below uses it for a pair that gave a
    // sample.
    EXPECT_EQ(pair_loss().text(), "");
}

struct line_case {
    const char* why;
    std::vector<pair_loss> pairs; // of cause none for a sample
    // May exceed the number of pairs listed; the rest count as not sent. With 10 planned and 2
    // listed, the line ends in 8 pairs not sent.
    int planned;
    std::string line;
};

void PrintTo(const line_case& c, std::ostream* os) {
    *os << c.why;
}

// Losses are grouped by their full text, router address included, and keep the order of first
// appearance. A group of one reads "1 pair", a larger one "pairs".
const line_case line_cases[] = {
        {"one reason for all",
         {no_reply_loss(0, 2, 10), no_reply_loss(0, 2, 10), no_reply_loss(0, 2, 10)},
         3,
         "pairgap: no report: 0 of 3 pairs gave a sample (3 needed); 3 pairs: no reply within 10 s"},
        {"samples counted, reasons in the order they first came",
         {pair_loss(), lost(loss_cause::negative_interval), no_reply_loss(0, 2, 1), pair_loss(),
          lost(loss_cause::negative_interval)},
         5,
         "pairgap: no report: 2 of 5 pairs gave a sample (3 needed); 2 pairs: negative interval; 1 pair: no "
         "reply "
         "within 1 s"},
        {"the same error from two routers is two reasons",
         {router_error_loss("time exceeded (type 11, code 0)", "10.0.0.1"),
          router_error_loss("time exceeded (type 11, code 0)", "10.0.0.2")},
         2,
         "pairgap: no report: 0 of 2 pairs gave a sample (3 needed); 1 pair: time exceeded (type 11, code 0) "
         "from "
         "10.0.0.1; 1 pair: time exceeded (type 11, code 0) from 10.0.0.2"},
        {"pairs never begun are not sent",
         {pair_loss(), lost(loss_cause::stopped)},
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
    for (const pair_loss& p : c.pairs) p.lost() ? o.add_failure(p) : o.add_sample();
    // pairs() counts what was added, samples and losses alike, and knows nothing of the planned
    // number.
    EXPECT_EQ(o.pairs(), static_cast<int>(c.pairs.size()));
    EXPECT_EQ(o.no_report_line(c.planned), c.line);
}

INSTANTIATE_TEST_SUITE_P(pairgap, no_report_line, ::testing::ValuesIn(line_cases));

} // namespace
