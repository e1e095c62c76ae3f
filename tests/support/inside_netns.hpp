#pragma once
// Moves the calling thread into a test's network namespace for the object's lifetime, so that
// sockets a unit test opens see only that namespace's traffic.

#include "support/process.hpp"

#include <fcntl.h>
#include <sched.h>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace vexa_test {

class inside_netns {
public:
    explicit inside_netns(const netns& ns) {
        home_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        const int target = open(("/var/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
        const bool entered = home_ >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
        if (target >= 0) close(target);
        if (!entered) {
            if (home_ >= 0) close(home_);
            throw std::runtime_error("cannot enter network namespace " + ns.name());
        }
    }
    inside_netns(const inside_netns&) = delete;
    inside_netns& operator=(const inside_netns&) = delete;
    ~inside_netns() {
        setns(home_, CLONE_NEWNET);
        close(home_);
    }

private:
    int home_ = -1;
};

} // namespace vexa_test
