#pragma once

// IPv4 address texts and byte order.

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <string>

namespace vexa {
namespace platform {

// inet_addr's answer for a text that is no address; also the limited broadcast address.
constexpr std::uint32_t address_none = INADDR_NONE;

inline std::uint32_t inet_addr(const char* text) {
    return ::inet_addr(text);
}

inline std::string inet_ntoa(std::uint32_t network_order) {
    in_addr a{};
    a.s_addr = network_order;
    char buf[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &a, buf, sizeof buf) == nullptr) return std::string();
    return std::string(buf);
}

inline std::uint16_t host_to_net16(std::uint16_t v) {
    return htons(v);
}
inline std::uint16_t net_to_host16(std::uint16_t v) {
    return ntohs(v);
}
inline std::uint32_t host_to_net32(std::uint32_t v) {
    return htonl(v);
}
inline std::uint32_t net_to_host32(std::uint32_t v) {
    return ntohl(v);
}

} // namespace platform
} // namespace vexa
