#pragma once

// The measuring socket's clock: seconds since the socket was made, and the kernel's stamps carried
// over onto it.

#include "vexa/net/clock.hpp"
#include "vexa/platform.hpp"

#include <optional>

namespace pairgap {

class run_clock {
public:
    run_clock() : start_(vexa::clock_seconds()) {}

    // clock_seconds() when the clock was made.
    double start() const { return start_; }

    // Seconds since the clock was made.
    double now() const { return vexa::clock_seconds() - start_; }

    // A kernel stamp on this clock. The stamp is CLOCK_REALTIME, this clock CLOCK_MONOTONIC, so the
    // stamp is carried over by its age, this clock read between two readings of the realtime one
    // and paired with their midpoint, the closest pair of three tries: whatever ran between the
    // readings (a preemption, a slow build) would add to the age, and a reply that came within
    // microseconds of its request could seem to come before it. The age is taken in whole
    // nanoseconds, since a double holding seconds since 1970 keeps only 0.2 us. A stamp from the
    // future or from before the clock existed means the realtime clock was set meanwhile: none.
    std::optional<double> stamp_time(const vexa::platform::time_reading& stamp) const {
        constexpr long long close_ns = 1000;
        long long gap_ns = -1, real_ns = 0;
        double ours = 0;
        for (int attempt = 0; attempt < 3 && (gap_ns < 0 || gap_ns > close_ns); ++attempt) {
            const long long before = vexa::platform::nanoseconds_of(vexa::platform::realtime_now().value);
            const double at = now();
            const long long after = vexa::platform::nanoseconds_of(vexa::platform::realtime_now().value);
            if (gap_ns < 0 || after - before < gap_ns) {
                gap_ns = after - before;
                real_ns = before + gap_ns / 2;
                ours = at;
            }
        }
        const double age = static_cast<double>(real_ns - vexa::platform::nanoseconds_of(stamp)) * 1e-9;
        if (age < 0 || age > ours) return std::nullopt;
        return ours - age;
    }

private:
    double start_;
};

} // namespace pairgap
