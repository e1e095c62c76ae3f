#pragma once
// ICMP datagrams built byte by byte for the hostile tests' forgers: the Internet checksum, an IPv4
// header in front of an ICMP message, an IPv6 one in front of an ICMPv6 message, and the message
// itself.

#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <string>
#include <vector>

namespace vexa_test {

using forged = std::vector<std::uint8_t>;

inline std::uint16_t checksum(const std::uint8_t* p, std::size_t n) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < n; i += 2) sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
    if (n % 2) sum += static_cast<std::uint32_t>(p[n - 1] << 8);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

inline void put16(forged& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v & 0xff);
}

// The ICMP checksum of message m, over all of it, written into it.
inline void sum_icmp(forged& m) {
    put16(m, 2, 0);
    put16(m, 2, checksum(m.data(), m.size()));
}

// An IPv4 datagram carrying ICMP from src to dst; words: the header length field (5 to 15, the
// header padded with NOP options), total: the total length field (0: the real length).
inline forged ipv4(const std::string& src, const std::string& dst, const forged& icmp, int words = 5,
                   int total = 0) {
    const std::size_t header = 4u * static_cast<std::size_t>(words < 5 ? 5 : words);
    forged d(header, 1); // 1: the NOP option
    d[0] = static_cast<std::uint8_t>(0x40 | (words & 0x0f));
    d[1] = 0;
    put16(d, 2, static_cast<std::uint16_t>(total ? total : static_cast<int>(header + icmp.size())));
    put16(d, 4, 0x1234);
    put16(d, 6, 0);
    d[8] = 64;
    d[9] = IPPROTO_ICMP;
    put16(d, 10, 0);
    inet_pton(AF_INET, src.c_str(), &d[12]);
    inet_pton(AF_INET, dst.c_str(), &d[16]);
    put16(d, 10, checksum(d.data(), header));
    d.insert(d.end(), icmp.begin(), icmp.end());
    return d;
}

// An IPv6 packet carrying ICMPv6 from src to dst, as an ICMPv6 error quotes it: the 40-byte header
// (hop limit 64) and the message.
inline forged ipv6(const std::string& src, const std::string& dst, const forged& icmpv6) {
    forged d(40, 0);
    d[0] = 0x60;
    put16(d, 4, static_cast<std::uint16_t>(icmpv6.size()));
    d[6] = IPPROTO_ICMPV6;
    d[7] = 64;
    inet_pton(AF_INET6, src.c_str(), &d[8]);
    inet_pton(AF_INET6, dst.c_str(), &d[24]);
    d.insert(d.end(), icmpv6.begin(), icmpv6.end());
    return d;
}

// An ICMP message with its checksum; the sequence number goes least significant byte first, as
// pairgap writes it.
inline forged icmp(std::uint8_t type, std::uint8_t code, std::uint16_t id, std::uint16_t seq,
                   const forged& data) {
    forged m{type,
             code,
             0,
             0,
             0,
             0,
             static_cast<std::uint8_t>(seq & 0xff),
             static_cast<std::uint8_t>(seq >> 8)};
    put16(m, 4, id);
    m.insert(m.end(), data.begin(), data.end());
    sum_icmp(m);
    return m;
}

} // namespace vexa_test
