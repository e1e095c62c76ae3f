// ctest label: root
// ratefetch stopped by the user (Ctrl-C, kill) while the server holds the connection open: the
// close line counts every byte that came, those held back under the receive low mark included,
// and the status is 0. The scripted server on 127.0.0.1:80 of a namespace of its own sends one
// burst and then nothing for longer than the test waits.

#include "support/case_name.hpp"
#include "support/http_peer.hpp"
#include "support/name_server.hpp"
#include "support/process.hpp"
#include "support/rate_lines.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <ostream>
#include <signal.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using vexa_test::http_peer;

struct stop_case {
    const char* why;
    int sig;
    std::vector<std::string> options;
    std::size_t burst;  // bytes sent at once after the request
    std::size_t lines;  // lines on standard output before the signal
    std::string mbytes; // in the close line
    bool throughput;    // throughput lines between the establish and the close line
};

void PrintTo(const stop_case& c, std::ostream* os) {
    *os << c.why;
}

const stop_case stop_cases[] = {
        // No interval: the manager waits without a limit, and only the stop can end it.
        {"SIGINT without an interval, a single byte", SIGINT, {}, 1, 1, "0.000", false},
        // A million bytes wake a receive; the rest stays queued under the mark until the close line.
        {"SIGINT without an interval, bytes held under the low mark", SIGINT, {}, 1234567, 1, "1.235", false},
        {"SIGTERM without an interval, less than one wake-up", SIGTERM, {}, 999999, 1, "1.000", false},
        {"SIGINT between throughput lines", SIGINT, {"-i", "0.2"}, 1234567, 3, "1.235", true},
        {"SIGTERM between throughput lines, a single byte", SIGTERM, {"-i", "0.2"}, 1, 3, "0.000", true},
};

class stopped : public ::testing::TestWithParam<stop_case> {};

TEST_P(stopped, gives_the_close_line_of_what_came) {
    const stop_case& c = GetParam();
    vexa_test::netns ns;
    http_peer::script s;
    // The burst, then a pause longer than the test waits, then one more burst that nobody reads.
    s.bytes = 2 * c.burst;
    s.chunk = c.burst;
    s.pause_ms = 6000;
    http_peer peer(ns.name(), s);
    std::vector<std::string> argv{VEXA_RATEFETCH, "http://127.0.0.1/held"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    vexa_test::child run(argv, ns.name());
    ASSERT_TRUE(run.wait_for_lines(c.lines, 10)) << run.out();
    // The burst has long arrived over loopback.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    run.signal(c.sig);
    const auto signalled = std::chrono::steady_clock::now();
    const vexa_test::result& r = run.wait(10);
    ASSERT_FALSE(r.timed_out);
    EXPECT_LT(vexa_test::seconds_since(signalled), 2.0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const auto lines = vexa_test::lines_of(r.out);
    ASSERT_GE(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines.front(), "127.0.0.1:80 establish");
    for (std::size_t i = 1; i + 1 < lines.size(); ++i)
        EXPECT_TRUE(vexa_test::parse_throughput(lines[i]).matched) << lines[i];
    EXPECT_EQ(lines.size() > 2, c.throughput) << r.out;
    const auto close = vexa_test::parse_close(lines.back());
    ASSERT_TRUE(close.matched) << lines.back();
    EXPECT_EQ(close.mbytes, c.mbytes);
}

INSTANTIATE_TEST_SUITE_P(signals, stopped, ::testing::ValuesIn(stop_cases), vexa_test::case_name<stop_case>);

struct look_up_end_case {
    const char* why;
    int sig;
    std::string user; // empty: root
};

void PrintTo(const look_up_end_case& c, std::ostream* os) {
    *os << c.why;
}

const look_up_end_case look_up_ends[] = {
        {"SIGTERM", SIGTERM, ""},
        {"SIGINT", SIGINT, ""},
        {"SIGKILL", SIGKILL, ""},
        {"SIGTERM to a user other than root", SIGTERM, "65534"},
};

// The first child of a process, 0 while it has none.
pid_t first_child(pid_t pid) {
    const std::string p = std::to_string(pid);
    std::ifstream in("/proc/" + p + "/task/" + p + "/children");
    long child = 0;
    return in >> child ? static_cast<pid_t>(child) : 0;
}

// Gone: no process, or a zombie, which holds no descriptors.
bool gone(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return true;
    const auto paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

class look_up_child : public ::testing::TestWithParam<look_up_end_case> {};

// The look-up runs in a child, which holds standard output too. A name server that never answers
// holds it; the signal ends ratefetch, and the child ends with it: the pipes close at once, as a
// `| cat` after it needs, rather than when the resolver gives up (10 s a family here).
TEST_P(look_up_child, ends_with_ratefetch) {
    const look_up_end_case& c = GetParam();
    vexa_test::netns ns;
    vexa_test::name_server server(ns, {}, true);
    std::ofstream("/etc/netns/" + ns.name() + "/resolv.conf")
            << "nameserver 127.0.0.1\noptions timeout:10 attempts:1\n";
    vexa_test::child run({VEXA_RATEFETCH, "http://slow.test/x"}, ns.name(), c.user);
    pid_t looking = 0;
    for (int round = 0; round < 1000 && (server.queries().empty() || looking == 0); ++round) {
        looking = first_child(run.pid());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(server.queries().empty()) << "no query came";
    ASSERT_NE(0, looking);
    run.signal(c.sig);
    const auto signalled = std::chrono::steady_clock::now();
    const vexa_test::result& r = run.wait(30);
    EXPECT_LT(vexa_test::seconds_since(signalled), 3.0) << "the pipes stayed open";
    EXPECT_EQ(128 + c.sig, r.status);
    EXPECT_EQ("", r.out);
    for (int round = 0; round < 300 && !gone(looking); ++round)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(gone(looking)) << "look-up child " << looking << " outlived ratefetch";
    if (!gone(looking)) kill(looking, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(signals, look_up_child, ::testing::ValuesIn(look_up_ends),
                         vexa_test::case_name<look_up_end_case>);

} // namespace
