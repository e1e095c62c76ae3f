#pragma once

// Host look-ups through glibc's reentrant calls, copied out of the resolver's buffer.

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

// What a host look-up gives, copied out of the resolver's buffer.
struct host_entry {
    std::string name;
    std::vector<std::string> aliases;
    std::vector<std::uint32_t> addresses; // network byte order
    int length = 0;                       // bytes per address (4 for IPv4)
};

namespace detail {
inline void copy_host(const hostent& h, host_entry& out) {
    out = host_entry();
    if (h.h_name != nullptr) out.name = h.h_name;
    for (char** a = h.h_aliases; a != nullptr && *a != nullptr; ++a) out.aliases.emplace_back(*a);
    out.length = h.h_length;
    if (h.h_addrtype == AF_INET && h.h_length == static_cast<int>(sizeof(std::uint32_t))) {
        for (char** a = h.h_addr_list; a != nullptr && *a != nullptr; ++a) {
            std::uint32_t v;
            std::memcpy(&v, *a, sizeof v);
            out.addresses.push_back(v);
        }
    }
}

// glibc's reentrant look-ups report ERANGE when the buffer is too small.
template<class Call>
inline bool lookup_with_growing_buffer(Call call, host_entry& out) {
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
        if (rc != 0 || result == nullptr) return false;
        copy_host(*result, out);
        return true;
    }
    return false;
}
} // namespace detail

// Whether the name gave an entry; the resolver's own codes (h_errno) mean nothing to the callers.
inline bool lookup_name(const char* name, host_entry& out) {
    return detail::lookup_with_growing_buffer(
            [name](hostent* h, char* buf, std::size_t len, hostent** result, int* herr) {
                return ::gethostbyname_r(name, h, buf, len, result, herr);
            },
            out);
}

inline bool lookup_address(std::uint32_t network_order, host_entry& out) {
    in_addr a{};
    a.s_addr = network_order;
    return detail::lookup_with_growing_buffer(
            [&a](hostent* h, char* buf, std::size_t len, hostent** result, int* herr) {
                return ::gethostbyaddr_r(&a, sizeof a, AF_INET, h, buf, len, result, herr);
            },
            out);
}

} // namespace platform
} // namespace vexa
