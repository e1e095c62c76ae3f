// ctest label: root
// A name with several addresses, from a private /etc/hosts in a mount namespace of the test's own:
// ratefetch tries them in the resolver's order (RFC 6724) until one accepts and prints the
// establish line of that one; when none accepts, the error of the last one and status -1. The
// limits hold over all of them, the look-up included.

#include "support/http_peer.hpp"
#include "support/json_lines.hpp"
#include "support/private_hosts.hpp"
#include "support/process.hpp"
#include "support/rate_lines.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using vexa_test::http_peer;

// In the namespace only loopback is up: nothing listens on 127.0.0.2 and .3 (refused), and there
// is no route to 10.255.255.1 (unreachable).
struct several_case {
    const char* name;
    std::vector<std::string> addresses; // in the order of /etc/hosts
    const char* established;            // the establish line, or null when none accepts
    const char* error;                  // standard error when none accepts
};

void PrintTo(const several_case& c, std::ostream* os) {
    *os << c.name;
}

const several_case cases[] = {
        {"first_refuses", {"127.0.0.2", "127.0.0.1"}, "127.0.0.1:80 establish", ""},
        {"first_two_refuse", {"127.0.0.2", "127.0.0.3", "127.0.0.1"}, "127.0.0.1:80 establish", ""},
        {"first_accepts", {"127.0.0.1", "127.0.0.2"}, "127.0.0.1:80 establish", ""},
        {"none_accepts", {"127.0.0.2", "127.0.0.3"}, nullptr, "connect: Connection refused\n"},
        {"last_error_unreachable",
         {"127.0.0.2", "10.255.255.1"},
         nullptr,
         "connect: Network is unreachable\n"},
        // The resolver sorts an address without a route after the others (RFC 6724, rule 1).
        {"unreachable_sorted_last",
         {"10.255.255.1", "127.0.0.2"},
         nullptr,
         "connect: Network is unreachable\n"},
};

// A scratch directory with the private resolver files.
class resolver_files {
public:
    explicit resolver_files(const std::vector<std::string>& addresses) {
        char name[] = "/tmp/ratefetch-hosts-XXXXXX";
        if (mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = name;
        std::ofstream hosts(hosts_path());
        for (const auto& a : addresses) hosts << a << " several.test\n";
        // Every line of /etc/hosts for a name, not only the first.
        std::ofstream(conf_path()) << "multi on\n";
    }
    resolver_files(const resolver_files&) = delete;
    resolver_files& operator=(const resolver_files&) = delete;
    ~resolver_files() { vexa_test::sh("rm -rf '" + dir_ + "'"); }

    std::string hosts_path() const { return dir_ + "/hosts"; }
    std::string conf_path() const { return dir_ + "/host.conf"; }

private:
    std::string dir_;
};

class several_addresses : public testing::TestWithParam<several_case> {};

TEST_P(several_addresses, tried_in_order_until_one_accepts) {
    const auto& c = GetParam();
    vexa_test::netns ns;
    http_peer::script s;
    s.bytes = 1500;
    http_peer peer(ns.name(), s);
    const resolver_files files(c.addresses);
    // The bind mounts live in a mount namespace of ratefetch's own and go with it.
    const std::string mount_and_run =
            "mount --bind \"$1\" /etc/hosts && mount --bind \"$2\" /etc/host.conf && shift 2 && exec \"$@\"";
    const auto r =
            vexa_test::run({"unshare", "--mount", "--propagation", "private", "sh", "-c", mount_and_run, "sh",
                            files.hosts_path(), files.conf_path(), VEXA_RATEFETCH, "http://several.test/x"},
                           30, ns.name());
    EXPECT_FALSE(r.timed_out);
    if (c.established == nullptr) {
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.error);
        EXPECT_EQ(peer.accepted(), 0);
        return;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto lines = vexa_test::lines_of(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[0], c.established);
    const auto end = vexa_test::parse_close(lines[1]);
    ASSERT_TRUE(end.matched) << lines[1];
    EXPECT_EQ(end.mbytes, vexa_test::mbytes_text(1500));
    EXPECT_EQ(peer.accepted(), 1);
}

INSTANTIATE_TEST_SUITE_P(ratefetch, several_addresses, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<several_case>& info) { return info.param.name; });

} // namespace

namespace {

// Both families, and the limits that hold over every address: names from a private /etc/hosts,
// a server on 127.0.0.1:80 or [::1]:80, a refusing 127.0.0.2, and silent 10.77.0.2 to .4 (a
// neighbour with a made-up link address on a veth whose other end takes nothing: no SYN is ever
// answered, and the kernel alone would retry for two minutes).
struct family_case {
    const char* name;
    std::string hosts;  // /etc/hosts
    std::string resolv; // resolv.conf, or empty for the system's
    std::string url;
    std::vector<std::string> options;
    int server_family;   // of the scripted server; 0: none
    const char* out;     // the establish line, or null when none is made
    std::string err;     // standard error
    int status;          // exit status
    double most_seconds; // the run ends within this
};

void PrintTo(const family_case& c, std::ostream* os) {
    *os << c.name;
}

const std::string timed_out = "connect: Connection timed out\n";

const family_case family_cases[] = {
        // IPv6 loopback before IPv4 (RFC 6724's precedence): the silent IPv4 addresses are never
        // waited for (all IPv4 first, each for its share, took 20 s).
        {"the_resolvers_order_over_silent_ipv4_addresses",
         "10.77.0.2 he.test\n10.77.0.3 he.test\n::1 he.test\n",
         "",
         "http://he.test/x",
         {},
         AF_INET6,
         "[::1]:80 establish",
         "",
         0,
         1},
        // Without any limit, each silent address is given up after its 10 s as the others are,
        // side by side, not the last after the kernel's two minutes.
        {"four_silent_addresses_without_a_limit",
         "10.77.0.2 s.test\n10.77.0.3 s.test\n10.77.0.4 s.test\n10.77.0.53 s.test\n",
         "",
         "http://s.test/x",
         {},
         0,
         nullptr,
         timed_out,
         255,
         14},
        {"ipv4_refuses_ipv6_serves",
         "127.0.0.2 dual.test\n::1 dual.test\n",
         "",
         "http://dual.test/x",
         {},
         AF_INET6,
         "[::1]:80 establish",
         "",
         0,
         10},
        {"ipv4_silent_ipv6_serves",
         "10.77.0.2 dual.test\n::1 dual.test\n",
         "",
         "http://dual.test/x",
         {"--connect-timeout", "2"},
         AF_INET6,
         "[::1]:80 establish",
         "",
         0,
         2.5},
        {"only_ipv6_addresses",
         "::1 six.test\n",
         "",
         "http://six.test/x",
         {},
         AF_INET6,
         "[::1]:80 establish",
         "",
         0,
         10},
        {"ipv4_first_where_both_serve",
         "127.0.0.1 dual.test\n::1 dual.test\n",
         "",
         "http://dual.test/x",
         {},
         AF_INET,
         "127.0.0.1:80 establish",
         "",
         0,
         10},
        {"minus_4_keeps_to_ipv4",
         "127.0.0.2 dual.test\n::1 dual.test\n",
         "",
         "http://dual.test/x",
         {"-4"},
         AF_INET6,
         nullptr,
         "connect: Connection refused\n",
         255,
         10},
        {"a_zone_written_as_in_urls",
         "",
         "",
         "http://[::1%25lo]/x",
         {},
         AF_INET6,
         "[::1%lo]:80 establish",
         "",
         0,
         10},
        {"link_local_without_a_zone",
         "fe80::1 ll.test\n",
         "",
         "http://ll.test/x",
         {},
         AF_INET6,
         nullptr,
         "ratefetch: fe80::1 is link-local: name its link with a zone, as in http://[fe80::1%25eth0]/\n",
         255,
         10},
        {"max_time_bounds_an_unanswered_syn",
         "",
         "",
         "http://10.77.0.2/x",
         {"-m", "1"},
         0,
         nullptr,
         timed_out,
         255,
         2},
        {"max_time_with_fail_is_28",
         "",
         "",
         "http://10.77.0.2/x",
         {"-m", "1", "-f"},
         0,
         nullptr,
         timed_out,
         28,
         2},
        {"connect_timeout_over_three_silent_addresses",
         "10.77.0.2 s.test\n10.77.0.3 s.test\n10.77.0.4 s.test\n",
         "",
         "http://s.test/x",
         {"--connect-timeout", "1"},
         0,
         nullptr,
         timed_out,
         255,
         2},
        // With -f, curl's statuses: 28 for every time limit, 7 a connection refused or
        // unreachable, 6 a name without an address; without -f they are all 255.
        {"fail_refused_is_7",
         "",
         "",
         "http://127.0.0.1/x",
         {"-f"},
         0,
         nullptr,
         "connect: Connection refused\n",
         7,
         2},
        {"fail_unreachable_is_7",
         "",
         "",
         "http://10.255.255.1/x",
         {"-f"},
         0,
         nullptr,
         "connect: Network is unreachable\n",
         7,
         2},
        {"fail_connect_timeout_is_28",
         "",
         "",
         "http://10.77.0.2/x",
         {"--connect-timeout", "0.5", "-f"},
         0,
         nullptr,
         timed_out,
         28,
         2},
        {"fail_no_address_is_6",
         "",
         "",
         "http://none.test/x",
         {"-f"},
         0,
         nullptr,
         "none.test: Non-existent address or service\n",
         6,
         2},
        {"fail_look_up_timed_out_is_28",
         "",
         "nameserver 10.77.0.53\n",
         "http://name.test/x",
         {"--connect-timeout", "1", "-f"},
         0,
         nullptr,
         "name.test: Name look-up timed out\n",
         28,
         2},
        {"a_limit_gone_before_the_look_up_times_it_out",
         "",
         "",
         "http://none.test/x",
         {"-m", "1e-9", "-f"},
         0,
         nullptr,
         "none.test: Name look-up timed out\n",
         28,
         2},
        {"an_address_is_not_looked_up_its_connection_times_out",
         "",
         "",
         "http://127.0.0.1/x",
         {"-m", "1e-9", "-f"},
         0,
         nullptr,
         timed_out,
         28,
         2},
        {"max_time_bounds_the_look_up",
         "",
         "nameserver 10.77.0.53\n",
         "http://name.test/x",
         {"-m", "1"},
         0,
         nullptr,
         "name.test: Name look-up timed out\n",
         255,
         2},
};

class families : public testing::TestWithParam<family_case> {};

TEST_P(families, every_address_in_turn_within_the_limits) {
    const auto& c = GetParam();
    vexa_test::netns ns;
    const std::string silent = "ip link add v0 type veth peer name v1 && ip addr add 10.77.0.1/24 dev v0 && "
                               "ip link set v0 up && ip link set v1 up";
    ASSERT_EQ(ns.sh(silent), 0);
    for (const char* last : {"2", "3", "4", "53"})
        ASSERT_EQ(ns.sh(std::string("ip neigh add 10.77.0.") + last +
                        " lladdr 02:00:00:00:00:02 dev v0 nud permanent"),
                  0);
    http_peer::script s;
    s.bytes = 1500;
    std::unique_ptr<http_peer> peer;
    if (c.server_family != 0) peer = std::make_unique<http_peer>(ns.name(), s, c.server_family);
    const vexa_test::private_hosts files(c.hosts, c.resolv);
    std::vector<std::string> program{VEXA_RATEFETCH, c.url};
    program.insert(program.end(), c.options.begin(), c.options.end());
    vexa_test::child run(files.wrap(program), ns.name());
    const auto& r = run.wait(30);
    EXPECT_FALSE(r.timed_out);
    EXPECT_LT(run.elapsed(), c.most_seconds);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    const auto lines = vexa_test::lines_of(r.out);
    if (c.out == nullptr) {
        EXPECT_EQ(r.out, "");
        return;
    }
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[0], c.out);
    EXPECT_EQ(vexa_test::parse_close(lines[1], lines[0].substr(0, lines[0].find(' '))).mbytes,
              vexa_test::mbytes_text(1500));
}

INSTANTIATE_TEST_SUITE_P(ratefetch, families, testing::ValuesIn(family_cases),
                         [](const testing::TestParamInfo<family_case>& info) { return info.param.name; });

} // namespace

namespace {

// With the resolver told to put IPv4 first (/etc/gai.conf), two silent IPv4 addresses before a
// serving ::1: each attempt gets its 250 ms before the next starts (RFC 8305), so the connection
// stands after about two staggers, not after the silent ones time out.
TEST(happy_eyeballs, a_silent_address_costs_its_stagger) {
    vexa_test::netns ns;
    ASSERT_EQ(ns.sh("ip link add v0 type veth peer name v1 && ip addr add 10.77.0.1/24 dev v0 && "
                    "ip link set v0 up && ip link set v1 up && "
                    "ip neigh add 10.77.0.2 lladdr 02:00:00:00:00:02 dev v0 nud permanent && "
                    "ip neigh add 10.77.0.3 lladdr 02:00:00:00:00:02 dev v0 nud permanent"),
              0);
    http_peer::script s;
    s.bytes = 1500;
    const http_peer peer(ns.name(), s, AF_INET6);
    // glibc's table with IPv4 (as ::ffff:0:0/96) above everything.
    const std::string ipv4_first = "precedence ::1/128 50\nprecedence ::/0 40\nprecedence 2002::/16 30\n"
                                   "precedence ::/96 20\nprecedence ::ffff:0:0/96 100\n";
    const vexa_test::private_hosts files("10.77.0.2 he.test\n10.77.0.3 he.test\n::1 he.test\n", "",
                                         ipv4_first);
    const auto r = vexa_test::run(files.wrap({VEXA_RATEFETCH, "http://he.test/x", "--json"}), 30, ns.name());
    EXPECT_EQ(r.status, 0) << r.err;
    const auto parsed = vexa_test::parse_json_lines(r.out);
    ASSERT_TRUE(parsed.parsed && parsed.events.size() == 2) << r.out;
    EXPECT_EQ(parsed.events[0].text("address"), "::1");
    // Two staggers; generous above for a loaded machine.
    const double took = parsed.events[0].number("connect_seconds");
    EXPECT_GE(took, 0.49);
    EXPECT_LT(took, 2.0);
}

} // namespace
