#pragma once

// The ICMP socket aimed at one host: raw, or Linux's datagram kind for processes without the
// rights to a raw one. A socket and its copies belong to one thread (they share one handle and
// its plain count).

#include "vexa/net/rawsocket.hpp"
#include "vexa/net/sockaddress.hpp"
#include "vexa/net/socket_error.hpp"
#include "vexa/platform.hpp"

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace vexa {

namespace icmp {

// The kind and protocols the socket is made with, in the system's numbering.
constexpr int kind_raw = platform::kind_raw;
constexpr int protocol_icmp = platform::protocol_icmp;
constexpr int protocol_icmpv6 = platform::protocol_icmpv6;

// ICMP's protocol in a family: ICMPv6 is a protocol of its own, not ICMP over IPv6.
template<int Family>
inline constexpr int protocol_of = Family == family_ipv6 ? protocol_icmpv6 : protocol_icmp;

// Which ICMP socket open() makes. The datagram socket needs no rights beyond a group in
// net.ipv4.ping_group_range (which governs the ICMPv6 one too); it sends only echo requests,
// delivers only the replies to them, without their IPv4 header, and the kernel sets the
// requests' identifier. A raw ICMPv6 socket never delivers the IPv6 header either.
enum class open_mode {
    raw,            // the raw socket, or socket_error "open"
    datagram,       // the datagram socket, or socket_error "open"
    raw_or_datagram // the raw socket; where it is refused for lack of rights, the datagram one
};

template<int Family>
class basic_socket : public basic_rawsocket<kind_raw, Family, protocol_of<Family>> {
    using base = basic_rawsocket<kind_raw, Family, protocol_of<Family>>;

public:
    static constexpr int protocol = protocol_of<Family>;
    using address_type = basic_sockaddress<Family, protocol>;
    using typename base::handle_type;

    explicit basic_socket(const std::string& host, open_mode mode = open_mode::raw) {
        open(host.c_str(), mode);
    }

    // Towards an address already looked up: the socket is made without any look-up.
    explicit basic_socket(const address_type& to, open_mode mode = open_mode::raw) { open(to, mode); }

    using base::open;

    // Closes the old handle for all sharers, sets the destination, then makes a new handle. A
    // failed fallback keeps the raw socket's code: that is the refusal the user must act on.
    void open(const char* host, open_mode mode = open_mode::raw) {
        if (this->has_counter()) this->close();
        to_.assign(host, 0);
        open_towards(mode);
    }

    void open(const address_type& to, open_mode mode = open_mode::raw) {
        if (this->has_counter()) this->close();
        to_ = to;
        open_towards(mode);
    }

private:
    void open_towards(open_mode mode) {
        datagram_ = false;
        identifier_ = 0;
        if (mode != open_mode::datagram) {
            const platform::result<handle_type> raw = this->open_handle();
            if (raw.ok()) return;
            if (mode == open_mode::raw || !raw.error.no_rights()) throw socket_error("open", raw.error);
            if (open_datagram().failed()) throw socket_error("open", raw.error);
            return;
        }
        const platform::error_code refused = open_datagram();
        if (refused.failed()) throw socket_error("open", refused);
    }

public:
    // Whether the handle is the datagram ICMP socket (see open_mode).
    bool datagram() const { return datagram_; }

    // The identifier the kernel writes into the requests of a datagram socket, and that its
    // replies carry: the socket's local port. 0 for a raw socket, which sends what it is given.
    std::uint16_t identifier() const { return identifier_; }

    long send(const void* buf, std::size_t len) {
        return platform::sendto(this->handle(), buf, len, 0, to_.record()).value;
    }

    // The buffer is zeroed first, so a failed or empty read leaves it all zero.
    long recv(void* buf, std::size_t size) {
        if (buf != nullptr && size > 0) std::memset(buf, 0, size);
        typename address_type::record_type source{};
        const long n = platform::recvfrom(this->handle(), buf, size, 0, source).value;
        if (n > 0) from_.record() = source;
        return n;
    }

    // The count with its error beside it (error cleared on success), as the system gave them.
    long send(const void* buf, std::size_t len, platform::error_code& error) {
        const platform::result<long> n = platform::sendto(this->handle(), buf, len, 0, to_.record());
        error = n.error;
        return n.value;
    }

    // One datagram, as recv() takes it but without zeroing the buffer first; from() is its sender
    // where one came. flags: receive_nowait. The count, with its error beside it.
    long recv(void* buf, std::size_t size, platform::error_code& error, int flags = receive_waiting) {
        typename address_type::record_type source{};
        const platform::result<long> n = platform::recvfrom(this->handle(), buf, size, flags, source);
        error = n.error;
        if (n.value > 0) from_.record() = source;
        return n.value;
    }

    // recv() with the kernel's receive stamp (CLOCK_REALTIME), stamped where one came (after
    // enable_receive_timestamps).
    long recv_stamped(void* buf, std::size_t size, platform::time_reading& stamp, bool& stamped,
                      platform::error_code& error, int flags = receive_waiting) {
        typename address_type::record_type source{};
        const platform::result<long> n =
                platform::recvfrom_stamped(this->handle(), buf, size, source, stamp, stamped, flags);
        error = n.error;
        if (n.value > 0) from_.record() = source;
        return n.value;
    }

    using queued_error = platform::basic_queued_error<typename address_type::record_type>;

    // One entry of the error queue (after enable_receive_errors), without waiting: the start of
    // the datagram it quotes into buf. would_block() when the queue is empty.
    long recv_queued_error(void* buf, std::size_t size, queued_error& e, platform::error_code& error) {
        const platform::result<long> n = platform::recv_queued_error(this->handle(), buf, size, e);
        error = n.error;
        return n.value;
    }

    // Receive stamps for recv_stamped.
    platform::error_code enable_receive_timestamps() {
        return platform::enable_receive_timestamps(this->handle());
    }

    // Transmit stamps on the error queue (recv_queued_error), each datagram numbered from 0 from
    // this call on.
    platform::error_code start_send_timestamps() { return platform::start_send_timestamps(this->handle()); }

    // The ICMP errors about what the socket sent, on its error queue (recv_queued_error).
    platform::error_code enable_receive_errors() {
        return platform::enable_receive_errors(this->handle(), Family);
    }

    // A raw socket's filter: the ICMP (ICMPv6) types whose bit is set pass, no other. The ICMP
    // filter covers types 0 to 31; a higher type never passes it.
    platform::error_code pass_only(const std::bitset<256>& types) {
        if constexpr (Family == family_ipv6) {
            return platform::set_icmpv6_filter(this->handle(), types);
        } else {
            std::uint32_t mask = 0;
            for (std::size_t type = 0; type < 32; ++type)
                if (types.test(type)) mask |= std::uint32_t(1) << type;
            return platform::set_icmp_filter(this->handle(), mask);
        }
    }

    // Both buffers at least bytes, beyond the system's cap where the process may.
    void widen_buffers(int bytes) { platform::widen_buffers(this->handle(), bytes); }

    // The memory the receive buffer may hold; 0 where unknown.
    int receive_buffer() const { return platform::receive_buffer(this->handle()).value; }

    // Replies the kernel dropped since the socket opened, its buffer full; 0 where unknown.
    unsigned long receive_drops() const { return platform::receive_drops(this->handle()).value; }

    // The MTU of the route to to(); 0 where it cannot be had.
    int route_mtu() const { return platform::route_mtu(to_.record()); }

    const address_type& from() const { return from_; }
    const address_type& to() const { return to_; }

protected:
    address_type from_;
    address_type to_;

private:
    // Bound at once, so that the kernel picks the identifier now and getsockname tells it; an
    // unbound socket would get one only with its first send. The refusal, if any.
    platform::error_code open_datagram() {
        const platform::result<handle_type> made =
                platform::open_socket(Family, platform::kind_datagram, protocol);
        if (!made.ok()) return made.error;
        this->adopt(made.value);
        using record_type = typename address_type::record_type;
        address_type any;
        any.assign_any(0);
        platform::result<record_type> bound{any.record(), platform::bind(made.value, any.record())};
        if (bound.ok()) bound = platform::local_address<record_type>(made.value);
        if (!bound.ok()) {
            this->close();
            return bound.error;
        }
        datagram_ = true;
        address_type local;
        local.record() = bound.value;
        identifier_ = local.port();
        return platform::error_code();
    }

    bool datagram_ = false;
    std::uint16_t identifier_ = 0;
};

} // namespace icmp

} // namespace vexa
