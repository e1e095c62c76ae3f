#pragma once

// What ICMP over IPv4 (family 2) and ICMPv6 (family 10) do differently for the measuring socket:
// the IP header on the wire, the request, the types a raw socket lets through, the filter on our
// identifier, the quoted request, the addresses compared and the names of errors.

#include "pairgap/echo_error.hpp"
#include "pairgap/echo_message.hpp"
#include "pairgap/identifier_filter.hpp"
#include "pairgap/pair_trial.hpp"
#include "vexa/net/icmp_socket.hpp"
#include "vexa/net/sockaddress.hpp"
#include "vexa/platform.hpp"

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pairgap {

template<int Family>
struct echo_family {
    static constexpr bool ipv6 = Family == vexa::family_ipv6;
    using address_type = typename vexa::icmp::basic_socket<Family>::address_type;
    using record_type = typename address_type::record_type;

    // The bytes on the wire of one request beyond its message: its IP header.
    static constexpr int ip_header_length = ipv6 ? 40 : 20;

    // Writes the request for sequence into buffer (length bytes, the whole message).
    static void make_request(void* buffer, std::size_t length, std::uint16_t sequence,
                             std::uint16_t identifier) {
        if constexpr (ipv6)
            make_request6(buffer, length, sequence, identifier);
        else
            pairgap::make_request(buffer, length, sequence, identifier);
    }

    // Echo replies and the errors that can quote a request: what a raw socket lets through.
    static std::bitset<256> passed_types() {
        std::bitset<256> pass;
        if constexpr (ipv6) {
            for (const std::uint8_t type :
                 {echo_reply6, destination_unreachable6, packet_too_big6, time_exceeded6, parameter_problem6})
                pass.set(type);
        } else {
            for (const std::uint8_t type :
                 {echo_reply, destination_unreachable, time_exceeded, parameter_problem})
                pass.set(type);
        }
        return pass;
    }

    // The kernel filter that keeps a raw socket's datagrams to those carrying our identifier.
    static std::vector<vexa::platform::filter_step> filter(std::uint16_t identifier) {
        return ipv6 ? identifier_filter6(identifier) : identifier_filter(identifier);
    }

    // The sequence of the request an error quotes, where it is one of ours.
    static bool parse_quoted(const unsigned char* m, std::size_t length, std::uint16_t identifier,
                             std::uint16_t& sequence) {
        return ipv6 ? parse_quoted_request6(m, length, identifier, sequence)
                    : parse_quoted_request(m, length, identifier, sequence);
    }

    // The address the trial compares: the 32-bit value, or the 16 bytes.
    static auto address_of(const record_type& r) { return vexa::detail::address_family<Family>::address(r); }
    static auto probed(const run_identity& id) {
        if constexpr (ipv6)
            return id.probed6;
        else
            return id.probed;
    }
    static void set_probed(run_identity& id, const record_type& r) {
        if constexpr (ipv6)
            id.probed6 = address_of(r);
        else
            id.probed = address_of(r);
    }
};

// How -v names the error that aborted the trial's pair: ICMPv6's own names over IPv6.
template<int Family>
std::string error_name(const pair_trial& trial) {
    const echo_error& e = trial.error();
    return echo_family<Family>::ipv6 ? error_text6(e.type, e.code) : error_text(e.type, e.code);
}

// The router that error came from, as text.
template<int Family>
std::string error_router(const pair_trial& trial) {
    typename echo_family<Family>::address_type router;
    if constexpr (echo_family<Family>::ipv6)
        vexa::detail::address_family<Family>::set_address(router.record(), trial.error_from6());
    else
        vexa::detail::address_family<Family>::set_address(router.record(), trial.error_from());
    return router.ipaddr();
}

} // namespace pairgap
