// ctest label: root
// ratefetch against a real nginx in a namespace of its own, on port 80 of every address: the close
// line's volume is the whole response, status line, header and body, as the server sent it, over
// either family; names from a private /etc/hosts in the resolver's order.

#include "support/http_peer.hpp"
#include "support/inside_netns.hpp"
#include "support/json_lines.hpp"
#include "support/private_hosts.hpp"
#include "support/process.hpp"
#include "support/rate_lines.hpp"
#include "support/shaped_link.hpp"
#include "support/temp_dir.hpp"

#include <arpa/inet.h>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <set>
#include <signal.h>
#include <stdlib.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using vexa_test::temp_dir;

// One HTTP/1.0 request, as ratefetch sends it, on a socket of the namespace; the whole response.
std::string fetch_raw(const std::string& netns, const std::string& path) {
    return vexa_test::in_netns(netns, [&] {
        std::string response;
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0) return response;
        vexa_test::bound_io(s, 10);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(80);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
            const std::string request = "GET /" + path + " HTTP/1.0\r\n\r\n";
            send(s, request.data(), request.size(), MSG_NOSIGNAL);
            char buf[65536];
            for (int round = 0; round < 100000; ++round) {
                const ssize_t n = recv(s, buf, sizeof buf, 0);
                if (n <= 0) break;
                response.append(buf, static_cast<std::size_t>(n));
            }
        }
        close(s);
        return response;
    });
}

class nginx_server : public testing::Test {
protected:
    // Just under 2.5 million bytes of body: the header's few hundred bytes change the third decimal.
    static constexpr std::size_t body_size = 2499300;

    void SetUp() override {
        const std::string& dir = scratch.path();
        ASSERT_EQ(vexa_test::sh("mkdir -p '" + dir + "/www' && truncate -s " + std::to_string(body_size) +
                                " '" + dir + "/www/file.bin'"),
                  0);
        // The script execs nginx in place: the child's PID is the server's.
        nginx.reset(new vexa_test::child(vexa_test::netns_command({"nginx", ns.name(), dir})));
        // Ready once it answers; bounded.
        for (int round = 0; round < 100 && fetch_raw(ns.name(), "").empty(); ++round)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    void TearDown() override {
        if (!nginx) return;
        nginx->signal(SIGTERM);
        nginx->wait(10);
    }

    vexa_test::netns ns;
    temp_dir scratch{"ratefetch-nginx"};
    std::unique_ptr<vexa_test::child> nginx;
};

// The same address on loopback, so that a name can have an IPv6 address that is not ::1 (glibc
// answers an IPv4 look-up of a name on the ::1 line with 127.0.0.1).
const char* const names = "127.0.0.1 both.test\n"
                          "fd00:1::1 both.test\n"
                          "fd00:1::1 six.test\n";

struct fetch_case {
    const char* why;
    std::vector<std::string> args;
    std::string peer; // as the lines name it
};

const fetch_case fetch_cases[] = {
        {"dotted", {"http://127.0.0.1/file.bin"}, "127.0.0.1:80"},
        {"the scheme in capitals is the same scheme", {"HTTP://127.0.0.1/file.bin"}, "127.0.0.1:80"},
        {"IPv6 loopback", {"http://[::1]/file.bin"}, "[::1]:80"},
        {"a name with IPv6 addresses only", {"http://six.test/file.bin"}, "[fd00:1::1]:80"},
        // The resolver's order (RFC 6724): glibc puts this IPv6 address (precedence 40) before
        // IPv4 (35).
        {"a name with both families goes in the resolver's order",
         {"http://both.test/file.bin"},
         "[fd00:1::1]:80"},
        {"-4 takes its IPv4 address", {"http://both.test/file.bin", "-4"}, "127.0.0.1:80"},
        {"-6 takes its IPv6 address", {"http://both.test/file.bin", "-6"}, "[fd00:1::1]:80"},
};

TEST_F(nginx_server, close_line_volume_is_the_whole_response) {
    const std::string response = fetch_raw(ns.name(), "file.bin");
    ASSERT_EQ(response.compare(0, 15, "HTTP/1.1 200 OK"), 0) << response.substr(0, 200);
    const auto header_end = response.find("\r\n\r\n");
    ASSERT_NE(header_end, std::string::npos);
    ASSERT_EQ(response.size() - (header_end + 4), body_size);
    ASSERT_EQ(ns.sh("ip addr add fd00:1::1/128 dev lo nodad"), 0);
    const vexa_test::private_hosts files(names);

    for (const fetch_case& c : fetch_cases) {
        SCOPED_TRACE(c.why);
        std::vector<std::string> program{VEXA_RATEFETCH};
        program.insert(program.end(), c.args.begin(), c.args.end());
        const auto r = vexa_test::run(files.wrap(program), 60, ns.name());
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        const auto lines = vexa_test::lines_of(r.out);
        ASSERT_EQ(lines.size(), 2u) << r.out;
        EXPECT_EQ(lines[0], c.peer + " establish");
        const auto end = vexa_test::parse_close(lines[1], c.peer);
        ASSERT_TRUE(end.matched) << lines[1];
        // nginx's header is the same over both families (it names no address).
        EXPECT_EQ(end.mbytes, vexa_test::mbytes_text(response.size()));
        EXPECT_NE(end.mbytes, vexa_test::mbytes_text(body_size));
    }
}

// -P 3: three connections, each the whole response; the lines give the sum, -v each stream after
// its number, and the events carry the stream with a sum event at the end.
TEST_F(nginx_server, several_streams_each_fetch_the_whole_resource) {
    const std::size_t whole = fetch_raw(ns.name(), "file.bin").size();
    ASSERT_GT(whole, body_size);
    const std::string url = "http://127.0.0.1/file.bin";
    const auto plain = vexa_test::run({VEXA_RATEFETCH, url, "-P", "3"}, 60, ns.name());
    ASSERT_EQ(plain.status, 0) << plain.err;
    auto lines = vexa_test::lines_of(plain.out);
    ASSERT_EQ(lines.size(), 4u) << plain.out;
    for (int k = 0; k < 3; ++k) EXPECT_EQ(lines[static_cast<std::size_t>(k)], "127.0.0.1:80 establish");
    const auto sum = vexa_test::parse_close(lines[3]);
    ASSERT_TRUE(sum.matched) << lines[3];
    EXPECT_EQ(sum.mbytes, vexa_test::mbytes_text(3 * whole));

    const auto verbose = vexa_test::run({VEXA_RATEFETCH, url, "-P", "2", "-v"}, 60, ns.name());
    ASSERT_EQ(verbose.status, 0) << verbose.err;
    lines = vexa_test::lines_of(verbose.out);
    ASSERT_EQ(lines.size(), 7u) << verbose.out;
    for (const char* k : {"[1] ", "[2] "}) {
        SCOPED_TRACE(k);
        std::size_t closes = 0, verdicts = 0;
        for (const std::string& l : lines) {
            if (l.rfind(k, 0) != 0) continue;
            closes += vexa_test::parse_close(l.substr(4)).matched ? 1 : 0;
            verdicts += l.rfind(std::string(k) + "limited by: ", 0) == 0 ? 1 : 0;
        }
        EXPECT_EQ(closes, 1u) << verbose.out;
        EXPECT_EQ(verdicts, 1u) << verbose.out;
    }
    EXPECT_EQ(vexa_test::parse_close(lines.back()).mbytes, vexa_test::mbytes_text(2 * whole));

    const auto json = vexa_test::run({VEXA_RATEFETCH, url, "-P", "3", "--json"}, 60, ns.name());
    ASSERT_EQ(json.status, 0) << json.err;
    const auto parsed = vexa_test::parse_json_lines(json.out);
    ASSERT_TRUE(parsed.parsed) << parsed.error << json.out;
    ASSERT_EQ(parsed.events.size(), 7u) << json.out;
    std::set<long long> established, closed;
    for (const auto& e : parsed.events) {
        if (e.name == "establish") established.insert(e.integer("stream"));
        if (e.name != "close") continue;
        closed.insert(e.integer("stream"));
        EXPECT_EQ(e.integer("bytes"), static_cast<long long>(whole));
    }
    EXPECT_EQ(established, (std::set<long long>{1, 2, 3}));
    EXPECT_EQ(closed, (std::set<long long>{1, 2, 3}));
    const auto& last = parsed.events.back();
    EXPECT_EQ(last.name, "sum");
    EXPECT_EQ(last.text("span"), "download");
    EXPECT_EQ(last.integer("streams"), 3);
    EXPECT_EQ(last.integer("bytes"), static_cast<long long>(3 * whole));
    EXPECT_NEAR(last.number("bits_per_second"), 3.0 * whole * 8 / last.number("end"),
                1e-6 * last.number("bits_per_second"));
}

// Across a veth shaped to 100 Mbit/s both ways, nginx in the far namespace: both families over one
// link, each with the exact volume and about the link's rate.
TEST(nginx_across_a_veth, both_families_at_the_link_rate) {
    vexa_test::shaped_link link("100mbit", "1514", true);
    temp_dir scratch{"ratefetch-nginx"};
    constexpr std::size_t body = 5000000;
    const std::string& dir = scratch.path();
    ASSERT_EQ(vexa_test::sh("mkdir -p '" + dir + "/www' && truncate -s " + std::to_string(body) + " '" + dir +
                            "/www/file.bin'"),
              0);
    vexa_test::child nginx(vexa_test::netns_command({"nginx", link.echoer().name(), dir}));
    std::string response;
    for (int round = 0; round < 100 && (response = fetch_raw(link.echoer().name(), "file.bin")).empty();
         ++round)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_GT(response.size(), body);
    const struct {
        std::string url, peer;
    } rows[] = {{"http://10.201.0.2/file.bin", "10.201.0.2:80"},
                {"http://[" + vexa_test::shaped_link::echoer_address6() + "]/file.bin", "[fd00:201::2]:80"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.url);
        const auto r = vexa_test::run({VEXA_RATEFETCH, row.url}, 60, link.sender().name());
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        const auto lines = vexa_test::lines_of(r.out);
        ASSERT_EQ(lines.size(), 2u) << r.out;
        EXPECT_EQ(lines[0], row.peer + " establish");
        const auto end = vexa_test::parse_close(lines[1], row.peer);
        ASSERT_TRUE(end.matched) << lines[1];
        EXPECT_EQ(end.mbytes, vexa_test::mbytes_text(response.size()));
        // Generous: TCP over a 100 Mbit/s shaper, with slow start and a busy machine.
        const double mbps = std::strtod(end.mbps.c_str(), nullptr);
        EXPECT_GT(mbps, 30);
        EXPECT_LT(mbps, 101);
    }
    nginx.signal(SIGTERM);
    nginx.wait(10);
}

} // namespace
