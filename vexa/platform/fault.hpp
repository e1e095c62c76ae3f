#pragma once

// Chosen failures for tests: a test can make a call of the seam fail with the errno it picks (an
// EINTR, EMFILE, EBADF or ENOBUFS that is hard to bring about for real, or a refused capset) and
// see what the code above does with it. The hook exists only where VEXA_TEST_HOOKS is defined,
// as the tests and the test-only builds of the programs define it; elsewhere each call is made as
// it stands, with no table and no branch.

#include "vexa/platform/error.hpp"

#ifdef VEXA_TEST_HOOKS
#include <atomic>
#include <cstdlib>
#include <string>
#endif
#include <cstddef>

namespace vexa {
namespace platform {

// The calls that can be made to fail. An armed call is not made and returns its failure value
// with the chosen code, except close and connect, which are made all the same: Linux releases the
// descriptor whatever close reports, and a connect cut short by a signal goes on in the kernel.
// The one call left out is the signal handler's write of its wake-up byte.
enum class call : unsigned char {
    socket,
    close,
    connect,
    bind,
    listen,
    accept,
    getsockname,
    getsockopt,
    setsockopt,
    fcntl,
    shutdown,
    send,
    recv,
    sendto,
    recvfrom,
    recvmsg,
    open,
    read,
    write,
    readlink,
    select,
    poll,
    pipe,
    sigaction,
    clock_gettime,
    nanosleep,
    timerfd_create,
    timerfd_settime,
    getresuid,
    getresgid,
    setresuid,
    setresgid,
    capset,
    capget,
    prctl,
    getrandom,
    isatty,
    if_nametoindex,
    resolve, // the host look-ups: gethostbyname_r, gethostbyname2_r, gethostbyaddr_r
};

constexpr std::size_t call_count = static_cast<std::size_t>(call::resolve) + 1;

namespace detail {

#ifndef VEXA_TEST_HOOKS

constexpr error_code injected(call) noexcept {
    return error_code();
}

constexpr error_code made_then(call, error_code made) noexcept {
    return made;
}

#else

// The names a program built with the hooks takes in VEXA_FAULTS, in the order of `call`.
constexpr const char* call_names[] = {
        "socket",        "close",          "connect",        "bind",
        "listen",        "accept",         "getsockname",    "getsockopt",
        "setsockopt",    "fcntl",          "shutdown",       "send",
        "recv",          "sendto",         "recvfrom",       "recvmsg",
        "open",          "read",           "write",          "readlink",
        "select",        "poll",           "pipe",           "sigaction",
        "clock_gettime", "nanosleep",      "timerfd_create", "timerfd_settime",
        "getresuid",     "getresgid",      "setresuid",      "setresgid",
        "capset",        "capget",         "prctl",          "getrandom",
        "isatty",        "if_nametoindex", "resolve",
};
static_assert(sizeof call_names / sizeof call_names[0] == call_count, "a name for every call");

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

// A whole program run by a test: VEXA_FAULTS="capset:1,recv:4:2:10" arms, for each named call,
// code (an errno number), times (default 1) and skip (default 0), before main. A word that names
// no call, or a code that is no number, arms nothing of that word.
inline bool arm_faults_from_environment() {
    const char* from = std::getenv("VEXA_FAULTS");
    const std::string spec = from == nullptr ? std::string() : std::string(from);
    for (std::size_t begin = 0; begin < spec.size();) {
        std::size_t end = spec.find(',', begin);
        if (end == std::string::npos) end = spec.size();
        const std::string word = spec.substr(begin, end - begin);
        begin = end + 1;
        const std::size_t colon = word.find(':');
        for (std::size_t i = 0; colon != std::string::npos && i < call_count; ++i) {
            if (word.compare(0, colon, call_names[i]) != 0) continue;
            const char* text = word.c_str() + colon + 1;
            char* next = nullptr;
            const long code = std::strtol(text, &next, 10);
            long counts[2] = {1, 0};
            for (long& n : counts)
                if (*next == ':') n = std::strtol(next + 1, &next, 10);
            if (next != text && code > 0)
                arm_fault(static_cast<call>(i), static_cast<int>(code), static_cast<int>(counts[0]),
                          static_cast<int>(counts[1]));
        }
    }
    return true;
}

inline const bool faults_from_environment = arm_faults_from_environment();

#endif

} // namespace detail

} // namespace platform
} // namespace vexa
