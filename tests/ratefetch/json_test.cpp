// ctest label: root
// ratefetch --json against the scripted server on 127.0.0.1:80 of a namespace of its own: the
// output is JSON Lines that Python's json module reads, every member has its type, and every value
// agrees with the lines a plain run of the same script prints.

#include "support/case_name.hpp"
#include "support/http_peer.hpp"
#include "support/json_lines.hpp"
#include "support/process.hpp"
#include "support/rate_lines.hpp"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <ostream>
#include <set>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace {

using vexa_test::http_peer;
using vexa_test::json_event;

const std::set<std::string> establish_members{"event",       "address",     "port",      "connect_seconds",
                                              "tls_seconds", "tls_version", "tls_cipher"};
const std::set<std::string> interval_members{"event", "start", "end", "bytes", "bits_per_second", "tcp"};
const std::set<std::string> close_members{"event",          "address",
                                          "port",           "seconds",
                                          "bytes",          "bits_per_second",
                                          "lookup_seconds", "connect_seconds",
                                          "tls_seconds",    "first_byte_seconds",
                                          "http_status",    "end",
                                          "body_bytes",     "content_length",
                                          "complete",       "tcp",
                                          "limited_by"};

// TCP's view as an event carries it, on loopback: its members in order, a buffer, a window the
// buffer holds (this kernel gives it), a count of late segments; a round trip where one was
// measured. Loopback can reorder too: a sender that moves between CPUs queues on two backlogs.
void expect_tcp(const json_event& e) {
    ASSERT_EQ(e.type("tcp"), "object");
    const std::string& t = e.at("tcp").text;
    std::size_t at = 0;
    for (const char* m : {"\"rtt_seconds\": ", "\"out_of_order_segments\": ", "\"receive_window_bytes\": ",
                          "\"receive_buffer_bytes\": "}) {
        const std::size_t found = t.find(m, at);
        ASSERT_NE(found, std::string::npos) << m << " in " << t;
        at = found;
    }
    EXPECT_EQ(t.find("null", t.find("out_of_order")), std::string::npos)
            << "only the round trip may be unknown: " << t;
    const long buffer = std::strtol(t.c_str() + t.find("\"receive_buffer_bytes\": ") + 24, nullptr, 10);
    const long window = std::strtol(t.c_str() + t.find("\"receive_window_bytes\": ") + 24, nullptr, 10);
    const char* late = t.c_str() + t.find("\"out_of_order_segments\": ") + 25;
    EXPECT_TRUE(*late >= '0' && *late <= '9') << "a count: " << t;
    EXPECT_GT(buffer, 0) << t;
    EXPECT_GT(window, 0) << t;
    EXPECT_LE(window, buffer) << t;
}

vexa_test::result fetch(const std::vector<std::string>& args, const http_peer::script& s) {
    vexa_test::netns ns;
    http_peer peer(ns.name(), s);
    std::vector<std::string> argv{VEXA_RATEFETCH, "http://127.0.0.1/x"};
    argv.insert(argv.end(), args.begin(), args.end());
    return vexa_test::run(argv, 60, ns.name());
}

std::vector<json_event> events_of(const vexa_test::result& r) {
    const auto parsed = vexa_test::parse_json_lines(r.out);
    EXPECT_TRUE(parsed.parsed) << parsed.error << r.out;
    return parsed.events;
}

void expect_establish(const json_event& e) {
    EXPECT_EQ(e.name, "establish");
    EXPECT_EQ(e.names(), establish_members);
    EXPECT_EQ(e.type("address"), "str");
    EXPECT_EQ(e.text("address"), "127.0.0.1");
    EXPECT_EQ(e.type("port"), "int");
    EXPECT_EQ(e.integer("port"), 80);
    EXPECT_EQ(e.type("connect_seconds"), "float");
    EXPECT_GE(e.number("connect_seconds"), 0.0);
    EXPECT_LT(e.number("connect_seconds"), 1.0);
    // http:// has no TLS.
    for (const char* m : {"tls_seconds", "tls_version", "tls_cipher"}) EXPECT_EQ(e.type(m), "null") << m;
}

// The close event's members, their types, and the figures of the plain run's close line.
void expect_close(const json_event& e, const vexa_test::close_line& plain, unsigned long long bytes,
                  const std::string& http_status, const std::string& end) {
    EXPECT_EQ(e.name, "close");
    EXPECT_EQ(e.names(), close_members);
    EXPECT_EQ(e.text("address"), "127.0.0.1");
    EXPECT_EQ(e.type("port"), "int");
    EXPECT_EQ(e.integer("port"), 80);
    EXPECT_EQ(e.type("seconds"), "float");
    EXPECT_EQ(e.type("bytes"), "int");
    EXPECT_EQ(e.integer("bytes"), static_cast<long long>(bytes));
    // The plain line's volume is the same count in millions of bytes, three decimals.
    EXPECT_EQ(vexa_test::mbytes_text(bytes), plain.mbytes);
    EXPECT_EQ(e.type("bits_per_second"), "float");
    const double seconds = e.number("seconds");
    EXPECT_GT(seconds, 0.0);
    if (bytes == 0) {
        EXPECT_EQ(e.number("bits_per_second"), 0.0);
        EXPECT_EQ(e.type("first_byte_seconds"), "null");
    } else {
        EXPECT_NEAR(e.number("bits_per_second"), bytes * 8.0 / seconds, 1e-9 * bytes * 8.0 / seconds);
        EXPECT_EQ(e.type("first_byte_seconds"), "float");
        EXPECT_GE(e.number("first_byte_seconds"), 0.0);
        EXPECT_LE(e.number("first_byte_seconds"), seconds);
    }
    // The host is an address: no look-up; the connection's time is the establish event's.
    EXPECT_EQ(e.type("lookup_seconds"), "null");
    EXPECT_EQ(e.type("connect_seconds"), "float");
    EXPECT_EQ(e.type("tls_seconds"), "null");
    EXPECT_EQ(e.type("http_status"), http_status == "null" ? "null" : "int");
    EXPECT_EQ(e.at("http_status").text, http_status);
    EXPECT_EQ(e.type("end"), "str");
    // A list of ends, "closed|reset", where either may come.
    EXPECT_NE(("|" + end + "|").find("|" + e.text("end") + "|"), std::string::npos) << e.text("end");
    // None of these answers declares its length: the close ends the body, which tells nothing of
    // whether it came whole; ended before the close, it did not.
    EXPECT_EQ(e.type("body_bytes"), "int");
    EXPECT_LE(e.integer("body_bytes"), static_cast<long long>(bytes));
    EXPECT_EQ(e.type("content_length"), "null");
    const bool ours = e.text("end") == "stopped" || e.text("end") == "time limit";
    EXPECT_EQ(e.at("complete").text, ours && e.type("http_status") == "int" ? "false" : "null");
    expect_tcp(e);
    EXPECT_EQ(e.type("limited_by"), "str");
    const std::set<std::string> verdicts{"receive window", "loss", "path", "unknown"};
    EXPECT_EQ(verdicts.count(e.text("limited_by")), 1u) << e.text("limited_by");
}

struct json_case {
    const char* why;
    http_peer::script script;
    unsigned long long bytes; // counted in all, head included
    std::string http_status;  // as JSON text
    std::string end;
    std::string answered = ""; // the plain run's line for a status other than 2xx
};

void PrintTo(const json_case& c, std::ostream* os) {
    *os << c.why;
}

http_peer::script answer(const std::string& head, std::size_t bytes, std::size_t head_chunk = 0) {
    http_peer::script s;
    s.head = head;
    s.head_chunk = head_chunk;
    s.pause_ms = head_chunk > 0 ? 30 : 0;
    s.bytes = bytes;
    return s;
}

http_peer::script resets_after(std::size_t bytes) {
    http_peer::script s;
    s.bytes = bytes;
    s.reset = true;
    return s;
}

http_peer::script closes_at_once() {
    http_peer::script s;
    s.close_at_once = true;
    return s;
}

const std::string ok = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n";
const std::string not_found = "HTTP/1.1 404 Not Found\r\n\r\n";

const json_case json_cases[] = {
        {"a response with its status line", answer(ok, 2500000), ok.size() + 2500000, "200", "closed"},
        // Each byte of the status line in a segment of its own: peeking takes none of them away.
        {"a status line that comes byte by byte", answer(not_found, 1000000, 1), not_found.size() + 1000000,
         "404", "closed",
         "ratefetch: server answered 404 Not Found (the request had no Host line: -H 'Host: NAME' sends "
         "one)\n"},
        {"an answer without a status line", answer("", 123456), 123456, "null", "closed"},
        {"a reset", resets_after(2000000), 2000000, "null", "reset"},
        // The request may reach a socket the server has closed already: its kernel answers with a reset.
        {"nothing at all", closes_at_once(), 0, "null", "closed|reset"},
};

class json_download : public testing::TestWithParam<json_case> {};

TEST_P(json_download, agrees_with_the_plain_lines) {
    const json_case& c = GetParam();
    const auto plain = fetch({}, c.script);
    const auto json = fetch({"--json"}, c.script);
    for (const auto* r : {&plain, &json}) {
        EXPECT_FALSE(r->timed_out);
        EXPECT_EQ(r->status, 0);
        EXPECT_EQ(r->err, r == &plain ? c.answered : "");
    }
    const auto lines = vexa_test::lines_of(plain.out);
    ASSERT_EQ(lines.size(), 2u) << plain.out;
    EXPECT_EQ(lines[0], "127.0.0.1:80 establish");
    const auto close = vexa_test::parse_close(lines[1]);
    ASSERT_TRUE(close.matched) << lines[1];

    const auto events = events_of(json);
    ASSERT_EQ(events.size(), 2u) << json.out;
    expect_establish(events[0]);
    expect_close(events[1], close, c.bytes, c.http_status, c.end);
}

INSTANTIATE_TEST_SUITE_P(ratefetch, json_download, testing::ValuesIn(json_cases),
                         vexa_test::case_name<json_case>);

// Over IPv6 the plain lines put the address in brackets; the events keep it bare, beside the port.
TEST(json_download, over_ipv6_the_address_stands_without_brackets) {
    std::vector<std::string> out;
    for (const bool json : {false, true}) {
        vexa_test::netns ns;
        http_peer peer(ns.name(), answer(ok, 1000000), AF_INET6);
        std::vector<std::string> argv{VEXA_RATEFETCH, "http://[::1]/x"};
        if (json) argv.emplace_back("--json");
        const auto r = vexa_test::run(argv, 60, ns.name());
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        out.push_back(r.out);
    }
    const auto lines = vexa_test::lines_of(out[0]);
    ASSERT_EQ(lines.size(), 2u) << out[0];
    EXPECT_EQ(lines[0], "[::1]:80 establish");
    ASSERT_TRUE(vexa_test::parse_close(lines[1], "[::1]:80").matched) << lines[1];
    const auto parsed = vexa_test::parse_json_lines(out[1]);
    ASSERT_TRUE(parsed.parsed) << parsed.error << out[1];
    ASSERT_EQ(parsed.events.size(), 2u) << out[1];
    for (const json_event& e : parsed.events) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(e.text("address"), "::1");
        EXPECT_EQ(e.integer("port"), 80);
    }
    EXPECT_EQ(parsed.events[1].integer("bytes"), static_cast<long long>(ok.size() + 1000000));
}

// With -i, one interval event for each throughput line: spans that join end to start, and counts
// that add up to no more than the close event's.
TEST(json_download, intervals_join_and_add_up) {
    http_peer::script s = answer(ok, 200000);
    s.chunk = 10000;
    s.pause_ms = 100;
    const auto plain = fetch({"-i", "0.5"}, s);
    const auto json = fetch({"-i", "0.5", "--json"}, s);
    EXPECT_EQ(json.status, 0);
    const auto lines = vexa_test::lines_of(plain.out);
    ASSERT_GE(lines.size(), 4u) << plain.out;
    const auto close = vexa_test::parse_close(lines.back());
    ASSERT_TRUE(close.matched);

    const auto events = events_of(json);
    ASSERT_GE(events.size(), 4u) << json.out;
    expect_establish(events.front());
    expect_close(events.back(), close, ok.size() + 200000, "200", "closed");
    // About 1.9 s at half-second lines in both runs.
    const std::size_t intervals = events.size() - 2;
    EXPECT_LE(std::labs(static_cast<long>(intervals) - static_cast<long>(lines.size() - 2)), 1)
            << plain.out << json.out;
    std::string previous_end = "0.0";
    long long counted = 0;
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
        const json_event& e = events[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(e.name, "interval");
        EXPECT_EQ(e.names(), interval_members);
        for (const char* m : {"start", "end", "bits_per_second"}) EXPECT_EQ(e.type(m), "float") << m;
        EXPECT_EQ(e.type("bytes"), "int");
        expect_tcp(e);
        EXPECT_EQ(e.at("start").text, previous_end);
        const double span = e.number("end") - e.number("start");
        EXPECT_GT(span, 0.25);
        EXPECT_LT(span, 1.5);
        EXPECT_NEAR(e.number("bits_per_second"), e.integer("bytes") * 8.0 / span,
                    1e-6 * (1 + e.number("bits_per_second")));
        counted += e.integer("bytes");
        previous_end = e.at("end").text;
    }
    EXPECT_LE(counted, events.back().integer("bytes"));
    EXPECT_GE(events.back().number("seconds"), events[events.size() - 2].number("end"));
}

// Stopped by the user: the close event says so, with what came.
TEST(json_download, a_stop_is_named_in_the_close_event) {
    vexa_test::netns ns;
    http_peer::script s = answer(ok, 2000);
    s.chunk = 1000;
    s.pause_ms = 6000;
    http_peer peer(ns.name(), s);
    vexa_test::child run({VEXA_RATEFETCH, "http://127.0.0.1/x", "--json"}, ns.name());
    ASSERT_TRUE(run.wait_for_lines(1, 10)) << run.out();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    run.signal(SIGINT);
    const auto& r = run.wait(10);
    EXPECT_EQ(r.status, 0);
    const auto events = events_of(r);
    ASSERT_EQ(events.size(), 2u) << r.out;
    expect_establish(events[0]);
    vexa_test::close_line plain;
    plain.mbytes = vexa_test::mbytes_text(ok.size() + 1000);
    expect_close(events[1], plain, ok.size() + 1000, "200", "stopped");
}

} // namespace
