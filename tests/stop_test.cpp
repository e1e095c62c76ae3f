// ctest label: unit
#include "vexa/net/stop.hpp"

#include "support/alarms.hpp"
#include "support/stop_request.hpp"
#include "support/stopped_child.hpp"
#include "vexa/net/stop.hpp"

#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

namespace {

double now() {
    return vexa::clock_seconds();
}

class stop : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(vexa::catch_stop_signals());
        vexa::reset_stop();
    }
    void TearDown() override { vexa::reset_stop(); }
};

TEST_F(stop, signals_set_the_request_and_reset_clears_it) {
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        vexa::reset_stop();
        EXPECT_FALSE(vexa::stop_requested());
        // Caught, not fatal: the test process lives on.
        ASSERT_EQ(::raise(sig), 0);
        EXPECT_TRUE(vexa::stop_requested());
        vexa::reset_stop();
        EXPECT_FALSE(vexa::stop_requested());
    }
}

enum class during { nothing, stop_before, sigint_from_another_thread, sigterm_to_this_thread, alarms };

struct pause_case {
    const char* why;
    during what;
    bool slept_through; // the whole pause passed and it says so
};

// A 600 ms pause; what comes during it ends it or not.
TEST_F(stop, pause_ends_on_a_stop_and_only_on_a_stop) {
    const pause_case cases[] = {
            {"nothing happens", during::nothing, true},
            {"a stop requested before", during::stop_before, false},
            // The handler runs on the other thread: only the pipe can wake the pausing one.
            {"SIGINT taken by another thread", during::sigint_from_another_thread, false},
            {"SIGTERM to the pausing thread", during::sigterm_to_this_thread, false},
            {"other signals", during::alarms, true},
    };
    for (const pause_case& c : cases) {
        SCOPED_TRACE(c.why);
        vexa::reset_stop();
        if (c.what == during::stop_before) vexa_test::request_stop();
        std::optional<vexa_test::alarm_ticker> alarms;
        if (c.what == during::alarms) {
            alarms.emplace(40000);
            ASSERT_TRUE(alarms->armed());
        }
        const pthread_t pauser = ::pthread_self();
        std::thread helper([&] {
            ::usleep(100000);
            if (c.what == during::sigint_from_another_thread) ::pthread_kill(::pthread_self(), SIGINT);
            // The stop request under test, not a way to end the thread.
            // NOLINTNEXTLINE(bugprone-bad-signal-to-kill-thread)
            if (c.what == during::sigterm_to_this_thread) ::pthread_kill(pauser, SIGTERM);
        });
        const double t0 = now();
        const bool slept = vexa::pause_unless_stopped(600);
        const double took = now() - t0;
        helper.join();
        if (alarms) {
            EXPECT_GE(alarms->stop(), 2);
        }
        EXPECT_EQ(slept, c.slept_through);
        if (c.slept_through) {
            EXPECT_GE(took, 0.599);
            EXPECT_LT(took, 3.0);
        } else {
            EXPECT_LT(took, 0.5);
        }
    }
}

TEST_F(stop, a_byte_left_from_before_a_reset_does_not_end_a_pause) {
    // The signal's byte came after the reset had emptied the pipe: the flag is clear, the pipe not.
    vexa::platform::signal_safe_write_byte(vexa::detail::stop_write_end);
    const double t0 = now();
    EXPECT_TRUE(vexa::pause_unless_stopped(300));
    EXPECT_GE(now() - t0, 0.299);
}

// Pauses longer than poll's int milliseconds hold (24.8 days) are waits of a day at most.
TEST(pause_round, whole_milliseconds_rounded_up_and_at_most_a_day) {
    struct row {
        const char* why;
        double left;
        int ms;
    };
    const double day_ms = 86400000.0;
    const row rows[] = {
            {"a crumb", 1e-9, 1},
            {"one millisecond", 0.001, 2},
            {"a second and a half", 1.5, 1501},
            {"just under a day", (day_ms - 1.0) / 1000.0, 86400000},
            {"a day", day_ms / 1000.0, 86400000},
            {"24.8 days, where int milliseconds end", 2147483.648, 86400000},
            {"a year", 31536000.0, 86400000},
            {"beyond any clock", 1e300, 86400000},
            {"infinity", std::numeric_limits<double>::infinity(), 86400000},
            {"not a number", std::numeric_limits<double>::quiet_NaN(), 86400000},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.why);
        EXPECT_EQ(vexa::detail::wait_round_ms(r.left), r.ms);
    }
}

TEST_F(stop, a_pause_of_a_month_ends_on_a_stop) {
    std::thread helper([] {
        ::usleep(200000);
        vexa_test::request_stop();
    });
    const double t0 = now();
    EXPECT_FALSE(vexa::pause_unless_stopped(30ul * 24 * 3600 * 1000));
    helper.join();
    EXPECT_LT(now() - t0, 3.0);
}

// A pause that the user stops (Ctrl-Z) and continues ends at its time on the clock: here at the
// continue, since its 3 s passed while the child was stopped.
TEST(pause_stopped, a_stop_and_continue_does_not_stretch_a_pause) {
    const double took =
            vexa_test::seconds_waited_across_a_stop([] { vexa::pause_unless_stopped(3000); }, 0.2, 3.0);
    ASSERT_GT(took, 0) << "the child did not report";
    EXPECT_GE(took, 2.98);
    EXPECT_LT(took, 4.7);
}

} // namespace
