#pragma once

// The rights pairgap holds, and when: a program granted more than its real user has (a file
// capability, set-user-id root, or root itself) may open a raw ICMP socket with them and do
// nothing else. At start it keeps cap_net_raw in its permitted set alone, with no capability
// effective, and is its real user again; it raises cap_net_raw for the open only, and gives up
// everything once the socket is open. No name is looked up, no option read and no datagram
// parsed with a right effective.

#include "vexa/platform.hpp"

namespace pairgap {

// At start, before anything else: no program run from here gains rights from its file; cap_net_raw
// permitted (where it was) and nothing effective; real, effective and saved ids the real user's
// and group's (the group first, while the user may still be root). The kept capability survives
// the user's change from root by PR_SET_KEEPCAPS. The error of the call that failed.
inline vexa::platform::error_code lower_rights() {
    if (const vexa::platform::error_code e = vexa::platform::forbid_new_privileges(); e.failed()) return e;
    vexa::platform::capability_sets caps;
    if (const vexa::platform::error_code e = vexa::platform::get_capabilities(caps); e.failed()) return e;
    vexa::platform::capability_sets kept;
    kept.permitted = caps.permitted & vexa::platform::cap_net_raw;
    if (const vexa::platform::error_code e = vexa::platform::set_capabilities(kept); e.failed()) return e;
    vexa::platform::process_ids user, group;
    if (const vexa::platform::error_code e = vexa::platform::get_user_ids(user); e.failed()) return e;
    if (const vexa::platform::error_code e = vexa::platform::get_group_ids(group); e.failed()) return e;
    if (group.effective != group.real || group.saved != group.real) {
        if (const vexa::platform::error_code e =
                    vexa::platform::set_group_ids({group.real, group.real, group.real});
            e.failed())
            return e;
    }
    if (user.effective != user.real || user.saved != user.real) {
        if (const vexa::platform::error_code e = vexa::platform::keep_capabilities(true); e.failed())
            return e;
        const vexa::platform::error_code changed =
                vexa::platform::set_user_ids({user.real, user.real, user.real});
        const vexa::platform::error_code reset = vexa::platform::keep_capabilities(false);
        if (changed.failed()) return changed;
        if (reset.failed()) return reset;
    }
    return vexa::platform::error_code();
}

// cap_net_raw effective, where it is permitted; nothing where it is not (the datagram socket
// needs none).
inline void raise_raw_right() {
    vexa::platform::capability_sets caps;
    if (vexa::platform::get_capabilities(caps).failed() ||
        (caps.permitted & vexa::platform::cap_net_raw) == 0)
        return;
    caps.effective = vexa::platform::cap_net_raw;
    vexa::platform::set_capabilities(caps);
}

// For good, once the socket is open: not dumpable first, so that no process of the user can take
// the raw socket once the capabilities are gone (until then the kernel refuses it for the
// permitted cap_net_raw); every capability set empty, read back to be sure, and the ids checked to
// be the real user's and group's. A refusal (EPERM) where anything is left.
inline vexa::platform::error_code drop_rights() {
    if (const vexa::platform::error_code e = vexa::platform::forbid_dumping(); e.failed()) return e;
    if (const vexa::platform::error_code e =
                vexa::platform::set_capabilities(vexa::platform::capability_sets());
        e.failed())
        return e;
    vexa::platform::capability_sets caps;
    if (const vexa::platform::error_code e = vexa::platform::get_capabilities(caps); e.failed()) return e;
    if ((caps.effective | caps.permitted | caps.inheritable) != 0)
        return vexa::platform::error_code::not_permitted();
    vexa::platform::process_ids user, group;
    if (const vexa::platform::error_code e = vexa::platform::get_user_ids(user); e.failed()) return e;
    if (const vexa::platform::error_code e = vexa::platform::get_group_ids(group); e.failed()) return e;
    const auto one = [](const vexa::platform::process_ids& ids) {
        return ids.effective == ids.real && ids.saved == ids.real;
    };
    if (!one(user) || !one(group)) return vexa::platform::error_code::not_permitted();
    return vexa::platform::error_code();
}

} // namespace pairgap
