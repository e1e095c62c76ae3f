#pragma once
// The one way the tests enter a network namespace: the calling thread moves into it for an
// object's lifetime (setns acts on one thread), so that sockets made meanwhile belong to it. A
// socket keeps the namespace it was made in, so it serves from any thread afterwards.

#include "support/process.hpp"

#include <cerrno>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <sched.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>

namespace vexa_test {

class inside_netns {
public:
    explicit inside_netns(const netns& ns) : inside_netns(ns.name()) {}
    explicit inside_netns(const std::string& name) {
        home_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        const int target = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        const bool entered = home_ >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
        const int error = errno;
        if (target >= 0) close(target);
        if (!entered) {
            if (home_ >= 0) close(home_);
            throw std::runtime_error("cannot enter network namespace " + name + ": " + std::strerror(error));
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

// Runs `make` inside the named namespace on a thread of its own, so that the caller's thread stays
// where it is, and returns what it made.
template<class Make>
auto in_netns(const std::string& name, Make make) -> decltype(make()) {
    decltype(make()) made{};
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            const inside_netns inside(name);
            made = make();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    worker.join();
    if (failure) std::rethrow_exception(failure);
    return made;
}

} // namespace vexa_test
