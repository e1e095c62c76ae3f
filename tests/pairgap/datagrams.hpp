#pragma once
// Echo requests and received ICMP datagrams built byte by byte for the unit tests of pairgap's
// matching, and a readable form of them for failure messages.

#include "pairgap/echo_message.hpp"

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

inline bytes request(std::size_t data_length, std::uint16_t sequence) {
    bytes m(data_length + 8, 0xEE);
    vexa::icmp::make_request(m.data(), m.size(), sequence);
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
    d.insert(d.end(), m.begin(), m.end());
    return d;
}

inline bytes cut(bytes d, std::size_t length) {
    d.resize(length);
    return d;
}

} // namespace vexa_test
