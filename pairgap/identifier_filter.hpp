#pragma once

// The kernel filter on the raw ICMP socket: of everything ICMP the host receives it keeps only
// the echo replies and errors that carry this run's identifier, so that other programs' traffic
// (a flood of it) takes no room in the socket's buffer from our replies. What it keeps is still
// matched in full by the trial; the filter only looks at the identifier.

#include "pairgap/echo_error.hpp"
#include "pairgap/echo_message.hpp"
#include "vexa/platform.hpp"

#include <cstdint>
#include <vector>

namespace pairgap {

// A raw IPv4 socket's datagram starts with its IPv4 header: X is its length. An echo reply has
// the identifier at X + 4; an error quotes our request's IPv4 header at X + 8, and the request's
// identifier 4 bytes into the ICMP message behind that header.
inline std::vector<vexa::platform::filter_step> identifier_filter(std::uint16_t identifier) {
    namespace f = vexa::platform::filter;
    return {
            f::x_header_length_at(0),
            f::byte_at_x(0),
            f::jump_if_equal(echo_reply, 3, 0),
            f::jump_if_equal(destination_unreachable, 4, 0),
            f::jump_if_equal(time_exceeded, 3, 0),
            f::jump_if_equal(parameter_problem, 2, 10),
            // 6: an echo reply
            f::half_at_x(4),
            f::jump_if_equal(identifier, 7, 8),
            // 8: an error; X becomes the outer and the quoted header's lengths together
            f::byte_at_x(8),
            f::and_value(0x0f),
            f::shift_left(2),
            f::add_x(),
            f::x_from_a(),
            f::half_at_x(header_length + 4),
            f::jump_if_equal(identifier, 0, 1),
            f::accept(),
            f::reject(),
    };
}

// A raw ICMPv6 socket's datagram is the ICMPv6 message alone: an echo reply has the identifier at
// 4, an error (types 1 to 4) quotes the request's 40-byte IPv6 header behind its own 8 bytes.
inline std::vector<vexa::platform::filter_step> identifier_filter6(std::uint16_t identifier) {
    namespace f = vexa::platform::filter;
    return {
            f::byte_at(0),
            f::jump_if_equal(echo_reply6, 4, 0),
            f::jump_if_greater(parameter_problem6, 6, 0),
            f::jump_if_equal(0, 5, 0),
            // 4: an error
            f::half_at(header_length + ipv6_header_length + 4),
            f::jump_if_equal(identifier, 2, 3),
            // 6: an echo reply
            f::half_at(4),
            f::jump_if_equal(identifier, 0, 1),
            f::accept(),
            f::reject(),
    };
}

} // namespace pairgap
