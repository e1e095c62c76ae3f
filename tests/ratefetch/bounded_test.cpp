// ctest label: root
// Runs that end on their own terms: -f turns an HTTP error into status 22, -m ends the measurement
// after its time with the close line of what came, --connect-timeout gives up on a connection that
// nobody answers. The scripted server listens on 127.0.0.1:80 of a namespace of the test's own.

#include "support/case_name.hpp"
#include "support/http_peer.hpp"
#include "support/json_lines.hpp"
#include "support/process.hpp"
#include "support/rate_lines.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

namespace {

using vexa_test::http_peer;

struct fail_case {
    const char* why;
    std::string head;
    std::vector<std::string> options;
    int status;
    std::string answered = ""; // the line that names a status other than 2xx, without --json
};

void PrintTo(const fail_case& c, std::ostream* os) {
    *os << c.why;
}

const fail_case fail_cases[] = {
        {"a success", "HTTP/1.1 200 OK\r\n\r\n", {"-f"}, 0},
        {"the last code below the errors",
         "HTTP/1.1 399 Whatever\r\n\r\n",
         {"--fail"},
         0,
         "ratefetch: server answered 399 Whatever\n"},
        {"the first client error",
         "HTTP/1.1 400 Bad Request\r\n\r\n",
         {"-f"},
         22,
         "ratefetch: server answered 400 Bad Request (the request had no Host line: -H 'Host: NAME' sends "
         "one)\n"},
        {"not found",
         "HTTP/1.0 404 Not Found\r\n\r\n",
         {"--fail"},
         22,
         "ratefetch: server answered 404 Not Found (the request had no Host line: -H 'Host: NAME' sends "
         "one)\n"},
        {"a server error",
         "HTTP/1.1 500 Internal Server Error\r\n\r\n",
         {"-f", "-i", "0.2"},
         22,
         "ratefetch: server answered 500 Internal Server Error\n"},
        {"an error page without -f is measured like any answer",
         "HTTP/1.1 404 Not Found\r\n\r\n",
         {},
         0,
         "ratefetch: server answered 404 Not Found (the request had no Host line: -H 'Host: NAME' sends "
         "one)\n"},
        {"no status line at all", "", {"-f"}, 0},
        {"the status line of the body, not of the response", "<p>HTTP/1.1 500 x</p>", {"-f"}, 0},
};

class fail : public testing::TestWithParam<fail_case> {};

// The lines are those of any run; the status tells the error, and without --json one line on
// standard error names a status other than 2xx.
TEST_P(fail, gives_status_22_from_400_on) {
    const fail_case& c = GetParam();
    for (bool json : {false, true}) {
        SCOPED_TRACE(json ? "--json" : "lines");
        vexa_test::netns ns;
        http_peer::script s;
        s.head = c.head;
        s.bytes = 300000;
        http_peer peer(ns.name(), s);
        std::vector<std::string> argv{VEXA_RATEFETCH, "http://127.0.0.1/x"};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        if (json) argv.push_back("--json");
        const auto r = vexa_test::run(argv, 30, ns.name());
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, json ? "" : c.answered);
        const std::string mbytes = vexa_test::mbytes_text(c.head.size() + 300000);
        if (json) {
            const auto parsed = vexa_test::parse_json_lines(r.out);
            ASSERT_TRUE(parsed.parsed) << parsed.error;
            ASSERT_GE(parsed.events.size(), 2u);
            const auto& close = parsed.events.back();
            EXPECT_EQ(close.integer("bytes"), static_cast<long long>(c.head.size() + 300000));
            const bool has_status = c.head.rfind("HTTP/", 0) == 0;
            EXPECT_EQ(close.at("http_status").text, has_status ? c.head.substr(9, 3) : "null");
            EXPECT_EQ(close.text("end"), "closed");
        } else {
            const auto lines = vexa_test::lines_of(r.out);
            ASSERT_GE(lines.size(), 2u) << r.out;
            EXPECT_EQ(lines.front(), "127.0.0.1:80 establish");
            EXPECT_EQ(vexa_test::parse_close(lines.back()).mbytes, mbytes) << lines.back();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(ratefetch, fail, testing::ValuesIn(fail_cases), vexa_test::case_name<fail_case>);

double number(const std::string& text) {
    return std::strtod(text.c_str(), nullptr);
}

// A server that sends a burst and then holds the connection open for longer than the test waits.
http_peer::script holds_open(const std::string& head) {
    http_peer::script s;
    s.head = head;
    s.bytes = 200000;
    s.chunk = 100000;
    s.pause_ms = 3500;
    return s;
}

struct limit_case {
    const char* why;
    std::vector<std::string> options;
    double limit;
    std::size_t throughput_lines;
    int status;
};

void PrintTo(const limit_case& c, std::ostream* os) {
    *os << c.why;
}

const limit_case limit_cases[] = {
        {"the short name", {"-m", "1"}, 1.0, 0, 0},
        {"the long name, a fraction", {"--max-time", "0.7"}, 0.7, 0, 0},
        // Lines at 0.4 and 0.8 s; the limit at 1 s gives the close line, no throughput line.
        {"with throughput lines", {"-m", "1", "-i", "0.4"}, 1.0, 2, 0},
        {"an interval longer than the limit", {"-m", "0.6", "-i", "5"}, 0.6, 0, 0},
        {"an HTTP error with -f still fails", {"-m", "0.5", "-f"}, 0.5, 0, 22},
};

class time_limit : public testing::TestWithParam<limit_case> {};

// The close line (and close event) of what came, at the limit, status 0.
TEST_P(time_limit, ends_the_measurement_with_the_close_line) {
    const limit_case& c = GetParam();
    const std::string head = c.status == 22 ? "HTTP/1.1 503 Busy\r\n\r\n" : "HTTP/1.1 200 OK\r\n\r\n";
    const unsigned long long came = head.size() + 100000;
    for (bool json : {false, true}) {
        SCOPED_TRACE(json ? "--json" : "lines");
        vexa_test::netns ns;
        http_peer peer(ns.name(), holds_open(head));
        std::vector<std::string> argv{VEXA_RATEFETCH, "http://127.0.0.1/x"};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        if (json) argv.push_back("--json");
        vexa_test::child run(argv, ns.name());
        const auto& r = run.wait(20);
        const double took = run.elapsed();
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.status == 22 && !json ? "ratefetch: server answered 503 Busy\n" : "");
        EXPECT_GE(took, c.limit);
        EXPECT_LT(took, c.limit + 2.0);
        if (json) {
            const auto parsed = vexa_test::parse_json_lines(r.out);
            ASSERT_TRUE(parsed.parsed) << parsed.error;
            ASSERT_EQ(parsed.events.size(), c.throughput_lines + 2) << r.out;
            const auto& close = parsed.events.back();
            EXPECT_EQ(close.text("end"), "time limit");
            EXPECT_EQ(close.integer("bytes"), static_cast<long long>(came));
            // The limit counts from the run's start, the seconds from the connection a little later.
            EXPECT_GE(close.number("seconds"), c.limit - 0.1);
            EXPECT_LT(close.number("seconds"), c.limit + 0.5);
        } else {
            const auto lines = vexa_test::lines_of(r.out);
            ASSERT_EQ(lines.size(), c.throughput_lines + 2) << r.out;
            for (std::size_t i = 1; i + 1 < lines.size(); ++i)
                EXPECT_TRUE(vexa_test::parse_throughput(lines[i]).matched) << lines[i];
            const auto close = vexa_test::parse_close(lines.back());
            ASSERT_TRUE(close.matched) << lines.back();
            EXPECT_EQ(close.mbytes, vexa_test::mbytes_text(came));
            EXPECT_GE(number(close.seconds), c.limit - 0.1);
            EXPECT_LT(number(close.seconds), c.limit + 0.5);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(ratefetch, time_limit, testing::ValuesIn(limit_cases),
                         vexa_test::case_name<limit_case>);

// A server that ends before the limit: the limit changes nothing.
TEST(time_limit, a_download_that_ends_first_is_not_cut) {
    vexa_test::netns ns;
    http_peer::script s;
    s.bytes = 1234567;
    http_peer peer(ns.name(), s);
    const auto r =
            vexa_test::run({VEXA_RATEFETCH, "http://127.0.0.1/x", "-m", "30", "--json"}, 20, ns.name());
    EXPECT_EQ(r.status, 0);
    const auto parsed = vexa_test::parse_json_lines(r.out);
    ASSERT_TRUE(parsed.parsed) << parsed.error;
    ASSERT_EQ(parsed.events.size(), 2u);
    EXPECT_EQ(parsed.events[1].text("end"), "closed");
    EXPECT_EQ(parsed.events[1].integer("bytes"), 1234567);
}

// A SYN that nobody answers: a neighbour with a made-up link address on a veth whose other end
// takes nothing, so the kernel would retry for about two minutes.
TEST(connect_timeout, gives_up_on_an_unanswered_syn) {
    vexa_test::netns ns;
    const std::string setup = "ip link add v0 type veth peer name v1 && ip addr add 10.77.0.1/24 dev v0 && "
                              "ip link set v0 up && ip link set v1 up && "
                              "ip neigh add 10.77.0.2 lladdr 02:00:00:00:00:02 dev v0 nud permanent";
    ASSERT_EQ(ns.sh(setup), 0);
    for (const auto& options : std::vector<std::vector<std::string>>{
                 {"--connect-timeout", "0.4"}, {"--connect-timeout", "0.4", "--json", "-m", "5"}}) {
        SCOPED_TRACE(options.size());
        std::vector<std::string> argv{VEXA_RATEFETCH, "http://10.77.0.2/x"};
        argv.insert(argv.end(), options.begin(), options.end());
        vexa_test::child run(argv, ns.name());
        const auto& r = run.wait(20);
        const double took = run.elapsed();
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, "connect: Connection timed out\n");
        EXPECT_EQ(r.out, "");
        EXPECT_GE(took, 0.4);
        EXPECT_LT(took, 3.0);
    }
}

// The limit bounds the handshake only: a server that answers at once is measured in full.
TEST(connect_timeout, leaves_a_quick_connection_alone) {
    vexa_test::netns ns;
    http_peer::script s;
    s.bytes = 2500000;
    s.chunk = 100000;
    s.pause_ms = 200;
    http_peer peer(ns.name(), s);
    const auto r =
            vexa_test::run({VEXA_RATEFETCH, "http://127.0.0.1/x", "--connect-timeout", "0.5"}, 30, ns.name());
    EXPECT_EQ(r.status, 0);
    const auto lines = vexa_test::lines_of(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    const auto close = vexa_test::parse_close(lines[1]);
    EXPECT_EQ(close.mbytes, "2.500");
    EXPECT_GT(number(close.seconds), 4.0);
}

} // namespace
