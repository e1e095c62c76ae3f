// ctest label: root
// pairgap run by a user without raw-socket rights (nobody, nogroup), end to end: where the
// namespace's ping group range lets that group have a datagram ICMP socket, the probe measures as
// with a raw one; where it does not, it says so and what to do.

#include "pairgap/samples.hpp"
#include "support/case_name.hpp"
#include "support/count_note.hpp"
#include "support/process.hpp"

#include <climits>
#include <cstdlib>
#include <gtest/gtest.h>
#include <ostream>
#include <regex>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

const std::string unprivileged = "65534"; // nobody, nogroup

// The program's file as the kernel names it in the second error line.
std::string program_path() {
    char resolved[PATH_MAX];
    const std::string& program = vexa_test::pairgap_for_anyone();
    return realpath(program.c_str(), resolved) != nullptr ? std::string(resolved) : program;
}

const std::string sample = R"(sample \d send \d+\.\d{3} ms recv \d+\.\d{3} ms\n)";
const std::string number = R"(\d+\.\d)";
std::string report(const std::string& length, const std::string& address = "127\\.0\\.0\\.1") {
    return length + " bytes from " + address + ": sample 3 send " + number + " ms recv " + number +
           R"( \[ -?)" + number + " : " + number + R"( \] ms\n)";
}
std::string sleeping(int rest) {
    return "sleeping 5 sec\\.\\.\\. rest " + std::to_string(rest) + " packets\\n";
}

struct rights_case {
    const char* why;
    std::string range; // net.ipv4.ping_group_range of the namespace
    std::vector<std::string> args;
    int status;
    std::string out; // regular expression for the whole of standard output
    std::string err; // exact
    long echos;      // requests that left the namespace
    std::string host = "127.0.0.1";
};

void PrintTo(const rights_case& c, std::ostream* os) {
    *os << c.why;
}

std::string no_rights() {
    return "open: Operation not permitted\n"
           "pairgap: grant cap_net_raw (setcap cap_net_raw+ep " +
           program_path() + ") or widen net.ipv4.ping_group_range to include group " + unprivileged + "\n";
}

const rights_case rights_cases[] = {
        // The kernel sets the identifier and checksums the datagram socket's requests; the replies
        // come without their IPv4 header. The report reads the same.
        {"open group range: the datagram socket measures",
         "0 2147483647",
         {"-n", "6", "-i", "0"},
         0,
         report("1458"),
         "",
         6},
        {"open group range, with lines and a send interval",
         "65534 65534",
         {"-n", "6", "-i", "20", "-l", "0", "-v"},
         0,
         sample + sleeping(4) + sample + sleeping(2) + sample + report("8"),
         "probing 127.0.0.1\n",
         6},
        {"closed group range: the error and what to do",
         "1 0",
         {"-n", "6", "-i", "0"},
         255,
         "",
         no_rights(),
         0},
        {"a range without the user's group is closed to it", "0 65533", {"-n", "2"}, 255, "", no_rights(), 0},
        // The same range governs the datagram ICMPv6 socket.
        {"open group range: the datagram ICMPv6 socket measures",
         "0 2147483647",
         {"-n", "6", "-i", "20", "-v"},
         0,
         sample + sleeping(4) + sample + sleeping(2) + sample + report("1458", "::1"),
         "probing ::1\n",
         6,
         "::1"},
        {"closed group range over IPv6", "1 0", {"-n", "2"}, 255, "", no_rights(), 0, "::1"},
        // At most one request per 2 ms on average for a user: a pair every 4 ms.
        {"a flood beyond one request per 2 ms is refused",
         "0 2147483647",
         {"-n", "2000000", "-l", "65000", "-i", "0", "-p", "0", "-t", "0.00001"},
         255,
         "",
         "pairgap: at most one request per 2 ms for a user other than root: -i (ms) plus -p (s) must come to "
         "at least 4 ms\n",
         0},
        {"a pair every 4 ms is within the limit",
         "0 2147483647",
         {"-n", "6", "-i", "1", "-p", "0.003", "-l", "0"},
         0,
         report("8"),
         "",
         6},
};

class without_raw_rights : public ::testing::TestWithParam<rights_case> {};

TEST_P(without_raw_rights, datagram_socket_or_the_two_lines) {
    const rights_case& c = GetParam();
    if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to an unprivileged user";
    const std::string& program = vexa_test::pairgap_for_anyone();
    ASSERT_EQ(vexa_test::run({"test", "-x", program}, 10, std::string(), unprivileged).status, 0)
            << program << " is not executable by uid " << unprivileged;
    vexa_test::netns ns;
    ASSERT_EQ(ns.sh("sysctl -qw net.ipv4.ping_group_range=\"" + c.range + "\""), 0) << c.range;
    std::vector<std::string> argv{program, c.host};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const vexa_test::result r = vexa_test::run(argv, 30, ns.name(), unprivileged);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(std::regex_match(r.out, std::regex(c.out))) << r.out;
    EXPECT_EQ(r.err, vexa_test::count_note(c.args) + c.err);
    EXPECT_EQ(vexa_test::out_echos(ns), c.echos);
}

INSTANTIATE_TEST_SUITE_P(nobody, without_raw_rights, ::testing::ValuesIn(rights_cases),
                         vexa_test::case_name<rights_case>);

// A user's capacity run keeps to one request per 2 ms over every second, whatever -i and -p say
// (-c ignores both): its -v lines end each probe; the probes that ended within 0.9 s of each
// other (on loopback each is over within a millisecond of its start) hold 500 requests at most.
TEST(nobody, capacity_run_keeps_a_users_pace) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to an unprivileged user";
    vexa_test::netns ns;
    ASSERT_EQ(ns.sh("sysctl -qw net.ipv4.ping_group_range=\"0 2147483647\""), 0);
    const vexa_test::result r =
            vexa_test::run({vexa_test::pairgap_for_anyone(), "127.0.0.1", "-c", "-i", "0", "-p", "0", "-v"},
                           60, ns.name(), unprivileged);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\ncapacity [^\n]+\n$)"))) << r.out;
    std::vector<std::pair<double, int>> probes; // when each ended, its requests
    const std::regex line(R"((\d+\.\d+) s: (?:train|pair) \d+: \d+ of (\d+) replies)");
    long requests = 0;
    for (std::sregex_iterator m(r.err.begin(), r.err.end(), line), end; m != end; ++m) {
        probes.emplace_back(std::stod((*m)[1]), std::stoi((*m)[2]));
        requests += probes.back().second;
    }
    ASSERT_GT(probes.size(), 9U) << r.err;
    for (std::size_t i = 0; i < probes.size(); ++i) {
        int within = 0;
        for (std::size_t j = i; j < probes.size() && probes[j].first - probes[i].first < 0.9; ++j)
            within += probes[j].second;
        EXPECT_LE(within, 500) << "from " << probes[i].first << " s";
    }
    // One lone request first, then the probes.
    EXPECT_EQ(vexa_test::out_echos(ns), requests + 1);
}

} // namespace
