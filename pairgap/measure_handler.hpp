#pragma once

// The probe's handler: what the manager calls when the measuring socket has a datagram.

#include "pairgap/measure_socket.hpp"
#include "pairgap/pair_trial.hpp"
#include "vexa/net/icmp_socket.hpp"
#include "vexa/net/sockmanager.hpp"
#include "vexa/platform.hpp"

#include <cstddef>
#include <memory>
#include <vector>

namespace pairgap {

// Called by the manager when the measuring socket has a datagram. Copies share one receive buffer,
// allocated once.
template<int Family>
class basic_measure_handler {
public:
    using measure_socket = basic_measure_socket<Family>;
    using socket_type = vexa::basic_rawsocket<vexa::icmp::kind_raw, Family, vexa::icmp::protocol_of<Family>>;
    using manager_type =
            vexa::basic_sockmanager<vexa::icmp::kind_raw, Family, vexa::icmp::protocol_of<Family>>;

    // receive_error, where given, gets the code of a receive that failed: the manager drops the
    // socket then, and with it the socket's own record.
    explicit basic_measure_handler(std::size_t size, int* receive_error = nullptr)
            : buffer_(std::make_shared<std::vector<unsigned char>>(size)), receive_error_(receive_error) {}

    std::size_t size() const { return buffer_->size(); }

    bool operator()(socket_type* s, manager_type& manager) {
        auto* socket = dynamic_cast<measure_socket*>(s);
        if (socket == nullptr) return false;
        std::vector<unsigned char>& buffer = *buffer_;
        datagram_result r = datagram_result::ignored;
        if (socket->uses_error_queue() && socket->take_queued_error(buffer.data(), buffer.size(), r)) {
            settle(r, *socket, manager);
            return true;
        }
        double t = 0;
        const vexa::platform::result<long> n = socket->receive(buffer.data(), buffer.size(), t);
        if (!n.ok() && socket->datagram()) {
            // Nothing queued after all, or an error that came meanwhile and went to the error queue.
            if (n.error.would_block()) return true;
            if (socket->take_queued_error(buffer.data(), buffer.size(), r)) {
                settle(r, *socket, manager);
                return true;
            }
        }
        if (n.value <= 0) {
            if (receive_error_ != nullptr) *receive_error_ = n.error.value();
            socket->state = measure_socket::aborted;
            return false;
        }
        settle(socket->take(buffer.data(), static_cast<std::size_t>(n.value), t), *socket, manager);
        return true;
    }

private:
    // The wait ends once every request of the pair has its reply, and at once on an error about one.
    static void settle(datagram_result r, measure_socket& socket, manager_type& manager) {
        if (r == datagram_result::error) {
            manager.terminate();
        } else if (r == datagram_result::recorded && socket.state == measure_socket::draining &&
                   socket.complete()) {
            manager.terminate();
            socket.state = measure_socket::ready;
        }
    }

    std::shared_ptr<std::vector<unsigned char>> buffer_;
    int* receive_error_;
};

using measure_handler = basic_measure_handler<vexa::family_ipv4>;
using measure_handler6 = basic_measure_handler<vexa::family_ipv6>;

} // namespace pairgap
