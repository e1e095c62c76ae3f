#pragma once

// ICMP error messages about a run's own echo requests (RFC 792, and RFC 4443 over IPv6): a
// router that cannot forward a request, or whose hop limit ran out, sends back an error that quotes
// the request's IP header and at least the first 8 bytes of its ICMP message, so identifier and
// sequence number.

#include "pairgap/echo_message.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace pairgap {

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
    // What parse_error read of the quote besides, for the trial to hold against the request it
    // sent: who the quoted request was from and whom the error went to (network byte order; one
    // host, for an error about a request of ours), the quoted checksum (network byte order), and
    // whether the quoted data, as far as quoted, is ours.
    bool quote_read = false;
    std::uint32_t quoted_source = 0;
    std::uint32_t sent_to = 0;
    std::uint16_t quoted_checksum = 0;
    bool quoted_data_intact = true;
    // Over ICMPv6 the source is one of 16 bytes, held by the checksum it enters; the raw socket
    // does not tell to whom the error went.
    bool quoted_ipv6 = false;
    std::array<std::uint8_t, 16> quoted_source6{};
};

namespace detail {
// Whether the quoted data, as far as quoted, is the request's: all 0x61.
inline bool data_intact(const unsigned char* request, std::size_t quoted_length) {
    for (std::size_t i = header_length; i < quoted_length; ++i)
        if (request[i] != 0x61) return false;
    return true;
}
} // namespace detail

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
    const unsigned char* request = quoted + inner;
    const std::size_t quoted_length = left - inner;
    if (!parse_quoted_request(request, quoted_length, identifier, sequence)) return false;
    error = echo_error();
    error.type = m[0];
    error.code = m[1];
    error.sequence = sequence;
    error.quote_read = true;
    std::memcpy(&error.quoted_source, quoted + 12, sizeof error.quoted_source);
    std::memcpy(&error.sent_to, data + 16, sizeof error.sent_to);
    error.quoted_checksum = static_cast<std::uint16_t>(request[2] << 8 | request[3]);
    error.quoted_data_intact = detail::data_intact(request, quoted_length);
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

// ICMPv6's errors (RFC 4443). Each quotes as much of the packet that caused it as fits: the
// request's 40-byte IPv6 header, then its ICMPv6 message.
constexpr std::uint8_t destination_unreachable6 = 1;
constexpr std::uint8_t packet_too_big6 = 2;
constexpr std::uint8_t time_exceeded6 = 3;
constexpr std::uint8_t parameter_problem6 = 4;
constexpr std::size_t ipv6_header_length = 40;
constexpr std::uint8_t next_header_icmpv6 = 58;

inline bool is_error_type6(std::uint8_t type) {
    return type >= destination_unreachable6 && type <= parameter_problem6;
}

// As parse_quoted_request, for a quoted ICMPv6 echo request (type 128).
inline bool parse_quoted_request6(const unsigned char* m, std::size_t length, std::uint16_t identifier,
                                  std::uint16_t& sequence) {
    if (m == nullptr || length < header_length) return false;
    if (m[0] != echo_request6 || m[1] != 0) return false;
    if ((m[4] << 8 | m[5]) != identifier) return false;
    sequence = static_cast<std::uint16_t>(m[6] | m[7] << 8);
    return true;
}

// Whether a datagram from the raw ICMPv6 socket (no IPv6 header in front) is an ICMPv6 error
// quoting an echo request that went to destination (its 16 bytes) with identifier. Our requests
// carry no extension header, so the quoted header's next header is ICMPv6 itself. Never reads
// outside [data, data + length).
inline bool parse_error6(const unsigned char* data, std::size_t length, const unsigned char* destination,
                         std::uint16_t identifier, echo_error& error) {
    if (data == nullptr || length < header_length + ipv6_header_length) return false;
    if (!is_error_type6(data[0])) return false;
    const unsigned char* quoted = data + header_length;
    const std::size_t left = length - header_length;
    if ((quoted[0] >> 4) != 6 || quoted[6] != next_header_icmpv6) return false;
    if (std::memcmp(quoted + 24, destination, 16) != 0) return false;
    std::uint16_t sequence = 0;
    const unsigned char* request = quoted + ipv6_header_length;
    const std::size_t quoted_length = left - ipv6_header_length;
    if (!parse_quoted_request6(request, quoted_length, identifier, sequence)) return false;
    error = echo_error();
    error.type = data[0];
    error.code = data[1];
    error.sequence = sequence;
    error.quote_read = true;
    error.quoted_ipv6 = true;
    std::memcpy(error.quoted_source6.data(), quoted + 8, 16);
    error.quoted_checksum = static_cast<std::uint16_t>(request[2] << 8 | request[3]);
    error.quoted_data_intact = detail::data_intact(request, quoted_length);
    return true;
}

// As error_text, with ICMPv6's names: "packet too big (type 2, code 0)".
inline std::string error_text6(std::uint8_t type, std::uint8_t code) {
    const char* name = type == destination_unreachable6 ? "destination unreachable"
                       : type == packet_too_big6        ? "packet too big"
                       : type == time_exceeded6         ? "time exceeded"
                       : type == parameter_problem6     ? "parameter problem"
                                                        : "ICMPv6 error";
    return std::string(name) + " (type " + std::to_string(type) + ", code " + std::to_string(code) + ")";
}

} // namespace pairgap
