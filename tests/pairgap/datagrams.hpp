#pragma once
// Echo requests and received ICMP datagrams built byte by byte for the unit tests of pairgap's
// matching, and a readable form of them for failure messages.

#include "pairgap/echo_message.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vexa_test {

using bytes = std::vector<unsigned char>;

inline std::string hex(const bytes& b) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (unsigned char c : b) {
        if (!s.empty()) s += ' ';
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

inline bytes request(std::size_t data_length, std::uint16_t sequence, std::uint16_t identifier = 0) {
    bytes m(data_length + 8, 0xEE);
    pairgap::make_request(m.data(), m.size(), sequence, identifier);
    return m;
}

// An IPv4 header of ihl 32-bit words (version 4) in front of an ICMP message; ihl 0 gives the
// message alone, as a datagram ICMP socket hands it over.
inline bytes datagram(unsigned ihl, std::uint8_t type, std::uint8_t code, std::uint16_t identifier,
                      std::uint16_t sequence, std::size_t data = 0) {
    bytes d(std::size_t{ihl} * 4, 0);
    if (!d.empty()) d[0] = static_cast<unsigned char>(0x40 | (ihl & 15));
    bytes m = request(data, sequence);
    m[0] = type;
    m[1] = code;
    m[4] = static_cast<unsigned char>(identifier >> 8);
    m[5] = static_cast<unsigned char>(identifier & 0xFF);
    // The checksum of what it now is, as a peer's reply carries one.
    m[2] = m[3] = 0;
    const std::uint16_t sum = pairgap::internet_checksum(m.data(), m.size());
    m[2] = static_cast<unsigned char>(sum >> 8);
    m[3] = static_cast<unsigned char>(sum & 0xFF);
    d.insert(d.end(), m.begin(), m.end());
    return d;
}

// An ICMP error of type and code (from the raw socket: IPv4 header first) quoting the start of an
// echo request with data bytes of data that went to destination: its IPv4 header (protocol ICMP
// unless said otherwise) and quoted bytes of its ICMP message.
inline bytes error_datagram(std::uint8_t type, std::uint8_t code,
                            const std::array<unsigned char, 4>& destination, std::uint16_t identifier,
                            std::uint16_t sequence, std::size_t quoted = 8, std::uint8_t protocol = 1,
                            std::size_t data = 1450) {
    bytes d = datagram(5, type, code, 0, 0);
    bytes inner(20, 0);
    inner[0] = 0x45;
    inner[9] = protocol;
    std::copy(destination.begin(), destination.end(), inner.begin() + 16);
    bytes m = datagram(0, pairgap::echo_request, 0, identifier, sequence, data);
    inner.insert(inner.end(), m.begin(), m.begin() + static_cast<std::ptrdiff_t>(std::min(quoted, m.size())));
    d.insert(d.end(), inner.begin(), inner.end());
    return d;
}

using address6 = std::array<unsigned char, 16>;

// An ICMPv6 error of type and code, as the raw ICMPv6 socket hands it over (no IPv6 header in
// front), quoting the start of an echo request with data bytes of data from source to
// destination: its 40-byte IPv6 header and quoted bytes of its ICMPv6 message, whose checksum is
// the one the kernel gave it, summed here over the pseudo-header and the whole message.
inline bytes error_datagram6(std::uint8_t type, std::uint8_t code, const address6& source,
                             const address6& destination, std::uint16_t identifier, std::uint16_t sequence,
                             std::size_t quoted = 1232, std::size_t data = 1450) {
    bytes m = datagram(0, pairgap::echo_request6, 0, identifier, sequence, data);
    m[2] = m[3] = 0;
    bytes summed(source.begin(), source.end());
    summed.insert(summed.end(), destination.begin(), destination.end());
    const std::size_t n = m.size();
    const unsigned char length_and_next[] = {static_cast<unsigned char>(n >> 24),
                                             static_cast<unsigned char>(n >> 16 & 0xFF),
                                             static_cast<unsigned char>(n >> 8 & 0xFF),
                                             static_cast<unsigned char>(n & 0xFF),
                                             0,
                                             0,
                                             0,
                                             58};
    summed.insert(summed.end(), length_and_next, length_and_next + sizeof length_and_next);
    summed.insert(summed.end(), m.begin(), m.end());
    const std::uint16_t sum = pairgap::internet_checksum(summed.data(), summed.size());
    m[2] = static_cast<unsigned char>(sum >> 8);
    m[3] = static_cast<unsigned char>(sum & 0xFF);
    bytes d{type, code, 0, 0, 0, 0, 0, 0};
    const unsigned char header[] = {
            0x60, 0, 0, 0, static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n & 0xFF), 58, 64};
    d.insert(d.end(), header, header + sizeof header);
    d.insert(d.end(), source.begin(), source.end());
    d.insert(d.end(), destination.begin(), destination.end());
    d.insert(d.end(), m.begin(), m.begin() + static_cast<std::ptrdiff_t>(std::min(quoted, m.size())));
    return d;
}

inline bytes cut(bytes d, std::size_t length) {
    d.resize(length);
    return d;
}

} // namespace vexa_test
