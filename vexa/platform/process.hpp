#pragma once

// What the running process is: its id, its group, its program file; and the rights it gives up.

#include "vexa/platform/error.hpp"
#include "vexa/platform/fault.hpp"

#include <cerrno>
#include <cstddef>
#include <linux/capability.h>
#include <string>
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

// Rights held no longer than needed: a program that was granted more than its real user has (a
// file capability, set-user-id or set-group-id, or root itself) gives it all up once it has what
// needed it. Through the raw system calls, so that the library needs no libcap.

// For good: back to the real group and user (all three ids of each; the group first, while the
// user may still be root), then the effective, permitted and inheritable capability sets emptied
// (the ambient set empties with them) and read back. The error of the call that failed, and a
// refusal (EPERM) where a set is not empty when read back.
inline error_code drop_rights() {
    using detail::injected;
    gid_t rgid = 0, egid = 0, sgid = 0;
    uid_t ruid = 0, euid = 0, suid = 0;
    if (const error_code e = injected(call::getresgid); e.failed()) return e;
    if (::getresgid(&rgid, &egid, &sgid) != 0) return error_code::last();
    if (const error_code e = injected(call::getresuid); e.failed()) return e;
    if (::getresuid(&ruid, &euid, &suid) != 0) return error_code::last();
    if (egid != rgid || sgid != rgid) {
        if (const error_code e = injected(call::setresgid); e.failed()) return e;
        if (::setresgid(rgid, rgid, rgid) != 0) return error_code::last();
    }
    if (euid != ruid || suid != ruid) {
        if (const error_code e = injected(call::setresuid); e.failed()) return e;
        if (::setresuid(ruid, ruid, ruid) != 0) return error_code::last();
    }
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3] = {};
    if (const error_code e = injected(call::capset); e.failed()) return e;
    if (::syscall(SYS_capset, &header, sets) != 0) return error_code::last();
    if (const error_code e = injected(call::capget); e.failed()) return e;
    if (::syscall(SYS_capget, &header, sets) != 0) return error_code::last();
    for (const auto& set : sets) {
        if ((set.effective | set.permitted | set.inheritable) != 0) return error_code(EPERM);
    }
    return error_code();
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
