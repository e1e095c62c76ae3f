// ctest label: unit
#include "pairgap/send_log.hpp"

#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <optional>

namespace {

// The kernel numbers a pair's transmit stamps from 0 in the order of the sends, whatever their
// sequence numbers; a number past the sends, or left from before the log was cleared, is none.
TEST(send_log, numbers_the_stamps_in_the_order_sent_from_each_clear) {
    pairgap::send_log log;
    log.add(65535, 1.0);
    log.add(0, 1.5);
    EXPECT_EQ(log.stamped(0), std::optional<std::uint16_t>(65535));
    EXPECT_EQ(log.stamped(1), std::optional<std::uint16_t>(0));
    EXPECT_EQ(log.stamped(2), std::nullopt);
    log.clear();
    EXPECT_EQ(log.stamped(0), std::nullopt);
    log.add(1, 2.0);
    EXPECT_EQ(log.stamped(0), std::optional<std::uint16_t>(1));
}

TEST(send_log, hands_over_the_time_of_each_send_and_none_for_others) {
    pairgap::send_log log;
    log.add(6, 10.25);
    log.add(7, 10.5);
    EXPECT_DOUBLE_EQ(log.handed_over(6), 10.25);
    EXPECT_DOUBLE_EQ(log.handed_over(7), 10.5);
    EXPECT_TRUE(std::isnan(log.handed_over(8)));
    log.clear();
    EXPECT_TRUE(std::isnan(log.handed_over(6)));
}

} // namespace
