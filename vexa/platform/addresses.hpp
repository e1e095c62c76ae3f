#pragma once

// Address texts of both families and byte order.

#include "vexa/platform/fault.hpp"

#include <arpa/inet.h>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>

namespace vexa {
namespace platform {

// The address families in the system's numbering, which the library's templates take as numbers.
constexpr int family_ipv4 = AF_INET;
constexpr int family_ipv6 = AF_INET6;
static_assert(family_ipv4 == 2 && family_ipv6 == 10, "the library numbers the families as Linux does");

// The family field of an address record.
inline void set_family(sockaddr_in& r) {
    r.sin_family = AF_INET;
}
inline void set_family(sockaddr_in6& r) {
    r.sin6_family = AF_INET6;
}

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

// An IPv6 address as its 16 bytes, in network order.
using ipv6_bytes = std::array<std::uint8_t, 16>;

// IPv6 text in any form inet_pton takes ("::1", "2001:db8::a", "::ffff:192.0.2.1"), optionally
// with a zone after '%' (an interface name or index, as link-local addresses need: "fe80::1%eth0").
// Fills the address and its scope (0 without a zone); false when the text is no IPv6 address or
// names no interface.
inline bool inet_pton6(const char* text, ipv6_bytes& address, std::uint32_t& scope) {
    const char* zone = std::strchr(text, '%');
    const std::string bare = zone == nullptr ? std::string(text) : std::string(text, zone);
    in6_addr a{};
    if (::inet_pton(AF_INET6, bare.c_str(), &a) != 1) return false;
    std::uint32_t index = 0;
    if (zone != nullptr) {
        ++zone;
        if (*zone == '\0') return false;
        // A number is an index as it stands; anything else must name an interface.
        const bool digits = std::strspn(zone, "0123456789") == std::strlen(zone);
        if (digits && std::strlen(zone) <= 9)
            index = static_cast<std::uint32_t>(std::strtoul(zone, nullptr, 10));
        else
            index = detail::injected(call::if_nametoindex).failed() ? 0 : ::if_nametoindex(zone);
        if (index == 0) return false;
    }
    std::memcpy(address.data(), &a, address.size());
    scope = index;
    return true;
}

// The compressed lower-case text inet_ntop writes ("2001:db8::a"), with "%zone" when the scope is
// set: the interface's name, or its index where no interface has it (any more).
inline std::string inet_ntop6(const ipv6_bytes& address, std::uint32_t scope) {
    in6_addr a{};
    std::memcpy(&a, address.data(), address.size());
    char buf[INET6_ADDRSTRLEN];
    if (::inet_ntop(AF_INET6, &a, buf, sizeof buf) == nullptr) return std::string();
    std::string text(buf);
    if (scope != 0) {
        char name[IF_NAMESIZE];
        text += '%';
        text += ::if_indextoname(scope, name) != nullptr ? std::string(name) : std::to_string(scope);
    }
    return text;
}

inline std::uint16_t host_to_net16(std::uint16_t v) {
    return htons(v);
}
inline std::uint16_t net_to_host16(std::uint16_t v) {
    return ntohs(v);
}

} // namespace platform
} // namespace vexa
