#pragma once

// What the running process is: its id, its users and groups, its program file, its capabilities.

#include "vexa/platform/error.hpp"
#include "vexa/platform/fault.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <linux/capability.h>
#include <string>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace vexa {
namespace platform {

inline long process_id() {
    return static_cast<long>(::getpid());
}

inline unsigned long effective_group() {
    return static_cast<unsigned long>(::getegid());
}

inline unsigned long real_user() {
    return static_cast<unsigned long>(::getuid());
}

// The rights of the process, one thin call each; what a program holds and when is its own policy.
// Through the raw system calls, so that the library needs no libcap.

// The three ids of the user or of the group: real, effective, saved.
struct process_ids {
    unsigned long real = 0;
    unsigned long effective = 0;
    unsigned long saved = 0;
};

inline error_code get_user_ids(process_ids& ids) {
    if (const error_code e = detail::injected(call::getresuid); e.failed()) return e;
    uid_t r = 0, e = 0, s = 0;
    if (::getresuid(&r, &e, &s) != 0) return error_code::last();
    ids = process_ids{r, e, s};
    return error_code();
}

inline error_code get_group_ids(process_ids& ids) {
    if (const error_code e = detail::injected(call::getresgid); e.failed()) return e;
    gid_t r = 0, e = 0, s = 0;
    if (::getresgid(&r, &e, &s) != 0) return error_code::last();
    ids = process_ids{r, e, s};
    return error_code();
}

inline error_code set_user_ids(const process_ids& ids) {
    if (const error_code e = detail::injected(call::setresuid); e.failed()) return e;
    return detail::status(::setresuid(static_cast<uid_t>(ids.real), static_cast<uid_t>(ids.effective),
                                      static_cast<uid_t>(ids.saved)));
}

inline error_code set_group_ids(const process_ids& ids) {
    if (const error_code e = detail::injected(call::setresgid); e.failed()) return e;
    return detail::status(::setresgid(static_cast<gid_t>(ids.real), static_cast<gid_t>(ids.effective),
                                      static_cast<gid_t>(ids.saved)));
}

// The capability sets, one bit per capability (bit 13 is cap_net_raw).
struct capability_sets {
    std::uint64_t effective = 0;
    std::uint64_t permitted = 0;
    std::uint64_t inheritable = 0;
};

constexpr std::uint64_t cap_net_raw = std::uint64_t{1} << CAP_NET_RAW;

inline error_code get_capabilities(capability_sets& sets) {
    if (const error_code e = detail::injected(call::capget); e.failed()) return e;
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return error_code::last();
    const auto join = [](std::uint32_t low, std::uint32_t high) { return std::uint64_t{high} << 32 | low; };
    sets.effective = join(data[0].effective, data[1].effective);
    sets.permitted = join(data[0].permitted, data[1].permitted);
    sets.inheritable = join(data[0].inheritable, data[1].inheritable);
    return error_code();
}

// Emptying the permitted set empties the ambient one with it.
inline error_code set_capabilities(const capability_sets& sets) {
    if (const error_code e = detail::injected(call::capset); e.failed()) return e;
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    for (int half = 0; half < 2; ++half) {
        const int shift = 32 * half;
        data[half].effective = static_cast<std::uint32_t>(sets.effective >> shift);
        data[half].permitted = static_cast<std::uint32_t>(sets.permitted >> shift);
        data[half].inheritable = static_cast<std::uint32_t>(sets.inheritable >> shift);
    }
    return detail::status(static_cast<int>(::syscall(SYS_capset, &header, data)));
}

// PR_SET_KEEPCAPS: whether the permitted capabilities stay when every user id leaves root.
inline error_code keep_capabilities(bool keep) {
    if (const error_code e = detail::injected(call::prctl); e.failed()) return e;
    return detail::status(::prctl(PR_SET_KEEPCAPS, keep ? 1L : 0L, 0L, 0L, 0L));
}

// PR_SET_NO_NEW_PRIVS: no program this process runs gains rights from its file (set-user-id,
// file capabilities); for good.
inline error_code forbid_new_privileges() {
    if (const error_code e = detail::injected(call::prctl); e.failed()) return e;
    return detail::status(::prctl(PR_SET_NO_NEW_PRIVS, 1L, 0L, 0L, 0L));
}

// PR_SET_DUMPABLE 0: no other process of the same user may take this one's descriptors
// (pidfd_getfd), trace it or read its memory, and it leaves no core. A change of the ids may
// set it back (to fs.suid_dumpable), so it is made after them; read back to be sure.
inline error_code forbid_dumping() {
    if (const error_code e = detail::injected(call::prctl); e.failed()) return e;
    if (::prctl(PR_SET_DUMPABLE, 0L, 0L, 0L, 0L) != 0) return error_code::last();
    return ::prctl(PR_GET_DUMPABLE, 0L, 0L, 0L, 0L) == 0 ? error_code() : error_code::not_permitted();
}

// The running program's file, as the kernel knows it; empty where it cannot be read.
inline std::string executable_path() {
    if (detail::injected(call::readlink).failed()) return std::string();
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return std::string();
    return std::string(buf, static_cast<std::size_t>(n));
}

} // namespace platform
} // namespace vexa
