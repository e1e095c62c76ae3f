#include "pairgap/pair_trial.hpp"

#include "pairgap/datagrams.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <vector>

namespace {

using vexa::icmp::datagram_result;
using vexa::icmp::pair_trial;
using vexa_test::bytes;
using vexa_test::cut;
using vexa_test::datagram;
using vexa_test::hex;

// A pair's table and trial state as datagrams are fed to it the way a raw socket hands them over:
// IPv4 header first, the identifier 0 of our requests.
class trial : public ::testing::Test {
protected:
    void SetUp() override { trial_.begin_pair(10.0); }

    datagram_result feed(const bytes& d, double t) { return trial_.match(d.data(), d.size(), true, 0, t); }
    double recv_time(std::uint16_t sequence) const { return trial_.times.at(sequence).second; }

    pair_trial trial_;
};

const bytes reply0 = datagram(5, 0, 0, 0, 0, 1450);
const bytes reply1 = datagram(5, 0, 0, 0, 1, 1450);

TEST_F(trial, entries_start_without_reply_and_fill_in_order) {
    trial_.record_send(0, 10.001);
    trial_.record_send(1, 10.002);
    EXPECT_TRUE(std::isnan(recv_time(0)));
    EXPECT_TRUE(std::isnan(recv_time(1)));
    EXPECT_FALSE(trial_.complete());
    EXPECT_EQ(feed(reply0, 10.010), datagram_result::recorded);
    EXPECT_FALSE(trial_.complete());
    EXPECT_EQ(feed(reply1, 10.0112), datagram_result::recorded);
    EXPECT_TRUE(trial_.complete());
    EXPECT_EQ(trial_.reply_count, 2);
    EXPECT_EQ(trial_.state, pair_trial::ready);
    std::vector<double> sends, recvs;
    ASSERT_EQ(vexa::icmp::evaluate_pair(trial_.times, sends, recvs), vexa::icmp::pair_result::sample);
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_NEAR(sends[0], 1.0, 1e-9);
    EXPECT_NEAR(recvs[0], 1.2, 1e-9);
}

TEST_F(trial, first_send_time_stays) {
    trial_.record_send(0, 10.001);
    trial_.record_send(0, 10.500);
    EXPECT_EQ(trial_.times.size(), 1u);
    EXPECT_DOUBLE_EQ(trial_.times.at(0).first, 10.001);
}

TEST_F(trial, what_is_not_a_reply_neither_counts_nor_aborts) {
    trial_.state = pair_trial::draining;
    trial_.record_send(0, 10.001);
    trial_.record_send(1, 10.002);
    for (const bytes& d : {datagram(5, 8, 0, 0, 0, 1450), datagram(5, 3, 3, 0, 0, 28),
                           datagram(5, 0, 0, 77, 1), cut(reply1, 27), bytes()}) {
        EXPECT_EQ(feed(d, 10.003), datagram_result::ignored)
                << hex(cut(d, std::min<std::size_t>(d.size(), 28)));
    }
    EXPECT_EQ(trial_.reply_count, 0);
    EXPECT_EQ(trial_.state, pair_trial::draining);
    EXPECT_TRUE(std::isnan(recv_time(0)));
}

TEST_F(trial, replies_out_of_order_give_a_negative_interval) {
    trial_.record_send(0, 10.001);
    trial_.record_send(1, 10.002);
    EXPECT_EQ(feed(reply1, 10.010), datagram_result::recorded);
    EXPECT_EQ(feed(reply0, 10.011), datagram_result::recorded);
    EXPECT_TRUE(trial_.complete());
    std::vector<double> sends, recvs;
    EXPECT_EQ(vexa::icmp::evaluate_pair(trial_.times, sends, recvs), vexa::icmp::pair_result::negative);
    EXPECT_TRUE(sends.empty());
    EXPECT_TRUE(recvs.empty());
}

TEST_F(trial, a_duplicate_counts_again_but_does_not_complete_the_pair) {
    trial_.record_send(0, 10.001);
    trial_.record_send(1, 10.002);
    EXPECT_EQ(feed(reply0, 10.010), datagram_result::recorded);
    EXPECT_EQ(feed(reply0, 10.020), datagram_result::recorded);
    // As many replies as entries, yet entry 1 has none: the wait must go on.
    EXPECT_EQ(trial_.reply_count, 2);
    EXPECT_FALSE(trial_.complete());
    EXPECT_DOUBLE_EQ(recv_time(0), 10.020);
    std::vector<double> sends, recvs;
    EXPECT_EQ(vexa::icmp::evaluate_pair(trial_.times, sends, recvs), vexa::icmp::pair_result::incomplete);
    EXPECT_TRUE(recvs.empty());
    EXPECT_EQ(feed(reply1, 10.021), datagram_result::recorded);
    EXPECT_TRUE(trial_.complete());
}

TEST_F(trial, a_late_reply_of_an_earlier_pair_is_ignored_by_its_stamp) {
    // Stamped during the pause, before this pair's first request left.
    trial_.record_send(0, 10.001);
    EXPECT_EQ(feed(reply0, 9.5), datagram_result::ignored);
    EXPECT_EQ(feed(reply1, 9.6), datagram_result::ignored);
    EXPECT_EQ(trial_.reply_count, 0);
    EXPECT_EQ(trial_.state, pair_trial::ready);
    EXPECT_TRUE(std::isnan(recv_time(0)));
}

TEST_F(trial, a_reply_without_an_entry_aborts_the_trial) {
    trial_.state = pair_trial::sending;
    trial_.record_send(0, 10.001);
    EXPECT_EQ(feed(reply1, 10.005), datagram_result::unmatched);
    EXPECT_EQ(trial_.state, pair_trial::aborted);
    EXPECT_EQ(trial_.reply_count, 0);
    trial_.reset();
    EXPECT_TRUE(trial_.times.empty());
    EXPECT_EQ(trial_.reply_count, 0);
    EXPECT_EQ(trial_.state, pair_trial::ready);
}

} // namespace
