#pragma once

// Chosen failures for tests: a test can make a call of the seam fail with the errno it picks (an
// EINTR, EMFILE, EBADF or ENOBUFS that is hard to bring about for real) and see what the code above
// does with it. While nothing is armed, which is always outside tests, a call pays one load and
// one predictable branch.

#include "vexa/platform/error.hpp"

#include <atomic>
#include <cstddef>

namespace vexa {
namespace platform {

// The calls that can be made to fail. An armed call is not made and returns its failure value
// with the chosen code, except close and connect, which are made all the same: Linux releases the
// descriptor whatever close reports, and a connect cut short by a signal goes on in the kernel.
enum class call : unsigned char {
    socket,
    close,
    connect,
    bind,
    listen,
    accept,
    getsockname,
    setsockopt,
    shutdown,
    send,
    recv,
    sendto,
    recvfrom,
    recvmsg,
    write,
    select,
    poll,
    pipe,
    sigaction,
    clock_gettime,
    nanosleep,
    timerfd_create,
    timerfd_settime,
};

constexpr std::size_t call_count = static_cast<std::size_t>(call::timerfd_settime) + 1;

namespace detail {

// After skip calls that go through, times calls fail with code.
struct armed_fault {
    int code = 0;
    int skip = 0;
    int times = 0;
    int taken = 0; // failures handed out since arming
    bool armed = false;
};

struct fault_table {
    std::atomic<int> armed{0}; // how many calls have a fault armed
    armed_fault calls[call_count];
};

// Constant-initialised, so that a call made during static initialisation finds it ready.
inline fault_table faults;

inline error_code take_fault(call c) noexcept {
    armed_fault& f = faults.calls[static_cast<std::size_t>(c)];
    if (!f.armed || f.times <= 0) return error_code();
    if (f.skip > 0) {
        --f.skip;
        return error_code();
    }
    --f.times;
    ++f.taken;
    return error_code(f.code);
}

// The code a test armed for this call, or none: then the call is made.
inline error_code injected(call c) noexcept {
    if (__builtin_expect(faults.armed.load(std::memory_order_relaxed) == 0, 1)) return error_code();
    return take_fault(c);
}

// A call that is made whatever a test armed for it: the armed code, else the call's own.
inline error_code made_then(call c, error_code made) noexcept {
    const error_code armed = injected(c);
    return armed.failed() ? armed : made;
}

// Only tests arm faults (tests/support/faults.hpp), from one thread, while no other thread makes
// the call. Arming a call again replaces its fault.
inline void arm_fault(call c, int code, int times, int skip) noexcept {
    armed_fault& f = faults.calls[static_cast<std::size_t>(c)];
    if (!f.armed) faults.armed.fetch_add(1, std::memory_order_relaxed);
    f = armed_fault{code, skip, times, 0, true};
}

inline void disarm_fault(call c) noexcept {
    armed_fault& f = faults.calls[static_cast<std::size_t>(c)];
    if (f.armed) faults.armed.fetch_sub(1, std::memory_order_relaxed);
    f = armed_fault{};
}

inline int faults_taken(call c) noexcept {
    return faults.calls[static_cast<std::size_t>(c)].taken;
}

} // namespace detail

} // namespace platform
} // namespace vexa
