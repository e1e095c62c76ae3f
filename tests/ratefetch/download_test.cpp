// ctest label: root
// ratefetch against a scripted server on 127.0.0.1:80 (and [::1]:80) in a namespace of its own: the
// request on the wire, the lines it prints, the volumes it counts and how the connection may end.

#include "support/http_peer.hpp"
#include "support/process.hpp"
#include "support/rate_lines.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <sys/socket.h>
#include <utility>
#include <vector>

namespace {

using vexa_test::http_peer;

const std::string establish = "127.0.0.1:80 establish";

struct download {
    vexa_test::netns ns;
    http_peer peer;
    vexa_test::result run;

    download(const std::vector<std::string>& args, http_peer::script s, double timeout = 60,
             int family = AF_INET)
            : peer(ns.name(), std::move(s), family) {
        std::vector<std::string> argv{VEXA_RATEFETCH};
        argv.insert(argv.end(), args.begin(), args.end());
        run = vexa_test::run(argv, timeout, ns.name());
    }

    std::vector<std::string> lines() const { return vexa_test::lines_of(run.out); }
};

http_peer::script sends(std::size_t bytes) {
    http_peer::script s;
    s.bytes = bytes;
    return s;
}

// Establish line, close line, nothing else; status 0.
void expect_plain_run(const download& d, const std::string& mbytes, const std::string& peer = "127.0.0.1:80",
                      const std::string& err = std::string()) {
    EXPECT_FALSE(d.run.timed_out);
    EXPECT_EQ(d.run.status, 0);
    EXPECT_EQ(d.run.err, err);
    const auto lines = d.lines();
    ASSERT_EQ(lines.size(), 2u) << d.run.out;
    EXPECT_EQ(lines[0], peer + " establish");
    const auto c = vexa_test::parse_close(lines[1], peer);
    ASSERT_TRUE(c.matched) << lines[1];
    EXPECT_EQ(c.mbytes, mbytes);
}

struct request_case {
    std::vector<std::string> args;
    std::string request;
    int family = AF_INET; // of the server's loopback address
    std::string err = std::string();
};

void PrintTo(const request_case& c, std::ostream* os) {
    for (const auto& a : c.args) *os << a << " ";
}

class request : public testing::TestWithParam<request_case> {};

// The path goes on the wire as split off, and nothing else is ever sent: no header lines but those
// of -H.
TEST_P(request, is_exact_and_alone) {
    const auto& row = GetParam();
    download d(row.args, sends(1000), 60, row.family);
    EXPECT_EQ(d.peer.received(), row.request);
    expect_plain_run(d, "0.001", row.family == AF_INET6 ? "[::1]:80" : "127.0.0.1:80", row.err);
}

const request_case requests[] = {
        {{"http://127.0.0.1/a/b?c=1"}, "GET /a/b?c=1 HTTP/1.0\r\n\r\n"},
        {{"http://127.0.0.1/index.html"}, "GET /index.html HTTP/1.0\r\n\r\n"},
        {{"http://127.0.0.1/dir/"}, "GET /dir/ HTTP/1.0\r\n\r\n"},
        // No path at all names the server's root.
        {{"http://127.0.0.1/"}, "GET / HTTP/1.0\r\n\r\n"},
        {{"http://127.0.0.1"}, "GET / HTTP/1.0\r\n\r\n"},
        // A zero interval, or the option without a value, means no throughput lines.
        {{"http://127.0.0.1/x", "-i", "0"}, "GET /x HTTP/1.0\r\n\r\n"},
        {{"http://127.0.0.1/x", "-i"},
         "GET /x HTTP/1.0\r\n\r\n",
         AF_INET,
         "ratefetch: ignoring -i: it takes a value\n"},
        // Later plain parameters are ignored.
        {{"http://127.0.0.1/x", "http://127.0.0.2/y"},
         "GET /x HTTP/1.0\r\n\r\n",
         AF_INET,
         "ratefetch: ignoring extra argument http://127.0.0.2/y\n"},
        // Words it will not use are named, and change nothing on the wire.
        {{"http://127.0.0.1/x", "-x", "-f", "6"},
         "GET /x HTTP/1.0\r\n\r\n",
         AF_INET,
         "ratefetch: ignoring unknown option -x\nratefetch: ignoring 6: -f takes no value\n"},
        // Over IPv6 the request is the same bytes; the address in brackets is no part of it.
        {{"http://[::1]/a/b?c=1"}, "GET /a/b?c=1 HTTP/1.0\r\n\r\n", AF_INET6},
        {{"http://[::1]/"}, "GET / HTTP/1.0\r\n\r\n", AF_INET6},
        {{"http://[::1]"}, "GET / HTTP/1.0\r\n\r\n", AF_INET6},
        {{"http://[0:0:0:0:0:0:0:1]/x", "-i", "0"}, "GET /x HTTP/1.0\r\n\r\n", AF_INET6},
        // Header lines as given, in order, between the request line and the empty line.
        {{"http://127.0.0.1/x", "-H", "Host: a.test", "--header", "Accept: */*", "-H", "X-Empty:"},
         "GET /x HTTP/1.0\r\nHost: a.test\r\nAccept: */*\r\nX-Empty:\r\n\r\n"},
        // The fragment names a part of the answer for the client: it is never sent.
        {{"http://127.0.0.1/a/b#part"}, "GET /a/b HTTP/1.0\r\n\r\n"},
        {{"http://127.0.0.1#part"}, "GET / HTTP/1.0\r\n\r\n"},
        // Blanks before the host's end are skipped by the split and never reach the wire.
        {{"http://127.0.0.1 /x"}, "GET /x HTTP/1.0\r\n\r\n"},
};

INSTANTIATE_TEST_SUITE_P(ratefetch, request, testing::ValuesIn(requests));

struct volume_case {
    std::size_t bytes;
    std::string mbytes;
};

void PrintTo(const volume_case& c, std::ostream* os) {
    *os << c.bytes << " bytes";
}

class volume : public testing::TestWithParam<volume_case> {};

// Millions of bytes, exact to the byte whatever the number of receives.
TEST_P(volume, counts_every_byte) {
    const auto& row = GetParam();
    SCOPED_TRACE(row.bytes);
    {
        download d({"http://127.0.0.1/v"}, sends(row.bytes));
        // The close line pattern also holds the rate to digits: no nan or inf, even over no span.
        expect_plain_run(d, row.mbytes);
    }
    download d6({"http://[::1]/v"}, sends(row.bytes), 60, AF_INET6);
    expect_plain_run(d6, row.mbytes, "[::1]:80");
}

const volume_case volumes[] = {
        {1, "0.000"},
        {499, "0.000"},
        {999999, "1.000"},
        {1048576, "1.049"},
        {2500000, "2.500"},
        // Many receives of up to a million bytes each.
        {123456789, "123.457"},
};

INSTANTIATE_TEST_SUITE_P(ratefetch, volume, testing::ValuesIn(volumes));

// With or without throughput lines: the end may also be met by the receives before a line.
const std::vector<std::string> no_lines_and_lines[] = {{"http://127.0.0.1/x"},
                                                       {"http://127.0.0.1/x", "-i", "0.05"}};

TEST(ratefetch, server_that_closes_at_once_gives_zero_volume_and_zero_rate) {
    for (const auto& args : no_lines_and_lines) {
        SCOPED_TRACE(args.size());
        http_peer::script s;
        s.close_at_once = true;
        download d(args, s);
        EXPECT_EQ(d.run.status, 0);
        const auto lines = d.lines();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines.front(), establish);
        const auto c = vexa_test::parse_close(lines.back());
        ASSERT_TRUE(c.matched) << lines.back();
        EXPECT_EQ(c.mbytes, "0.000");
        EXPECT_EQ(c.mbps, "0.000");
    }
}

// A reset is no error: the close line shows what was counted, and the status is 0.
TEST(ratefetch, reset_mid_stream_ends_like_a_close) {
    for (const auto& args : no_lines_and_lines) {
        SCOPED_TRACE(args.size());
        http_peer::script s = sends(2000000);
        s.reset = true;
        download d(args, s);
        EXPECT_EQ(d.run.status, 0);
        EXPECT_EQ(d.run.err, "");
        const auto lines = d.lines();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines.front(), establish);
        for (std::size_t i = 1; i + 1 < lines.size(); ++i)
            EXPECT_TRUE(vexa_test::parse_throughput(lines[i]).matched) << lines[i];
        const auto c = vexa_test::parse_close(lines.back());
        ASSERT_TRUE(c.matched) << lines.back();
        EXPECT_EQ(c.mbytes, "2.000");
    }
}

double number(const std::string& text) {
    return std::strtod(text.c_str(), nullptr);
}

// A throughput line about every half second, the close line last; generous bounds on timing.
struct interval_case {
    std::string url;
    int family;
    std::string peer; // as every line names it
};

void PrintTo(const interval_case& c, std::ostream* os) {
    *os << c.url;
}

class interval : public testing::TestWithParam<interval_case> {};

TEST_P(interval, gives_throughput_lines_then_the_close_line) {
    const interval_case& row = GetParam();
    http_peer::script s = sends(200000);
    s.chunk = 10000;
    s.pause_ms = 100;
    download d({row.url, "-i", "0.5"}, s, 60, row.family);
    EXPECT_EQ(d.run.status, 0);
    EXPECT_EQ(d.run.err, "");
    const auto lines = d.lines();
    ASSERT_GE(lines.size(), 4u) << d.run.out;
    EXPECT_EQ(lines.front(), row.peer + " establish");
    const auto c = vexa_test::parse_close(lines.back(), row.peer);
    ASSERT_TRUE(c.matched) << lines.back();
    EXPECT_EQ(c.mbytes, "0.200");
    // About 1.9 s: the average rate is the volume over the span, in bits.
    const double seconds = number(c.seconds);
    EXPECT_NEAR(number(c.mbps), 0.2 * 8 / seconds, 0.02 * 0.2 * 8 / seconds);

    const std::size_t reports = lines.size() - 2;
    EXPECT_GE(reports, 2u);
    EXPECT_LE(reports, 8u);
    double previous = 0;
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        const auto t = vexa_test::parse_throughput(lines[i], row.peer);
        ASSERT_TRUE(t.matched);
        EXPECT_GE(t.mbps.size(), 7u);
        const double at = number(t.seconds);
        EXPECT_GT(at - previous, 0.25);
        EXPECT_LT(at - previous, 1.5);
        EXPECT_LE(at, seconds);
        // About 0.8 Mbps while the data flows.
        EXPECT_GT(number(t.mbps), 0.1);
        EXPECT_LT(number(t.mbps), 3.0);
        previous = at;
    }
}

INSTANTIATE_TEST_SUITE_P(ratefetch, interval,
                         testing::Values(interval_case{"http://127.0.0.1/slow", AF_INET, "127.0.0.1:80"},
                                         interval_case{"http://[::1]/slow", AF_INET6, "[::1]:80"}));

// Nothing between two lines: the rate is zero, right-aligned in seven columns.
TEST(ratefetch, interval_without_data_prints_zero_rate) {
    http_peer::script s = sends(20000);
    s.chunk = 10000;
    s.pause_ms = 1800;
    download d({"http://127.0.0.1/gap", "-i", "0.5"}, s);
    EXPECT_EQ(d.run.status, 0);
    const auto lines = d.lines();
    ASSERT_GE(lines.size(), 3u) << d.run.out;
    int idle = 0;
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
        const auto t = vexa_test::parse_throughput(lines[i]);
        ASSERT_TRUE(t.matched) << lines[i];
        idle += t.mbps == "  0.000";
    }
    EXPECT_GE(idle, 1) << d.run.out;
    EXPECT_EQ(vexa_test::parse_close(lines.back()).mbytes, "0.020");
}

} // namespace
