#pragma once

// What both programs do first: keep descriptors 0 to 2 from going to a socket.

#include "vexa/platform.hpp"

namespace vexa {

// A program started with descriptor 0, 1 or 2 closed would get it for its first socket, and its
// lines would go to the peer. Each closed one is taken by a descriptor that refuses writes, so
// that writing to it fails as it should.
inline void hold_standard_handles() {
    for (int round = 0; round < 4; ++round) {
        const platform::result<platform::handle_type> held = platform::open_unwritable();
        if (!held.ok()) return;
        if (held.value > platform::standard_error) {
            (void)platform::close_socket(held.value);
            return;
        }
    }
}

} // namespace vexa
