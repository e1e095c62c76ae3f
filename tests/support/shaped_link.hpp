#pragma once
// Two network namespaces joined by a veth pair, with a tbf shaper on the first one's end: what
// leaves the sender is spaced by the shaper, what comes back is not, unless both ends are shaped.

#include "support/process.hpp"

#include <string>

namespace vexa_test {

class shaped_link {
public:
    // rate as tc takes it ("10mbit"); addresses 10.201.0.1 (sender) and 10.201.0.2 (echoer), /30.
    // both_ends: the echoer's end gets the same shaper, so that traffic from the echoer queues with
    // the replies.
    explicit shaped_link(const std::string& rate, const std::string& burst = "1514", bool both_ends = false) {
        netns_setup({"veth", sender_.name(), sender_dev(), sender_address() + "/30", echoer_.name(),
                     echoer_dev(), echoer_address() + "/30"});
        netns_setup({"tbf", sender_.name(), sender_dev(), rate, burst});
        if (both_ends) netns_setup({"tbf", echoer_.name(), echoer_dev(), rate, burst});
        // Resolve the neighbour now, so that no pair waits for it.
        netns_setup({"reach", sender_.name(), echoer_address()});
    }

    const netns& sender() const { return sender_; }
    const netns& echoer() const { return echoer_; }
    static std::string sender_dev() { return "vexa-s"; }
    static std::string echoer_dev() { return "vexa-e"; }
    static std::string sender_address() { return "10.201.0.1"; }
    static std::string echoer_address() { return "10.201.0.2"; }

private:
    // Deleting the namespaces deletes the veth pair with them.
    netns sender_;
    netns echoer_;
};

} // namespace vexa_test
