// ctest label: root
// -P against the scripted server, which serves its first connection by the script and closes the
// others at once: streams that end apart, a time limit that ends the rest, the status of the one
// that sets it.

#include "support/http_peer.hpp"
#include "support/process.hpp"
#include "support/rate_lines.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using vexa_test::http_peer;

TEST(streams, a_time_limit_ends_every_stream_and_the_sum_holds_what_came) {
    http_peer::script s;
    s.head = "HTTP/1.0 200 OK\r\n\r\n";
    s.bytes = 10000000;
    s.chunk = 10000;
    s.pause_ms = 20; // 0.5 Mbyte/s: the limit comes long before the end
    vexa_test::netns ns;
    http_peer peer(ns.name(), s);
    const auto r = vexa_test::run({VEXA_RATEFETCH, "http://127.0.0.1/x", "-P", "2", "-m", "1", "-f", "-v"},
                                  60, ns.name());
    EXPECT_FALSE(r.timed_out);
    // The first stream's body was cut by the limit; the second's answer had no status line.
    EXPECT_EQ(r.status, 28) << r.err;
    const auto lines = vexa_test::lines_of(r.out);
    ASSERT_GE(lines.size(), 7u) << r.out;
    EXPECT_EQ(lines[0], "127.0.0.1:80 establish");
    EXPECT_EQ(lines[1], "127.0.0.1:80 establish");
    // Each stream's close and verdict after its number; the second's comes first, with nothing.
    vexa_test::close_line first, second;
    for (const std::string& l : lines) {
        if (l.rfind("[1] ", 0) == 0 && vexa_test::parse_close(l.substr(4)).matched)
            first = vexa_test::parse_close(l.substr(4));
        if (l.rfind("[2] ", 0) == 0 && vexa_test::parse_close(l.substr(4)).matched)
            second = vexa_test::parse_close(l.substr(4));
    }
    ASSERT_TRUE(first.matched) << r.out;
    ASSERT_TRUE(second.matched) << r.out;
    EXPECT_EQ(second.mbytes, "0.000");
    EXPECT_NE(first.mbytes, "0.000");
    const auto sum = vexa_test::parse_close(lines.back());
    ASSERT_TRUE(sum.matched) << r.out;
    EXPECT_EQ(sum.mbytes, first.mbytes);
    const double seconds = std::stod(sum.seconds);
    EXPECT_GE(seconds, 0.8);
    EXPECT_LT(seconds, 5.0);
}

} // namespace
