#pragma once

// Clocks and sleeping.

#include "vexa/platform/error.hpp"
#include "vexa/platform/fault.hpp"

#include <cstdint>
#include <time.h>

namespace vexa {
namespace platform {

// A clock reading (or a kernel's packet stamp) as the seam hands it out; above the seam it is
// read only through the two functions below.
using time_reading = timespec;

inline double seconds_of(const time_reading& t) noexcept {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

inline std::int64_t nanoseconds_of(const time_reading& t) noexcept {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + static_cast<std::int64_t>(t.tv_nsec);
}

namespace detail {
inline result<timespec> read_clock(clockid_t id) {
    timespec t{};
    if (const error_code e = injected(call::clock_gettime); e.failed()) return {t, e};
    const error_code e = status(::clock_gettime(id, &t));
    return {t, e};
}
} // namespace detail

inline result<timespec> monotonic_now() {
    return detail::read_clock(CLOCK_MONOTONIC);
}

inline result<timespec> realtime_now() {
    return detail::read_clock(CLOCK_REALTIME);
}

// A signal handler cuts nanosleep short with EINTR; sleep on for what remains.
inline void sleep_ms(unsigned long ms) {
    timespec want{};
    want.tv_sec = static_cast<time_t>(ms / 1000);
    want.tv_nsec = static_cast<long>((ms % 1000) * 1000000UL);
    for (int round = 0; round < 1000000; ++round) {
        timespec left = want;
        error_code e = detail::injected(call::nanosleep);
        if (e.ok()) {
            if (::nanosleep(&want, &left) == 0) return;
            e = error_code::last();
        }
        if (!e.interrupted()) return;
        want = left;
    }
}

} // namespace platform
} // namespace vexa
