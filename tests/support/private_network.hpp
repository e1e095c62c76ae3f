#pragma once
// Moves the whole test program into a network namespace of its own, with only its loopback up,
// before any test runs: a name that misses /etc/hosts would otherwise be asked of the machine's
// resolver, and no test traffic may leave the machine.

#include "support/inside_netns.hpp"
#include "support/process.hpp"

#include <cerrno>
#include <cstring>
#include <exception>
#include <gtest/gtest.h>
#include <memory>
#include <sched.h>
#include <string>
#include <sys/mount.h>

namespace vexa_test {

class private_network : public ::testing::Environment {
public:
    // Runs on the main thread before any test starts a thread; later threads inherit the namespace.
    // The program's own view of /etc/nsswitch.conf, too: names from /etc/hosts alone, as a program
    // run in a test's namespace sees them (netns), since no name server is reachable in here.
    void SetUp() override {
        try {
            ns_ = std::make_unique<netns>();
            inside_ = std::make_unique<inside_netns>(*ns_);
        } catch (const std::exception& e) {
            FAIL() << e.what() << " (these tests need root)";
        }
        const std::string files = "/etc/netns/" + ns_->name() + "/nsswitch.conf";
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(files.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0)
            FAIL() << "cannot mount " << files << " over /etc/nsswitch.conf: " << std::strerror(errno);
    }
    void TearDown() override {
        inside_.reset();
        ns_.reset();
    }

private:
    std::unique_ptr<netns> ns_;
    std::unique_ptr<inside_netns> inside_;
};

inline ::testing::Environment* const private_network_environment =
        ::testing::AddGlobalTestEnvironment(new private_network);

} // namespace vexa_test
