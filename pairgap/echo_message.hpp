#pragma once

// The ICMP echo messages of a run (RFC 792, and RFC 4443 over IPv6) byte for byte: the
// request it sends, with its checksum, and the reading of what an ICMP socket hands back.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace pairgap {

constexpr std::uint8_t echo_reply = 0;
constexpr std::uint8_t echo_request = 8;
constexpr std::size_t header_length = 8;
// 65535 less the IPv4 header (20) and the ICMP header (8).
constexpr std::size_t max_data_length = 65507;

// ICMPv6's echo messages. An IPv6 packet's payload length leaves its own 40-byte header out, so
// 65535 less the ICMPv6 header (8) is the most data one can carry.
constexpr std::uint8_t echo_request6 = 128;
constexpr std::uint8_t echo_reply6 = 129;
constexpr std::size_t max_data_length6 = 65527;

// The headers of one ICMP datagram, byte for byte as on the wire.
class packet_header {
public:
    struct ipv4_fields {
        // Version in the high nibble of byte 0, header length in 32-bit words in the low one.
        std::uint8_t bytes[20];
    };
    struct icmp_fields {
        std::uint8_t type;
        std::uint8_t code;
        std::uint8_t checksum[2];   // network byte order
        std::uint8_t identifier[2]; // network byte order
        std::uint8_t sequence[2];   // least significant byte first, as the request writes it
    };

    packet_header() : ip_header(), icmp_header() {}
    virtual ~packet_header() = default;

    ipv4_fields ip_header;
    icmp_fields icmp_header;
};

// RFC 1071 checksum, summed as big-endian words so that the result is the field's value in network
// byte order on any host; an odd last byte is the high byte of a zero-padded word.
inline std::uint16_t internet_checksum(const unsigned char* data, std::size_t length) {
    std::uint64_t sum = 0;
    std::size_t i = 0;
    for (; i + 1 < length; i += 2) sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
    if (i < length) sum += static_cast<std::uint32_t>(data[i] << 8);
    // Four folds bring any 64-bit sum below 2^16.
    for (int fold = 0; fold < 4; ++fold) sum = (sum & 0xffffu) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum & 0xffffu);
}

namespace detail {
// The echo request's bytes but the checksum: type, code 0, the identifier in network byte order
// (parse_reply reads it back so), the sequence least significant byte first, the data all 0x61.
inline void fill_request(unsigned char* message, std::size_t length, std::uint8_t type,
                         std::uint16_t sequence, std::uint16_t identifier) {
    std::memset(message, 0x61, length);
    packet_header header;
    header.icmp_header.type = type;
    header.icmp_header.identifier[0] = static_cast<std::uint8_t>(identifier >> 8);
    header.icmp_header.identifier[1] = static_cast<std::uint8_t>(identifier & 0xffu);
    header.icmp_header.sequence[0] = static_cast<std::uint8_t>(sequence & 0xffu);
    header.icmp_header.sequence[1] = static_cast<std::uint8_t>(sequence >> 8);
    std::memcpy(message, &header.icmp_header, std::min(length, header_length));
}
} // namespace detail

// Fills length bytes (the whole ICMP message, at least the 8 header bytes) with the echo request
// for sequence: type 8 and the checksum over all of it.
inline void make_request(void* buffer, std::size_t length, std::uint16_t sequence,
                         std::uint16_t identifier = 0) {
    auto* message = static_cast<unsigned char*>(buffer);
    detail::fill_request(message, length, echo_request, sequence, identifier);
    if (length < header_length) return;
    const std::uint16_t sum = internet_checksum(message, length);
    message[2] = static_cast<unsigned char>(sum >> 8);
    message[3] = static_cast<unsigned char>(sum & 0xffu);
}

namespace detail {
// The request's words summed, unfolded: its header's, and the data's, all 0x6161, from their number.
inline std::uint64_t request_sum(std::uint8_t type, std::size_t length, std::uint16_t sequence,
                                 std::uint16_t identifier) {
    unsigned char header[header_length];
    fill_request(header, header_length, type, sequence, identifier);
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < header_length; i += 2)
        sum += static_cast<std::uint32_t>(header[i] << 8 | header[i + 1]);
    const std::size_t data = length > header_length ? length - header_length : 0;
    sum += static_cast<std::uint64_t>(data / 2) * 0x6161u;
    if (data % 2 != 0) sum += 0x6100u;
    return sum;
}

inline std::uint16_t folded(std::uint64_t sum) {
    for (int fold = 0; fold < 4; ++fold) sum = (sum & 0xffffu) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum & 0xffffu);
}
} // namespace detail

// The checksum field of the request make_request writes for sequence into length bytes, without
// building it. What an ICMP error must quote in its copy of our request.
inline std::uint16_t request_checksum(std::size_t length, std::uint16_t sequence, std::uint16_t identifier) {
    return detail::folded(detail::request_sum(echo_request, length, sequence, identifier));
}

// What is wrong with a message that carries our identifier and the sequence number of a request:
// nothing when it is the echo of that request, as the peer must send it back (RFC 792: the data
// returned unchanged), of the request's length and with a checksum that verifies.
enum class echo_fault {
    none,
    length,  // longer or shorter than the request
    data,    // a byte of the data is not the request's
    checksum // the checksum does not verify
};

// m: the ICMP message alone, length bytes; expected: the length of our requests. sum: whether to
// verify the checksum (an ICMPv6 one covers addresses only the kernel knows, which checks it).
inline echo_fault check_echo(const unsigned char* m, std::size_t length, std::size_t expected, bool sum) {
    if (length != expected) return echo_fault::length;
    for (std::size_t i = header_length; i < length; ++i)
        if (m[i] != 0x61) return echo_fault::data;
    if (sum && internet_checksum(m, length) != 0) return echo_fault::checksum;
    return echo_fault::none;
}

// Whether a received datagram is an echo reply (type 0, code 0) carrying identifier, and if so its
// sequence number. A raw IPv4 socket delivers the IP header in front of the ICMP message (its
// length in the low nibble of byte 0); a datagram ICMP socket delivers the ICMP message alone and
// puts its own identifier (the socket's port) into it. identifier is compared as a big-endian
// number, the way the kernel writes a port. Never reads outside [data, data + length).
inline bool parse_reply(const unsigned char* data, std::size_t length, bool has_ip_header,
                        std::uint16_t identifier, std::uint16_t& sequence) {
    std::size_t offset = 0;
    if (has_ip_header) {
        if (data == nullptr || length < 20) return false;
        if ((data[0] >> 4) != 4) return false;
        offset = std::size_t{4} * (data[0] & 0x0fu);
        if (offset < 20) return false;
    }
    if (data == nullptr || length < offset + header_length) return false;
    const unsigned char* m = data + offset;
    if (m[0] != echo_reply || m[1] != 0) return false;
    if ((m[4] << 8 | m[5]) != identifier) return false;
    sequence = static_cast<std::uint16_t>(m[6] | m[7] << 8);
    return true;
}

// The ICMPv6 echo request for sequence: as make_request writes the ICMP one, with type 128 and the
// checksum left 0. The kernel sums an ICMPv6 message itself, over a pseudo-header of addresses
// only it knows for sure (the source it picks), on the raw and on the datagram socket alike.
inline void make_request6(void* buffer, std::size_t length, std::uint16_t sequence,
                          std::uint16_t identifier = 0) {
    detail::fill_request(static_cast<unsigned char*>(buffer), length, echo_request6, sequence, identifier);
}

// The checksum the kernel gives the ICMPv6 request make_request6 writes, sent from source to
// destination (16 bytes each): RFC 4443's sum covers a pseudo-header of both addresses, the
// message's length and next header 58 (RFC 8200, 8.1). What an ICMPv6 error must quote.
inline std::uint16_t request_checksum6(std::size_t length, std::uint16_t sequence, std::uint16_t identifier,
                                       const unsigned char* source, const unsigned char* destination) {
    std::uint64_t sum = detail::request_sum(echo_request6, length, sequence, identifier);
    for (std::size_t i = 0; i < 16; i += 2) {
        sum += static_cast<std::uint32_t>(source[i] << 8 | source[i + 1]);
        sum += static_cast<std::uint32_t>(destination[i] << 8 | destination[i + 1]);
    }
    sum += static_cast<std::uint64_t>(length >> 16) + (length & 0xffffu) + 58u;
    return detail::folded(sum);
}

// Whether an ICMPv6 datagram is an echo reply (type 129, code 0) carrying identifier, and if so its
// sequence number. ICMPv6 sockets, raw or datagram, never deliver the IPv6 header. Never reads
// outside [data, data + length).
inline bool parse_reply6(const unsigned char* data, std::size_t length, std::uint16_t identifier,
                         std::uint16_t& sequence) {
    if (data == nullptr || length < header_length) return false;
    if (data[0] != echo_reply6 || data[1] != 0) return false;
    if ((data[4] << 8 | data[5]) != identifier) return false;
    sequence = static_cast<std::uint16_t>(data[6] | data[7] << 8);
    return true;
}

} // namespace pairgap
