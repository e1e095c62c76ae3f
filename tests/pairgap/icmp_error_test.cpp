// ctest label: root
// pairgap towards nets behind a router namespace that has no way on: the router answers each
// request with destination unreachable. The error ends its pair at once, and pairgap says which
// error came from where; over the raw socket and the datagram socket alike. And errors forged over
// IPv6 by a host that sees every request: only one quoting the request as sent ends its pair.

#include "pairgap/samples.hpp"
#include "support/case_name.hpp"
#include "support/forged_icmp.hpp"
#include "support/inside_netns.hpp"
#include "support/routed_link.hpp"
#include "support/shaped_link.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <ostream>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct error_case {
    const char* why;
    std::string host;
    std::string error; // the reason pairgap gives for each pair
    bool datagram;     // run as nobody on the datagram ICMP socket
};

void PrintTo(const error_case& c, std::ostream* os) {
    *os << c.why;
}

const error_case error_cases[] = {
        {"no route: net unreachable", "10.99.1.7", "destination unreachable (type 3, code 0) from 10.203.0.2",
         false},
        {"unreachable route: host unreachable", "10.99.2.7",
         "destination unreachable (type 3, code 1) from 10.203.0.2", false},
        {"prohibit route: administratively prohibited", "10.99.3.7",
         "destination unreachable (type 3, code 13) from 10.203.0.2", false},
        {"datagram socket, no route", "10.99.1.7", "destination unreachable (type 3, code 0) from 10.203.0.2",
         true},
        {"datagram socket, prohibit route", "10.99.3.7",
         "destination unreachable (type 3, code 13) from 10.203.0.2", true},
        // ICMPv6's own types and codes, from the router's IPv6 address.
        {"IPv6, no route", "fd00:99:1::7", "destination unreachable (type 1, code 0) from fd00:203::2",
         false},
        {"IPv6, unreachable route", "fd00:99:2::7",
         "destination unreachable (type 1, code 0) from fd00:203::2", false},
        {"IPv6, prohibit route: administratively prohibited", "fd00:99:3::7",
         "destination unreachable (type 1, code 1) from fd00:203::2", false},
        {"IPv6 datagram socket, no route", "fd00:99:1::7",
         "destination unreachable (type 1, code 0) from fd00:203::2", true},
        {"IPv6 datagram socket, prohibit route", "fd00:99:3::7",
         "destination unreachable (type 1, code 1) from fd00:203::2", true},
};

class icmp_error : public ::testing::TestWithParam<error_case> {};

// A send interval of 100 ms, so that the error to the first request ends the pair before the second
// leaves; a time-out of 20 s, which a pair waiting for replies would sit out three times. The
// router sends at most 5 such errors in a burst and then one a second: 3 pairs stay within it.
TEST_P(icmp_error, ends_the_pair_at_once_and_is_named) {
    const error_case& c = GetParam();
    vexa_test::routed_link link;
    std::string program = VEXA_PAIRGAP, user;
    if (c.datagram) {
        ASSERT_EQ(link.sender().sh("sysctl -qw net.ipv4.ping_group_range=\"0 2147483647\""), 0);
        program = vexa_test::pairgap_for_anyone();
        user = "65534"; // nobody, nogroup
    }
    vexa_test::child run({program, c.host, "-i", "100", "-n", "6", "-p", "0.3", "-t", "20", "-v"},
                         link.sender().name(), user);
    const vexa_test::result& r = run.wait(90);
    ASSERT_FALSE(r.timed_out);
    EXPECT_LT(run.elapsed(), 10) << "a pair waited for its time-out";
    EXPECT_EQ(r.status, 1);
    std::string err = "probing " + c.host + "\n";
    for (int pair = 1; pair <= 3; ++pair)
        err += "pair " + std::to_string(pair) + ": " + c.error + "\nmeasurement trial was aborted\n";
    err += "pairgap: no report: 0 of 3 pairs gave a sample (3 needed); 3 pairs: " + c.error + "\n";
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.out, "sleeping 0.3 sec... rest 4 packets\nsleeping 0.3 sec... rest 2 packets\n");
}

INSTANTIATE_TEST_SUITE_P(pairgap, icmp_error, ::testing::ValuesIn(error_cases));

using vexa_test::forged;
using vexa_test::shaped_link;

// How the forger quotes each request in its error.
enum class quote { as_sent, data_changed, checksum_changed };

// In the echoer's namespace, in place of its kernel: answers each echo request from the sender
// with address unreachable quoting it as `how` says, then with its echo. The kernel sums both
// messages (an ICMPv6 raw socket always does).
class forger6 {
public:
    forger6(const shaped_link& link, quote how) : how_(how) {
        socket_ = vexa_test::in_netns(link.echoer().name(), [] {
            return socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6);
        });
        if (socket_ < 0) throw std::runtime_error("cannot open the forger's socket");
        worker_ = std::thread([this] { answer_requests(); });
    }
    forger6(const forger6&) = delete;
    forger6& operator=(const forger6&) = delete;
    ~forger6() {
        stop_ = true;
        worker_.join();
        close(socket_);
    }

    long errors() const { return errors_; }

private:
    void answer_requests() {
        const auto start = std::chrono::steady_clock::now();
        forged buffer(70000);
        while (!stop_ && vexa_test::seconds_since(start) < 60) {
            pollfd p{socket_, POLLIN, 0};
            if (poll(&p, 1, 100) != 1) continue;
            sockaddr_in6 from{};
            socklen_t len = sizeof from;
            const ssize_t n = recvfrom(socket_, buffer.data(), buffer.size(), 0,
                                       reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 8 || buffer[0] != 128) continue;
            const forged request(buffer.begin(), buffer.begin() + n);
            // As much of the request as fits in the 1280 bytes every IPv6 link carries.
            forged quoted =
                    vexa_test::ipv6(shaped_link::sender_address6(), shaped_link::echoer_address6(), request);
            quoted.resize(std::min<std::size_t>(quoted.size(), 1280 - 40 - 8));
            if (how_ == quote::data_changed) quoted.at(40 + 8 + 100) ^= 0x01;
            if (how_ == quote::checksum_changed) quoted.at(40 + 3) ^= 0x01;
            forged error{1, 3, 0, 0, 0, 0, 0, 0};
            error.insert(error.end(), quoted.begin(), quoted.end());
            if (send_to(from, error)) ++errors_;
            forged reply = request;
            reply[0] = 129;
            send_to(from, reply);
        }
    }

    bool send_to(const sockaddr_in6& to, forged m) {
        m[2] = m[3] = 0;
        return sendto(socket_, m.data(), m.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
               static_cast<ssize_t>(m.size());
    }

    quote how_;
    int socket_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<long> errors_{0};
    std::thread worker_;
};

struct forged_case {
    const char* why;
    quote how;
    bool report; // the errors are ignored and the echoes measured
};

void PrintTo(const forged_case& c, std::ostream* os) {
    *os << c.why;
}

const forged_case forged_cases[] = {
        {"quoting the request as sent ends each pair", quote::as_sent, false},
        {"quoting it with a data byte changed", quote::data_changed, true},
        {"quoting it with its checksum changed", quote::checksum_changed, true},
};

class forged_error6 : public ::testing::TestWithParam<forged_case> {};

TEST_P(forged_error6, ends_a_pair_only_quoting_the_request_as_sent) {
    const forged_case& c = GetParam();
    shaped_link link("100mbit");
    ASSERT_EQ(link.echoer().sh("sysctl -qw net.ipv6.icmp.echo_ignore_all=1"), 0);
    const forger6 f(link, c.how);
    vexa_test::child run({VEXA_PAIRGAP, shaped_link::echoer_address6(), "-i", "20", "-n", "6", "-t", "1",
                          "-p", "0.3", "-v"},
                         link.sender().name());
    const vexa_test::result& r = run.wait(60);
    ASSERT_FALSE(r.timed_out);
    const auto samples = vexa_test::samples_of(r.out);
    const std::string unreachable =
            "destination unreachable (type 1, code 3) from " + shaped_link::echoer_address6();
    if (c.report) {
        EXPECT_GE(f.errors(), 6);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(samples.size(), 3u) << r.out;
        EXPECT_EQ(r.err.find(unreachable), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("\nignored: 6 errors not quoting its request as sent\n"), std::string::npos)
                << r.err;
    } else {
        EXPECT_GE(f.errors(), 3);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(samples.empty()) << r.out;
        EXPECT_NE(r.err.find("pair 1: " + unreachable + "\n"), std::string::npos) << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(pairgap, forged_error6, ::testing::ValuesIn(forged_cases),
                         vexa_test::case_name<forged_case>);

} // namespace
