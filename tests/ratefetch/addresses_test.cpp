// ctest label: root
// A name with several addresses, from a private /etc/hosts in a mount namespace of the test's own:
// ratefetch tries them in the resolver's order until one accepts and prints the establish line of
// that one; when none accepts, the error of the last one and status -1.

#include "support/http_peer.hpp"
#include "support/process.hpp"
#include "support/rate_lines.hpp"

#include <fstream>
#include <gtest/gtest.h>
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
        {"last_error_refused", {"10.255.255.1", "127.0.0.2"}, nullptr, "connect: Connection refused\n"},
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
