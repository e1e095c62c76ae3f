#pragma once

#include "vexa/platform.hpp"

#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

namespace vexa {

// A host text that gave no IPv4 address.
class sockaddress_error : public std::exception {
public:
    explicit sockaddress_error(const std::string& host)
            : host_(host), text_(host + ": Non-existent address or service") {}

    const std::string& host() const { return host_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string host_;
    std::string text_;
};

namespace detail {
// inet_addr gives INADDR_NONE both for garbage and for the limited broadcast
// address; only this exact text (no trailing blank) is the latter.
inline bool is_exact_broadcast(const char* host) {
    return std::strcmp(host, "255.255.255.255") == 0;
}
} // namespace detail

template<int Family>
class basic_resolver {
public:
    basic_resolver() = default;
    virtual ~basic_resolver() = default;

    // Dotted text (or exactly "255.255.255.255") means a reverse look-up.
    bool lookup(const char* host) {
        const std::uint32_t a = platform::inet_addr(host);
        platform::host_entry e;
        const bool found = (a != platform::address_none || detail::is_exact_broadcast(host))
                                   ? platform::lookup_address(a, e)
                                   : platform::lookup_name(host, e);
        if (!found) return false;
        hostname_ = e.name;
        length_ = e.length;
        aliases_.insert(aliases_.end(), e.aliases.begin(), e.aliases.end());
        addresses_.insert(addresses_.end(), e.addresses.begin(), e.addresses.end());
        return true;
    }

    const std::string& hostname() const { return hostname_; }
    const std::vector<std::uint32_t>& addresses() const { return addresses_; }
    const std::vector<std::string>& aliases() const { return aliases_; }
    int length() const { return length_; }

private:
    std::string hostname_;
    std::vector<std::uint32_t> addresses_; // network byte order
    std::vector<std::string> aliases_;
    int length_ = 0;
};

template<int Family, int Protocol>
class basic_sockaddress {
public:
    basic_sockaddress() { std::memset(&record_, 0, sizeof record_); }
    virtual ~basic_sockaddress() = default;

    // Throws sockaddress_error, leaving the record as it was, when host gives no address.
    basic_sockaddress& assign(const char* host, int port) {
        set(addresses_of(host).front(), port);
        return *this;
    }

    // One address for each that host gives, in the resolver's order (dotted text: itself alone),
    // all with port; throws sockaddress_error when host gives none.
    static std::vector<basic_sockaddress> assign_all(const char* host, int port) {
        std::vector<basic_sockaddress> all;
        for (const std::uint32_t a : addresses_of(host)) {
            all.emplace_back();
            all.back().set(a, port);
        }
        return all;
    }

    std::string ipaddr() const { return platform::inet_ntoa(record_.sin_addr.s_addr); }
    std::uint16_t port() const { return platform::net_to_host16(record_.sin_port); }

    const sockaddr_in& record() const { return record_; }
    sockaddr_in& record() { return record_; }
    const sockaddr* data() const { return reinterpret_cast<const sockaddr*>(&record_); }
    sockaddr* data() { return reinterpret_cast<sockaddr*>(&record_); }
    socklen_t size() const { return static_cast<socklen_t>(sizeof record_); }

private:
    // Never empty: throws sockaddress_error instead.
    static std::vector<std::uint32_t> addresses_of(const char* host) {
        const std::uint32_t a = platform::inet_addr(host);
        if (a != platform::address_none || detail::is_exact_broadcast(host)) return {a};
        basic_resolver<Family> r;
        r.lookup(host);
        if (r.addresses().empty()) throw sockaddress_error(host);
        return r.addresses();
    }

    void set(std::uint32_t network_order, int port) {
        std::memset(&record_, 0, sizeof record_);
        record_.sin_family = static_cast<sa_family_t>(Family);
        record_.sin_port = platform::host_to_net16(static_cast<std::uint16_t>(port));
        record_.sin_addr.s_addr = network_order;
    }

    sockaddr_in record_;
};

} // namespace vexa
