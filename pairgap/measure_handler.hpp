#pragma once

// A run's handler: what the manager calls when the measuring socket has a datagram.

#include "pairgap/measure_socket.hpp"
#include "pairgap/pair_trial.hpp"
#include "vexa/net/icmp_socket.hpp"
#include "vexa/net/sockmanager.hpp"
#include "vexa/platform.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

namespace pairgap {

// Called by the manager when the measuring socket has a datagram. Copies share one receive buffer,
// allocated once, and the last failed receive's code.
template<int Family>
class basic_measure_handler {
public:
    using measure_socket = basic_measure_socket<Family>;
    using socket_type = vexa::basic_rawsocket<vexa::icmp::kind_raw, Family, vexa::icmp::protocol_of<Family>>;
    using manager_type =
            vexa::basic_sockmanager<vexa::icmp::kind_raw, Family, vexa::icmp::protocol_of<Family>>;

    explicit basic_measure_handler(std::size_t size) : shared_(std::make_shared<shared>(size)) {}

    // The code of the last receive that failed, 0 for none: the manager dropped the socket then,
    // and with it the socket's own record, so the handler (and every copy) keeps it.
    int receive_error() const { return shared_->receive_error; }

    bool operator()(socket_type* s, manager_type& manager) {
        auto* socket = dynamic_cast<measure_socket*>(s);
        if (socket == nullptr) return false;
        std::vector<unsigned char>& buffer = shared_->buffer;
        if (socket->uses_error_queue() && take_queued(*socket, manager)) return true;
        const received_datagram got = socket->receive(buffer.data(), buffer.size());
        const vexa::platform::result<long>& n = got.length;
        if (!n.ok() && socket->datagram()) {
            // Nothing queued after all, or an error that came meanwhile and went to the error queue.
            if (n.error.would_block() || take_queued(*socket, manager)) return true;
        }
        if (n.value <= 0) {
            shared_->receive_error = n.error.value();
            socket->trial().abort_pair();
            return false;
        }
        settle(socket->take(buffer.data(), static_cast<std::size_t>(n.value), got.at), *socket, manager);
        return true;
    }

private:
    // An entry of the error queue, where there was one.
    bool take_queued(measure_socket& socket, manager_type& manager) {
        std::vector<unsigned char>& buffer = shared_->buffer;
        const std::optional<datagram_result> r = socket.take_queued_error(buffer.data(), buffer.size());
        if (r) settle(*r, socket, manager);
        return r.has_value();
    }

    // The wait ends once every request of the pair has its reply, and at once on an error about one.
    static void settle(datagram_result r, measure_socket& socket, manager_type& manager) {
        if (r == datagram_result::error ||
            (r == datagram_result::recorded && socket.trial().end_wait_if_complete()))
            manager.terminate();
    }

    struct shared {
        explicit shared(std::size_t size) : buffer(size) {}
        std::vector<unsigned char> buffer;
        int receive_error = 0;
    };
    std::shared_ptr<shared> shared_;
};

using measure_handler = basic_measure_handler<vexa::family_ipv4>;
using measure_handler6 = basic_measure_handler<vexa::family_ipv6>;

} // namespace pairgap
