// ctest label: unit
// The test hook: in the tests every call of the seam can be made to fail, those that once went
// around it included (getsockopt, fcntl, the clock of a bounded connect, readlink, open, an
// interface's index, the host look-ups), by a test or, in a test-only build of a program, through
// VEXA_FAULTS; the programs as built and installed carry none of it.

#include "support/faults.hpp"
#include "support/process.hpp"
#include "vexa/net/standard_handles.hpp"
#include "vexa/platform.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <unistd.h>

namespace {

namespace platform = vexa::platform;
using platform::call;

// A listening loopback socket and a stream socket to connect to it.
struct loopback_pair {
    loopback_pair() {
        listener = platform::open_socket(AF_INET, platform::kind_stream, 0).value;
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (platform::bind(listener, at).failed() || platform::listen(listener, 1).failed())
            throw std::runtime_error("no loopback listener");
        at = platform::local_address(listener).value;
        client = platform::open_socket(AF_INET, platform::kind_stream, 0).value;
    }
    ~loopback_pair() {
        (void)platform::close_socket(client);
        (void)platform::close_socket(listener);
    }
    platform::handle_type listener = platform::invalid_handle, client = platform::invalid_handle;
    sockaddr_in at{};
};

struct hooked_case {
    const char* why;
    call which;
    int skip;                  // calls of it that go through first
    std::function<int()> make; // the code the seam's function gave, 0 for none
};

void PrintTo(const hooked_case& c, std::ostream* os) {
    *os << c.why;
}

class hooked_call : public testing::TestWithParam<hooked_case> {};

TEST_P(hooked_call, fails_with_the_armed_code) {
    const auto& c = GetParam();
    {
        const vexa_test::injected_fault fault(c.which, ENOBUFS, 1, c.skip);
        EXPECT_EQ(c.make(), ENOBUFS);
        EXPECT_EQ(fault.taken(), 1);
    }
    EXPECT_EQ(c.make(), 0) << "disarmed, the call goes through";
}

const hooked_case hooked_cases[] = {
        {"fcntl_reading_the_flags_for_a_bounded_connect", call::fcntl, 0,
         [] {
             loopback_pair p;
             return platform::connect_within(p.client, p.at, 1000).value();
         }},
        {"fcntl_restoring_the_flags_after_a_bounded_connect", call::fcntl, 2,
         [] {
             loopback_pair p;
             return platform::connect_within(p.client, p.at, 1000).value();
         }},
        {"getsockopt_of_a_connection", call::getsockopt, 0,
         [] {
             loopback_pair p;
             if (platform::connect(p.client, p.at).failed()) return -1;
             platform::tcp_receive_state state;
             return platform::read_tcp_receive_state(p.client, state).value();
         }},
        {"open_of_a_placeholder", call::open, 0,
         [] {
             const auto held = platform::open_unwritable();
             if (held.ok()) (void)platform::close_socket(held.value);
             return held.error.value();
         }},
        {"readlink_of_the_program", call::readlink, 0,
         [] { return platform::executable_path().empty() ? ENOBUFS : 0; }},
        {"interface_of_a_zone", call::if_nametoindex, 0,
         [] {
             platform::ipv6_bytes a{};
             std::uint32_t scope = 0;
             return platform::inet_pton6("fe80::1%lo", a, scope) ? 0 : ENOBUFS;
         }},
        // PR_SET_KEEPCAPS 0, as every process starts: the call changes nothing when it goes through.
        {"prctl_of_the_kept_capabilities", call::prctl, 0,
         [] { return platform::keep_capabilities(false).value(); }},
        {"getrandom_of_a_run_identifier", call::getrandom, 0,
         [] {
             std::uint16_t random = 0;
             return platform::random_bytes(&random, sizeof random).value();
         }},
        {"host_look_up", call::resolve, 0,
         [] {
             platform::host_entry e;
             return platform::lookup_name("localhost", e) ? 0 : ENOBUFS;
         }},
};

INSTANTIATE_TEST_SUITE_P(platform, hooked_call, testing::ValuesIn(hooked_cases),
                         [](const testing::TestParamInfo<hooked_case>& info) {
                             return std::string(info.param.why);
                         });

// What a test-only program build reads before main: each word arms its call; words that name no
// call or give no code arm nothing.
TEST(test_hooks, the_environment_arms_calls_by_name_with_times_and_skip) {
    ASSERT_EQ(setenv("VEXA_FAULTS", "pipe:24:2:1,nonsense:5,poll:x,sigaction", 1), 0);
    platform::detail::arm_faults_from_environment();
    unsetenv("VEXA_FAULTS");
    std::string seen;
    for (int i = 0; i < 4; ++i) {
        platform::handle_type ends[2];
        const platform::error_code e = platform::open_wakeup_pipe(ends);
        seen += std::to_string(e.value()) + " ";
        if (e.ok()) {
            (void)platform::close_socket(ends[0]);
            (void)platform::close_socket(ends[1]);
        }
    }
    EXPECT_EQ(seen, "0 24 24 0 ");
    EXPECT_EQ(platform::wait_readable(0, 0).error.value(), 0) << "poll:x arms nothing";
    platform::detail::disarm_fault(call::pipe);
}

// nm -C of a program: its symbols, demangled.
std::string symbols(const std::string& program) {
    const auto r = vexa_test::run({"nm", "-C", program}, 60);
    if (r.status != 0) throw std::runtime_error("nm failed on " + program + ": " + r.err);
    return r.out;
}

TEST(test_hooks, only_the_test_build_of_a_program_holds_the_fault_table) {
    const std::string table = " vexa::platform::detail::faults\n";
    for (const std::string program : {VEXA_PAIRGAP, VEXA_RATEFETCH}) {
        SCOPED_TRACE(program);
        const std::string s = symbols(program);
        ASSERT_NE(s.find("main"), std::string::npos) << "no symbols to look through";
        EXPECT_EQ(s.find(table), std::string::npos);
    }
    EXPECT_NE(symbols(VEXA_PAIRGAP_HOOKED).find(table), std::string::npos);
}

} // namespace
