#pragma once

// ICMP error messages about the probe's own echo requests (RFC 792): a router that cannot forward
// a request, or whose hop limit ran out, sends back an error that quotes the request's IPv4 header
// and at least the first 8 bytes of its ICMP message, so identifier and sequence number.

#include "pairgap/echo_message.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace vexa {
namespace icmp {

constexpr std::uint8_t destination_unreachable = 3;
constexpr std::uint8_t time_exceeded = 11;
constexpr std::uint8_t parameter_problem = 12;

inline bool is_error_type(std::uint8_t type) {
    return type == destination_unreachable || type == time_exceeded || type == parameter_problem;
}

// What an error says about one of our requests.
struct echo_error {
    std::uint8_t type = 0;
    std::uint8_t code = 0;
    std::uint16_t sequence = 0; // of the request it quotes
};

// The start of the ICMP message of a request as an error quotes it: whether it is an echo request
// carrying identifier (big-endian, as parse_reply compares it), and if so its sequence number.
inline bool parse_quoted_request(const unsigned char* m, std::size_t length, std::uint16_t identifier,
                                 std::uint16_t& sequence) {
    if (m == nullptr || length < header_length) return false;
    if (m[0] != echo_request || m[1] != 0) return false;
    if ((m[4] << 8 | m[5]) != identifier) return false;
    sequence = static_cast<std::uint16_t>(m[6] | m[7] << 8);
    return true;
}

// Whether a datagram from the raw socket (its IPv4 header in front) is an ICMP error quoting an
// echo request that went to destination (network byte order) with identifier. Never reads
// outside [data, data + length).
inline bool parse_error(const unsigned char* data, std::size_t length, std::uint32_t destination,
                        std::uint16_t identifier, echo_error& error) {
    if (data == nullptr || length < 20 || (data[0] >> 4) != 4) return false;
    const std::size_t outer = std::size_t{4} * (data[0] & 0x0fu);
    if (outer < 20 || length < outer + header_length) return false;
    const unsigned char* m = data + outer;
    if (!is_error_type(m[0])) return false;
    // The quoted IPv4 header: ours carried ICMP to the probed address.
    const unsigned char* quoted = m + header_length;
    const std::size_t left = length - outer - header_length;
    if (left < 20 || (quoted[0] >> 4) != 4) return false;
    const std::size_t inner = std::size_t{4} * (quoted[0] & 0x0fu);
    if (inner < 20 || left < inner + header_length) return false;
    if (quoted[9] != 1) return false;
    // Both in network byte order: the address's bytes as they stand in memory.
    std::uint32_t to = 0;
    std::memcpy(&to, quoted + 16, sizeof to);
    if (to != destination) return false;
    std::uint16_t sequence = 0;
    if (!parse_quoted_request(quoted + inner, left - inner, identifier, sequence)) return false;
    error.type = m[0];
    error.code = m[1];
    error.sequence = sequence;
    return true;
}

// How -v and the closing line name an error: "destination unreachable (type 3, code 1)".
inline std::string error_text(std::uint8_t type, std::uint8_t code) {
    const char* name = type == destination_unreachable ? "destination unreachable"
                       : type == time_exceeded         ? "time exceeded"
                       : type == parameter_problem     ? "parameter problem"
                                                       : "ICMP error";
    return std::string(name) + " (type " + std::to_string(type) + ", code " + std::to_string(code) + ")";
}

} // namespace icmp
} // namespace vexa
