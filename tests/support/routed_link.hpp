#pragma once
// A sender namespace whose only way out is a router namespace that answers with ICMP errors:
// nothing lies behind the router, so every request to a net behind it comes back as destination
// unreachable, with the code that the router's route gives.

#include "support/process.hpp"

#include <stdexcept>
#include <string>

namespace vexa_test {

class routed_link {
public:
    // Nets behind the router, one for each code of destination unreachable.
    static std::string no_route_net() { return "10.99.1.0/24"; } // no route at all: net unreachable (0)
    static std::string unreachable_net() {
        return "10.99.2.0/24";
    } // an unreachable route: host unreachable (1)
    static std::string prohibit_net() {
        return "10.99.3.0/24";
    } // a prohibit route: administratively prohibited (13)

    routed_link() {
        netns_setup({"veth", sender_.name(), sender_dev(), sender_address() + "/30", router_.name(),
                     router_dev(), router_address() + "/30"});
        require("ip -n " + sender_.name() + " route add default via " + router_address());
        require("ip -n " + router_.name() + " route add unreachable " + unreachable_net());
        require("ip -n " + router_.name() + " route add prohibit " + prohibit_net());
        // Forwarding on, and no rate limit on the errors, so that every request gets its error.
        require("ip netns exec " + router_.name() + " sysctl -qw net.ipv4.ip_forward=1");
        require("ip netns exec " + router_.name() + " sysctl -qw net.ipv4.icmp_ratelimit=0");
        netns_setup({"reach", sender_.name(), router_address()});
    }

    const netns& sender() const { return sender_; }
    const netns& router() const { return router_; }
    static std::string sender_dev() { return "vexa-rs"; }
    static std::string router_dev() { return "vexa-rr"; }
    static std::string sender_address() { return "10.203.0.1"; }
    static std::string router_address() { return "10.203.0.2"; }

private:
    static void require(const std::string& command) {
        if (sh(command) != 0) throw std::runtime_error("set-up failed: " + command);
    }

    // Deleting the namespaces deletes the veth pair with them.
    netns sender_;
    netns router_;
};

} // namespace vexa_test
