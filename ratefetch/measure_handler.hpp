#pragma once

// The meter's handler: what the manager calls when the measuring socket has data.

#include "ratefetch/events.hpp"
#include "ratefetch/measure_socket.hpp"
#include "vexa/net/rawsocket.hpp"
#include "vexa/net/sockmanager.hpp"
#include "vexa/net/tcp_socket.hpp"
#include "vexa/platform.hpp"

namespace ratefetch {

// Counts what arrives on a measuring socket of either family; of the bytes, only the answer's
// head and chunk lines are looked at.
class measure_handler {
public:
    template<int Family>
    bool
    operator()(vexa::basic_rawsocket<vexa::tcp::kind_stream, Family, vexa::tcp::protocol_default>* socket,
               vexa::basic_sockmanager<vexa::tcp::kind_stream, Family, vexa::tcp::protocol_default>&) const {
        auto* s = dynamic_cast<basic_measure_socket<Family>*>(socket);
        if (s == nullptr) return false;
        vexa::platform::result<long> n = s->receive();
        // -L follows a redirect: this connection is done with, closed, and says nothing.
        if (s->redirected()) return false;
        // The end came with the bytes: take it now, as no readiness may follow.
        if (n.value > 0 && !s->body_complete() && s->end_pending()) n = s->receive();
        if (n.value > 0 && !s->body_complete()) return true;
        // Woken with nothing queued (report() took it), or cut short by a signal: the
        // connection is still there.
        if (n.value < 0 && (n.error.would_block() || n.error.interrupted())) return true;
        if (n.value > 0) {
            // The whole body has come: done at its last byte, whether the server closes or not.
            s->summary(download_end::closed);
            return false;
        }
        // 0 is the peer's close; a receive error ends the count the same way.
        s->summary(n.value == 0                 ? download_end::closed
                   : n.error.connection_reset() ? download_end::reset
                                                : download_end::error);
        return false;
    }
};

} // namespace ratefetch
