#pragma once

// Host look-ups through glibc's reentrant calls, copied out of the resolver's buffer.

#include "vexa/platform/addresses.hpp"
#include "vexa/platform/fault.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace vexa {
namespace platform {

// What a host look-up gives, copied out of the resolver's buffer: IPv4 addresses as 32-bit values
// in network byte order, IPv6 ones as their 16 bytes.
template<class Address>
struct basic_host_entry {
    std::string name;
    std::vector<std::string> aliases;
    std::vector<Address> addresses;
    int length = 0; // bytes per address (4 for IPv4, 16 for IPv6)
};

using host_entry = basic_host_entry<std::uint32_t>;
using host_entry6 = basic_host_entry<ipv6_bytes>;

namespace detail {
// Only addresses of the family asked for are taken: an entry of another family adds none.
template<class Address>
inline void copy_host(const hostent& h, int family, basic_host_entry<Address>& out) {
    out = basic_host_entry<Address>();
    if (h.h_name != nullptr) out.name = h.h_name;
    for (char** a = h.h_aliases; a != nullptr && *a != nullptr; ++a) out.aliases.emplace_back(*a);
    out.length = h.h_length;
    if (h.h_addrtype == family && h.h_length == static_cast<int>(sizeof(Address))) {
        for (char** a = h.h_addr_list; a != nullptr && *a != nullptr; ++a) {
            Address v;
            std::memcpy(&v, *a, sizeof v);
            out.addresses.push_back(v);
        }
    }
}

// glibc's reentrant look-ups report ERANGE when the buffer is too small. temporary, where given,
// tells a look-up that could not be made (TRY_AGAIN: no name server answered, or one said to ask
// again) from a name that has no entry.
template<class Call, class Address>
inline bool lookup_with_growing_buffer(Call call, int family, basic_host_entry<Address>& out,
                                       bool* temporary) {
    if (temporary != nullptr) *temporary = false;
    if (injected(call::resolve).failed()) return false;
    std::vector<char> buf(1024);
    for (int round = 0; round < 12; ++round) {
        hostent h{};
        hostent* result = nullptr;
        int herr = 0;
        const int rc = call(&h, buf.data(), buf.size(), &result, &herr);
        if (rc == ERANGE) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || result == nullptr) {
            if (temporary != nullptr) *temporary = herr == TRY_AGAIN;
            return false;
        }
        copy_host(*result, family, out);
        return true;
    }
    return false;
}
} // namespace detail

// Whether the name gave an entry; temporary, where given, whether a failure was one to try again
// (see lookup_with_growing_buffer) rather than a name without an entry.
inline bool lookup_name(const char* name, host_entry& out, bool* temporary = nullptr) {
    return detail::lookup_with_growing_buffer(
            [name](hostent* h, char* buf, std::size_t len, hostent** result, int* herr) {
                return ::gethostbyname_r(name, h, buf, len, result, herr);
            },
            AF_INET, out, temporary);
}

inline bool lookup_address(std::uint32_t network_order, host_entry& out) {
    in_addr a{};
    a.s_addr = network_order;
    return detail::lookup_with_growing_buffer(
            [&a](hostent* h, char* buf, std::size_t len, hostent** result, int* herr) {
                return ::gethostbyaddr_r(&a, sizeof a, AF_INET, h, buf, len, result, herr);
            },
            AF_INET, out, nullptr);
}

// The name's IPv6 addresses alone: a name with only IPv4 ones gives none (glibc maps IPv4
// addresses into IPv6 only when told to, with RES_USE_INET6, which nothing here sets).
inline bool lookup_name(const char* name, host_entry6& out, bool* temporary = nullptr) {
    return detail::lookup_with_growing_buffer(
            [name](hostent* h, char* buf, std::size_t len, hostent** result, int* herr) {
                return ::gethostbyname2_r(name, AF_INET6, h, buf, len, result, herr);
            },
            AF_INET6, out, temporary);
}

inline bool lookup_address(const ipv6_bytes& address, host_entry6& out) {
    in6_addr a{};
    std::memcpy(&a, address.data(), sizeof a);
    return detail::lookup_with_growing_buffer(
            [&a](hostent* h, char* buf, std::size_t len, hostent** result, int* herr) {
                return ::gethostbyaddr_r(&a, sizeof a, AF_INET6, h, buf, len, result, herr);
            },
            AF_INET6, out, nullptr);
}

} // namespace platform
} // namespace vexa
