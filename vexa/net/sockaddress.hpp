#pragma once

// Socket addresses of both families (family_ipv4, family_ipv6) and host look-ups.

#include "vexa/platform.hpp"

#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

namespace vexa {

// The address families in the system's numbering, as the socket templates take them.
constexpr int family_ipv4 = platform::family_ipv4;
constexpr int family_ipv6 = platform::family_ipv6;

// A host text that gave no address of the family asked for: a name without one, or, with its
// reason, a look-up that could not be made or ran out of time, which a later run may get through.
class sockaddress_error : public std::exception {
public:
    explicit sockaddress_error(const std::string& host)
            : host_(host), text_(host + ": Non-existent address or service"), missing_(true) {}
    // Why a look-up gave nothing, where it is not the name's own fault (temporary_failure).
    sockaddress_error(const std::string& host, const std::string& reason)
            : host_(host), text_(host + ": " + reason), timed_out_(reason == look_up_timed_out) {}

    // Why a look-up that ran out of time gave nothing.
    static constexpr const char* look_up_timed_out = "Name look-up timed out";

    const std::string& host() const { return host_; }
    // The name has no address (of the family asked for), as opposed to a look-up that failed.
    bool missing() const { return missing_; }
    // The look-up's time limit passed before it gave an answer.
    bool timed_out() const { return timed_out_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string host_;
    std::string text_;
    bool missing_ = false;
    bool timed_out_ = false;
};

// What a look-up that could not be made says: no name server answered, or one asked to try again,
// so whether the name exists is not known.
constexpr const char* temporary_failure = "Temporary failure in name resolution";

namespace detail {
// inet_addr gives INADDR_NONE both for garbage and for the limited broadcast
// address; only this exact text (no trailing blank) is the latter.
inline bool is_exact_broadcast(const char* host) {
    return std::strcmp(host, "255.255.255.255") == 0;
}

// What differs between the families: the system's record, the resolver's address value, the
// numeric text, and where the port and the address sit in the record.
template<int Family>
struct address_family;

template<>
struct address_family<family_ipv4> {
    using record_type = sockaddr_in;
    using address_type = std::uint32_t; // network byte order
    using entry_type = platform::host_entry;

    // Dotted text, or exactly the broadcast text: no look-up.
    static bool numeric(const char* host, record_type& r) {
        const std::uint32_t a = platform::inet_addr(host);
        if (a == platform::address_none && !is_exact_broadcast(host)) return false;
        r = record_type{};
        r.sin_addr.s_addr = a;
        return true;
    }
    static address_type address(const record_type& r) { return r.sin_addr.s_addr; }
    static void set_address(record_type& r, const address_type& a) { r.sin_addr.s_addr = a; }
    static std::string text(const record_type& r) { return platform::inet_ntoa(r.sin_addr.s_addr); }
    static void set_family(record_type& r) { platform::set_family(r); }
    static std::uint16_t& port(record_type& r) { return r.sin_port; }
    static std::uint16_t port(const record_type& r) { return r.sin_port; }
};

template<>
struct address_family<family_ipv6> {
    using record_type = sockaddr_in6;
    using address_type = platform::ipv6_bytes;
    using entry_type = platform::host_entry6;

    // IPv6 text, with a zone for a scoped (link-local) address: no look-up.
    static bool numeric(const char* host, record_type& r) {
        address_type a{};
        std::uint32_t scope = 0;
        if (!platform::inet_pton6(host, a, scope)) return false;
        r = record_type{};
        set_address(r, a);
        r.sin6_scope_id = scope;
        return true;
    }
    static address_type address(const record_type& r) {
        address_type a{};
        std::memcpy(a.data(), &r.sin6_addr, a.size());
        return a;
    }
    static void set_address(record_type& r, const address_type& a) {
        std::memcpy(&r.sin6_addr, a.data(), a.size());
    }
    static std::string text(const record_type& r) {
        return platform::inet_ntop6(address(r), r.sin6_scope_id);
    }
    static void set_family(record_type& r) { platform::set_family(r); }
    static std::uint16_t& port(record_type& r) { return r.sin6_port; }
    static std::uint16_t port(const record_type& r) { return r.sin6_port; }
};
} // namespace detail

template<int Family>
class basic_resolver {
    using family = detail::address_family<Family>;

public:
    using address_type = typename family::address_type;

    basic_resolver() = default;
    virtual ~basic_resolver() = default;

    // Numeric text (for IPv4 also exactly "255.255.255.255") means a reverse look-up; a name
    // gives only the addresses of this family.
    bool lookup(const char* host) {
        typename family::record_type r{};
        typename family::entry_type e;
        temporary_ = false;
        const bool found = family::numeric(host, r) ? platform::lookup_address(family::address(r), e)
                                                    : platform::lookup_name(host, e, &temporary_);
        if (!found) return false;
        hostname_ = e.name;
        length_ = e.length;
        aliases_.insert(aliases_.end(), e.aliases.begin(), e.aliases.end());
        addresses_.insert(addresses_.end(), e.addresses.begin(), e.addresses.end());
        return true;
    }

    const std::string& hostname() const { return hostname_; }
    const std::vector<address_type>& addresses() const { return addresses_; }
    const std::vector<std::string>& aliases() const { return aliases_; }
    int length() const { return length_; }
    // After a lookup that found nothing: whether it could not be made (try again later) rather
    // than the name having no entry.
    bool temporary_failure() const { return temporary_; }

private:
    bool temporary_ = false;
    std::string hostname_;
    std::vector<address_type> addresses_;
    std::vector<std::string> aliases_;
    int length_ = 0;
};

template<int Family, int Protocol>
class basic_sockaddress {
    using family = detail::address_family<Family>;

public:
    using record_type = typename family::record_type;

    basic_sockaddress() { std::memset(&record_, 0, sizeof record_); }
    virtual ~basic_sockaddress() = default;

    // Throws sockaddress_error, leaving the record as it was, when host gives no address.
    basic_sockaddress& assign(const char* host, int port) {
        set(addresses_of(host).front(), port);
        return *this;
    }

    // One address for each that host gives, in the resolver's order (numeric text: itself alone),
    // all with port; throws sockaddress_error when host gives none.
    static std::vector<basic_sockaddress> assign_all(const char* host, int port) {
        std::vector<basic_sockaddress> all;
        for (const record_type& a : addresses_of(host)) {
            all.emplace_back();
            all.back().set(a, port);
        }
        return all;
    }

    // The family's wildcard address (0.0.0.0, ::) with port: what a socket binds to for any.
    basic_sockaddress& assign_any(int port) {
        set(record_type{}, port);
        return *this;
    }

    // The address text: dotted for IPv4, compressed for IPv6 ("::1", with "%zone" where scoped).
    std::string ipaddr() const { return family::text(record_); }
    std::uint16_t port() const { return platform::net_to_host16(family::port(record_)); }

    const record_type& record() const { return record_; }
    record_type& record() { return record_; }
    const sockaddr* data() const { return reinterpret_cast<const sockaddr*>(&record_); }
    sockaddr* data() { return reinterpret_cast<sockaddr*>(&record_); }
    socklen_t size() const { return static_cast<socklen_t>(sizeof record_); }

private:
    // Never empty: throws sockaddress_error instead. Numeric text is itself alone.
    static std::vector<record_type> addresses_of(const char* host) {
        record_type r{};
        if (family::numeric(host, r)) return {r};
        basic_resolver<Family> resolver;
        resolver.lookup(host);
        if (resolver.addresses().empty()) {
            if (resolver.temporary_failure()) throw sockaddress_error(host, temporary_failure);
            throw sockaddress_error(host);
        }
        std::vector<record_type> all;
        for (const auto& a : resolver.addresses()) {
            all.emplace_back();
            family::set_address(all.back(), a);
        }
        return all;
    }

    void set(const record_type& address, int port) {
        std::memset(&record_, 0, sizeof record_);
        record_ = address;
        family::set_family(record_);
        family::port(record_) = platform::host_to_net16(static_cast<std::uint16_t>(port));
    }

    record_type record_;
};

// Whether text is an IPv6 address as basic_sockaddress<family_ipv6, P> takes it without a look-up.
inline bool is_ipv6_address(const char* text) {
    detail::address_family<family_ipv6>::record_type r{};
    return detail::address_family<family_ipv6>::numeric(text, r);
}

// Whether text is an IPv4 address as basic_sockaddress<family_ipv4, P> takes it without a look-up.
inline bool is_ipv4_address(const char* text) {
    detail::address_family<family_ipv4>::record_type r{};
    return detail::address_family<family_ipv4>::numeric(text, r);
}

// Every address of a host for a stream socket, each family's apart: numeric text is itself alone,
// a name is looked up once for both families (or the one asked for: family 2 or 10, 0 for both)
// within limit_seconds (0: no limit). order gives the resolver's order across both (RFC 6724):
// the family of each address in turn, the n-th of a family being that family's n-th. Throws
// sockaddress_error for a host with none, naming a temporary failure or the limit where that was
// the cause.
template<int Protocol>
struct addresses_of_both {
    std::vector<basic_sockaddress<family_ipv4, Protocol>> v4;
    std::vector<basic_sockaddress<family_ipv6, Protocol>> v6;
    std::vector<int> order; // family_ipv4 or family_ipv6, one for each address
};

namespace detail {
// The record of an address, made whole: its family and the port in network byte order.
template<int Family, int Protocol>
basic_sockaddress<Family, Protocol> with_port(typename address_family<Family>::record_type r, int port) {
    address_family<Family>::set_family(r);
    address_family<Family>::port(r) = platform::host_to_net16(static_cast<std::uint16_t>(port));
    basic_sockaddress<Family, Protocol> a;
    a.record() = r;
    return a;
}
} // namespace detail

template<int Protocol>
addresses_of_both<Protocol> assign_both(const std::string& host, int port, int family, double limit_seconds) {
    using four = detail::address_family<family_ipv4>;
    using six = detail::address_family<family_ipv6>;
    addresses_of_both<Protocol> all;
    four::record_type r4{};
    six::record_type r6{};
    if (six::numeric(host.c_str(), r6)) {
        if (family == family_ipv4) throw sockaddress_error(host);
        all.v6.push_back(detail::with_port<family_ipv6, Protocol>(r6, port));
        all.order.push_back(family_ipv6);
        return all;
    }
    if (four::numeric(host.c_str(), r4)) {
        if (family == family_ipv6) throw sockaddress_error(host);
        all.v4.push_back(detail::with_port<family_ipv4, Protocol>(r4, port));
        all.order.push_back(family_ipv4);
        return all;
    }
    platform::host_entry e4;
    platform::host_entry6 e6;
    std::string order;
    switch (platform::lookup_name_within(host.c_str(), family != family_ipv6, family != family_ipv4,
                                         limit_seconds, e4, e6, order)) {
    case platform::lookup_outcome::found:
        break;
    case platform::lookup_outcome::none:
        throw sockaddress_error(host);
    case platform::lookup_outcome::temporary:
        throw sockaddress_error(host, temporary_failure);
    case platform::lookup_outcome::timed_out:
        throw sockaddress_error(host, sockaddress_error::look_up_timed_out);
    }
    for (const auto a : e4.addresses) {
        four::record_type r{};
        four::set_address(r, a);
        all.v4.push_back(detail::with_port<family_ipv4, Protocol>(r, port));
    }
    for (const auto& a : e6.addresses) {
        six::record_type r{};
        six::set_address(r, a);
        all.v6.push_back(detail::with_port<family_ipv6, Protocol>(r, port));
    }
    for (const char f : order) all.order.push_back(f == '4' ? family_ipv4 : family_ipv6);
    return all;
}

// Whether an IPv6 address is link-local (fe80::/10) without the zone that says which link.
template<int Protocol>
bool needs_zone(const basic_sockaddress<family_ipv6, Protocol>& a) {
    const platform::ipv6_bytes b = detail::address_family<family_ipv6>::address(a.record());
    return b[0] == 0xfe && (b[1] & 0xc0) == 0x80 && a.record().sin6_scope_id == 0;
}

// What one look-up of a host gave: the family it is reached over and its addresses of that family
// (port 0), in the resolver's order. Never empty.
struct host_addresses {
    int family = 0;
    std::vector<basic_sockaddress<family_ipv4, 0>> four;
    std::vector<basic_sockaddress<family_ipv6, 0>> six;
};

// The host's addresses of the family asked for (family_ipv4, family_ipv6), or without one (0) of
// the family it is reached over: IPv4 for dotted text and for a name with an IPv4 address (so
// that every IPv4 host is probed as it always was), IPv6 for IPv6 text and for a name with IPv6
// addresses only. Each family is looked up at most once; a look-up that could not be made ends
// it there. Throws sockaddress_error for a host with neither.
inline host_addresses resolve_host(const char* host, int family = 0) {
    host_addresses found;
    if (family == family_ipv4 || (family == 0 && !is_ipv6_address(host))) {
        try {
            found.four = basic_sockaddress<family_ipv4, 0>::assign_all(host, 0);
            found.family = family_ipv4;
            return found;
        } catch (const sockaddress_error& e) {
            if (family != 0 || !e.missing()) throw;
        }
    }
    found.six = basic_sockaddress<family_ipv6, 0>::assign_all(host, 0);
    found.family = family_ipv6;
    return found;
}

} // namespace vexa
