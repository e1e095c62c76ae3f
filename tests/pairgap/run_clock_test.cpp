// ctest label: unit
#include "pairgap/run_clock.hpp"

#include "vexa/platform.hpp"

#include <gtest/gtest.h>
#include <optional>

namespace {

vexa::platform::time_reading realtime_in(double seconds) {
    const long long ns = vexa::platform::nanoseconds_of(vexa::platform::realtime_now().value) +
                         static_cast<long long>(seconds * 1e9);
    vexa::platform::time_reading t{};
    t.tv_sec = ns / 1000000000;
    t.tv_nsec = ns % 1000000000;
    return t;
}

// A kernel stamp is taken on the realtime clock: carried over by its age, it lands where this
// clock was when it was taken. One from the future, or from before the clock existed, says the
// realtime clock was set meanwhile, and gives no time.
TEST(run_clock, carries_a_stamp_over_by_its_age_and_refuses_one_set_meanwhile) {
    const pairgap::run_clock clock;
    vexa::platform::sleep_ms(50);
    const double before = clock.now();
    const std::optional<double> t = clock.stamp_time(realtime_in(-0.020));
    const double after = clock.now();
    ASSERT_TRUE(t.has_value());
    // Generous: a loaded machine may preempt between the readings.
    EXPECT_GT(*t, before - 0.020 - 0.050);
    EXPECT_LT(*t, after - 0.020 + 0.050);
    EXPECT_EQ(clock.stamp_time(realtime_in(5.0)), std::nullopt);
    EXPECT_EQ(clock.stamp_time(realtime_in(-10.0)), std::nullopt);
}

} // namespace
