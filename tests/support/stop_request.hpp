#pragma once
// What a caught SIGINT or SIGTERM does, without sending one: the stop flag and the wake-up byte.

#include "vexa/net/stop.hpp"

namespace vexa_test {

inline void request_stop() {
    vexa::detail::note_stop();
}

} // namespace vexa_test
