#pragma once
// Makes a chosen system call of the library fail, with the errno a test picks, without rlimits or
// descriptor tricks: while the object lives, the seam answers the call with that code.

#include "vexa/platform.hpp"

#ifndef VEXA_TEST_HOOKS
#error "the fault hook is compiled in only with VEXA_TEST_HOOKS, as tests/CMakeLists.txt defines it"
#endif

namespace vexa_test {

class injected_fault {
public:
    // The next `times` calls after `skip` that go through fail with code.
    injected_fault(vexa::platform::call c, int code, int times = 1, int skip = 0) : call_(c) {
        vexa::platform::detail::arm_fault(c, code, times, skip);
    }
    injected_fault(const injected_fault&) = delete;
    injected_fault& operator=(const injected_fault&) = delete;
    ~injected_fault() { vexa::platform::detail::disarm_fault(call_); }

    // The failures handed out so far.
    int taken() const { return vexa::platform::detail::faults_taken(call_); }

private:
    vexa::platform::call call_;
};

} // namespace vexa_test
