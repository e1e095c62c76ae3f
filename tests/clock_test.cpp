// ctest label: unit
#include "vexa/net/clock.hpp"

#include "support/faults.hpp"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <time.h>
#include <unistd.h>

namespace {

using vexa::clock_variant;

class clock_both : public ::testing::TestWithParam<clock_variant> {};

TEST_P(clock_both, never_goes_back_and_follows_a_sleep) {
    const clock_variant v = GetParam();
    double last = vexa::clock_seconds(v);
    for (int i = 0; i < 100000; ++i) {
        const double now = vexa::clock_seconds(v);
        ASSERT_GE(now, last) << "reading " << i;
        last = now;
    }
    const double before = vexa::clock_seconds(v);
    vexa::platform::sleep_ms(120);
    const double slept = vexa::clock_seconds(v) - before;
    EXPECT_GE(slept, 0.119);
    EXPECT_LT(slept, 5.0);
}

INSTANTIATE_TEST_SUITE_P(variants, clock_both,
                         ::testing::Values(clock_variant::precise, clock_variant::millisecond),
                         [](const ::testing::TestParamInfo<clock_variant>& info) {
                             return info.param == clock_variant::precise ? "precise" : "millisecond";
                         });

TEST(clock, default_variant_is_the_precise_one) {
    // Nanosecond steps: within a short burst the precise clock shows sub-millisecond differences.
    bool fine = false;
    for (int i = 0; i < 100000 && !fine; ++i) {
        const double a = vexa::clock_seconds();
        const double b = vexa::clock_seconds();
        const double d = b - a;
        fine = d > 0 && d < 0.0005;
    }
    EXPECT_TRUE(fine);
}

TEST(clock, millisecond_readings_are_whole_milliseconds) {
    for (int i = 0; i < 1000; ++i) {
        const double ms = vexa::clock_seconds(clock_variant::millisecond) * 1000.0;
        ASSERT_NEAR(ms, std::round(ms), 1e-6) << ms;
    }
}

TEST(clock, tick_seconds_takes_the_tick_as_unsigned) {
    struct row {
        std::uint32_t tick;
        double seconds;
    };
    const row rows[] = {
            {0u, 0.0},
            {1u, 0.001},
            {1000u, 1.0},
            {2147483647u, 2147483.647},
            {2147483648u, 2147483.648}, // top bit set: still positive
            {4294967295u, 4294967.295}, // last tick before the wrap
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.tick);
        EXPECT_DOUBLE_EQ(vexa::tick_seconds(r.tick), r.seconds);
    }
}

// Milliseconds this process has been alive, from /proc/self/stat's start time.
double process_age_ms() {
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Field 22 is the start time; skip past the command name, which may hold blanks.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int i = 3; i < 22; ++i) rest >> field;
    unsigned long long start_ticks = 0;
    rest >> start_ticks;
    timespec boot{};
    ::clock_gettime(CLOCK_BOOTTIME, &boot);
    const double now_ms = static_cast<double>(boot.tv_sec) * 1000.0 + static_cast<double>(boot.tv_nsec) / 1e6;
    return now_ms - static_cast<double>(start_ticks) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

TEST(clock, tick_counts_from_the_process_not_from_boot) {
    // Counted from boot, the tick would hold the machine's uptime and could
    // wrap in the middle of a run after 49.7 days.
    const std::uint32_t tick = vexa::clock_tick();
    const double age = process_age_ms();
    ASSERT_GT(age, 0.0);
    EXPECT_LE(static_cast<double>(tick), age + 1000.0) << "age " << age << " ms";
    vexa::platform::sleep_ms(30);
    const std::uint32_t later = vexa::clock_tick();
    EXPECT_GE(later - tick, 29u);
    EXPECT_LT(later - tick, 5000u);
}

TEST(clock, precise_falls_back_to_the_tick_when_the_clock_fails) {
    timespec fixed{};
    fixed.tv_sec = 5;
    fixed.tv_nsec = 500000000;
    EXPECT_DOUBLE_EQ(vexa::detail::precise_seconds({fixed, {}}), 5.5);
    struct row {
        const char* why;
        bool injected; // the seam's clock_gettime fails, else a failed reading is handed in
    };
    for (const row r : {row{"a failed reading", false}, row{"clock_gettime fails", true}}) {
        SCOPED_TRACE(r.why);
        const double tick = vexa::clock_seconds(clock_variant::millisecond);
        double fallback = 0;
        if (r.injected) {
            // Only the precise reading fails: the tick it falls back to reads the clock again.
            const vexa_test::injected_fault fault(vexa::platform::call::clock_gettime, EINVAL);
            fallback = vexa::clock_seconds();
            EXPECT_EQ(fault.taken(), 1);
        } else {
            fallback = vexa::detail::precise_seconds({fixed, vexa::platform::error_code(EINVAL)});
        }
        EXPECT_NEAR(fallback * 1000.0, std::round(fallback * 1000.0), 1e-6);
        EXPECT_GE(fallback, tick);
        EXPECT_LT(fallback - tick, 1.0);
    }
}

} // namespace
