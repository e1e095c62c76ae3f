#pragma once

// The clocks the programs time with: seconds as a double from the precise monotonic clock or from
// a 32-bit millisecond tick counted from the process's first reading; and the wall clock, which
// dates events.

#include "vexa/platform.hpp"

#include <cstdint>

namespace vexa {

// precise: CLOCK_MONOTONIC with nanosecond resolution; millisecond: the 32-bit tick.
enum class clock_variant { precise, millisecond };

namespace detail {
inline std::uint64_t monotonic_ms() {
    platform::result<platform::time_reading> t = platform::monotonic_now();
    if (!t.ok()) t = platform::realtime_now();
    return static_cast<std::uint64_t>(platform::nanoseconds_of(t.value)) / 1000000u;
}

// The tick counts from the process's first reading: counted from boot it
// would wrap after 49.7 days of uptime, maybe in the middle of a run.
inline std::uint64_t tick_origin() {
    static const std::uint64_t origin = monotonic_ms();
    return origin;
}
} // namespace detail

// Whole milliseconds since the first reading in this process; wraps modulo 2^32.
inline std::uint32_t clock_tick() {
    const std::uint64_t origin = detail::tick_origin();
    return static_cast<std::uint32_t>(detail::monotonic_ms() - origin);
}

// Taken as unsigned: 4294967295 gives 4294967.295, never a negative value.
inline double tick_seconds(std::uint32_t tick) {
    return static_cast<double>(tick) * 0.001;
}

namespace detail {
// A reading of the monotonic clock in seconds; a failed reading falls back to the tick.
inline double precise_seconds(const platform::result<platform::time_reading>& reading) {
    if (reading.ok()) return platform::seconds_of(reading.value);
    return tick_seconds(clock_tick());
}
} // namespace detail

// Seconds from an arbitrary origin; only differences mean anything.
inline double clock_seconds(clock_variant v = clock_variant::precise) {
    if (v == clock_variant::millisecond) return tick_seconds(clock_tick());
    return detail::precise_seconds(platform::monotonic_now());
}

// Seconds since the Unix epoch, to line a run up with other logs; never for
// intervals, as the wall clock may step. 0 where the clock cannot be read.
inline double wall_seconds() {
    const platform::result<platform::time_reading> t = platform::realtime_now();
    if (!t.ok()) return 0;
    return platform::seconds_of(t.value);
}

} // namespace vexa
