#pragma once
// Two network namespaces joined by a veth pair, with a tbf shaper on the first one's end: what
// leaves the sender is spaced by the shaper, what comes back is not.

#include "support/process.hpp"

#include <stdexcept>
#include <string>

namespace vexa_test {

class shaped_link {
public:
    // rate as tc takes it ("10mbit"); addresses 10.201.0.1 (sender) and 10.201.0.2 (echoer), /30.
    explicit shaped_link(const std::string& rate, const std::string& burst = "1514") {
        const std::string ns = "ip -n ";
        require("ip link add " + sender_dev() + " netns " + sender_.name() + " type veth peer name " +
                echoer_dev() + " netns " + echoer_.name());
        require(ns + sender_.name() + " addr add " + sender_address() + "/30 dev " + sender_dev());
        require(ns + echoer_.name() + " addr add " + echoer_address() + "/30 dev " + echoer_dev());
        require(ns + sender_.name() + " link set " + sender_dev() + " up");
        require(ns + echoer_.name() + " link set " + echoer_dev() + " up");
        require("tc -n " + sender_.name() + " qdisc add dev " + sender_dev() + " root tbf rate " + rate +
                " burst " + burst + " latency 100ms");
        // Resolve the neighbour now, so that no pair waits for it.
        require("ip netns exec " + sender_.name() + " ping -q -c 1 -W 2 " + echoer_address() + " >/dev/null");
    }

    const netns& sender() const { return sender_; }
    const netns& echoer() const { return echoer_; }
    static std::string sender_dev() { return "vexa-s"; }
    static std::string echoer_dev() { return "vexa-e"; }
    static std::string sender_address() { return "10.201.0.1"; }
    static std::string echoer_address() { return "10.201.0.2"; }

private:
    static void require(const std::string& command) {
        if (sh(command) != 0) throw std::runtime_error("set-up failed: " + command);
    }

    // Deleting the namespaces deletes the veth pair with them.
    netns sender_;
    netns echoer_;
};

} // namespace vexa_test
