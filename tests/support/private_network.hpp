#pragma once
// Moves the whole test program into a network namespace of its own, with only its loopback up,
// before any test runs: a name that misses /etc/hosts would otherwise be asked of the machine's
// resolver, and no test traffic may leave the machine.

#include "support/process.hpp"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <sched.h>

namespace vexa_test {

class private_network : public ::testing::Environment {
public:
    // Runs on the main thread before any test starts a thread; later threads inherit the namespace.
    void SetUp() override {
        ASSERT_EQ(unshare(CLONE_NEWNET), 0)
                << "unshare(CLONE_NEWNET): " << std::strerror(errno) << " (these tests need root)";
        ASSERT_EQ(sh("ip link set lo up"), 0);
    }
};

inline ::testing::Environment* const private_network_environment =
        ::testing::AddGlobalTestEnvironment(new private_network);

} // namespace vexa_test
