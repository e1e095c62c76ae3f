// ctest label: root
// What ratefetch makes of the answer it counts, against a scripted server on 127.0.0.1:80 of a
// namespace of the test's own: a body cut short or whole, a server that keeps the connection, a
// 1xx before the final status, chunks, redirects and errors; the error lines, the statuses of -f
// and the close event's account of the answer. The count itself is every byte, as ever.

#include "support/case_name.hpp"
#include "support/http_peer.hpp"
#include "support/json_lines.hpp"
#include "support/process.hpp"
#include "support/rate_lines.hpp"

#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

namespace {

using vexa_test::http_peer;

struct answer_case {
    const char* why;
    http_peer::script script;
    std::vector<std::string> options;
    int status;           // with -f
    std::string answered; // the line naming a status other than 2xx, without --json
    std::string cut;      // the line of a body cut short
    // The close event.
    std::string http_status, end, body_bytes, content_length, complete;
    bool quick = false; // done well before the server would close (it keeps the connection)
};

void PrintTo(const answer_case& c, std::ostream* os) {
    *os << c.why;
}

http_peer::script answer(const std::string& head, std::size_t bytes = 0) {
    http_peer::script s;
    s.head = head;
    s.bytes = bytes;
    return s;
}

http_peer::script kept(const std::string& head, std::size_t bytes = 0) {
    http_peer::script s = answer(head, bytes);
    s.keep_open = true;
    return s;
}

http_peer::script reset(http_peer::script s) {
    s.reset = true;
    return s;
}

// The head in pieces of a few bytes, each its own segment: chunk lines split across receives.
http_peer::script in_pieces(http_peer::script s) {
    s.head_chunk = 7;
    s.pause_ms = 5;
    return s;
}

const std::string length_1m = "HTTP/1.0 200 OK\r\nContent-Length: 1000000\r\n\r\n";
const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
const std::string chunks = "5\r\nhello\r\n1a;x=y\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n";
const std::string not_found = "ratefetch: server answered 404 Not Found (the request had no Host line: "
                              "-H 'Host: NAME' sends one)\n";

const answer_case answers[] = {
        {"a declared body, whole",
         answer(length_1m, 1000000),
         {},
         0,
         "",
         "",
         "200",
         "complete",
         "1000000",
         "1000000",
         "true"},
        {"a declared body cut short by the close",
         answer(length_1m, 500000),
         {},
         18,
         "",
         "ratefetch: body cut short: 500000 of 1000000 bytes\n",
         "200",
         "closed",
         "500000",
         "1000000",
         "false"},
        {"a declared body cut short by a reset",
         reset(answer(length_1m, 500000)),
         {},
         18,
         "",
         "ratefetch: body cut short: 500000 of 1000000 bytes\n",
         "200",
         "reset",
         "500000",
         "1000000",
         "false"},
        {"a server that keeps the connection after the body",
         kept(length_1m, 1000000),
         {},
         0,
         "",
         "",
         "200",
         "complete",
         "1000000",
         "1000000",
         "true",
         true},
        {"100 Continue, then 404",
         kept("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\n"
              "Content-Length: 5\r\n\r\nhello"),
         {},
         22,
         not_found,
         "",
         "404",
         "complete",
         "5",
         "5",
         "true",
         true},
        {"a 404 to a request with a Host line",
         answer("HTTP/1.1 404 Not Found\r\n\r\n", 300),
         {"-H", "Host: a.test"},
         22,
         "ratefetch: server answered 404 Not Found\n",
         "",
         "404",
         "closed",
         "300",
         "null",
         "null"},
        {"chunks, whole, on a kept connection",
         in_pieces(kept(chunked + chunks)),
         {},
         0,
         "",
         "",
         "200",
         "complete",
         std::to_string(chunks.size()),
         "null",
         "true",
         true},
        {"chunks without the last one",
         in_pieces(answer(chunked + "5\r\nhello\r\n")),
         {},
         18,
         "",
         "ratefetch: body cut short: 10 bytes, chunked without its last chunk\n",
         "200",
         "closed",
         "10",
         "null",
         "false"},
        {"a redirect",
         kept("HTTP/1.1 301 Moved Permanently\r\nLocation: http://a.test/y\r\nContent-Length: 0\r\n\r\n"),
         {},
         0,
         "ratefetch: server answered 301 Moved Permanently, Location: http://a.test/y\n",
         "",
         "301",
         "complete",
         "0",
         "0",
         "true",
         true},
        {"no content",
         kept("HTTP/1.1 204 No Content\r\n\r\n"),
         {},
         0,
         "",
         "",
         "204",
         "complete",
         "0",
         "null",
         "true",
         true},
        {"a body that the close ends cannot be told whole",
         answer("HTTP/1.0 200 OK\r\n\r\n", 4000),
         {},
         0,
         "",
         "",
         "200",
         "closed",
         "4000",
         "null",
         "null"},
        {"a body that the close would end, reset",
         reset(answer("HTTP/1.0 200 OK\r\n\r\n", 4000)),
         {},
         18,
         "",
         "ratefetch: body cut short: 4000 bytes, then a reset\n",
         "200",
         "reset",
         "4000",
         "null",
         "false"},
        {"the head cut short",
         answer("HTTP/1.1 200 OK\r\nContent-Len"),
         {},
         18,
         "",
         "ratefetch: answer cut short in its head\n",
         "200",
         "closed",
         "0",
         "null",
         "false"},
        {"a stall that -m ends",
         kept("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nabc"),
         {"-m", "1"},
         28,
         "",
         "",
         "200",
         "time limit",
         "3",
         "100000",
         "false"},
        {"an error status outranks the time limit",
         kept("HTTP/1.1 503 Busy\r\nContent-Length: 9\r\n\r\nabc"),
         {"-m", "1"},
         22,
         "ratefetch: server answered 503 Busy\n",
         "",
         "503",
         "time limit",
         "3",
         "9",
         "false"},
        {"no status line at all tells nothing",
         answer("", 5000),
         {},
         0,
         "",
         "",
         "null",
         "closed",
         "5000",
         "null",
         "null"},
};

class told : public testing::TestWithParam<answer_case> {};

// The lines and their count stay as they are; standard error tells what the answer said, -f its
// status, and the close event the same in members of its own.
TEST_P(told, on_standard_error_by_status_and_in_the_close_event) {
    const answer_case& c = GetParam();
    const std::size_t sent = c.script.head.size() + c.script.bytes;
    for (bool json : {false, true}) {
        SCOPED_TRACE(json ? "--json" : "lines");
        vexa_test::netns ns;
        http_peer peer(ns.name(), c.script);
        std::vector<std::string> argv{VEXA_RATEFETCH, "http://127.0.0.1/x", "-f"};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        if (json) argv.push_back("--json");
        vexa_test::child run(argv, ns.name());
        const auto& r = run.wait(30);
        EXPECT_FALSE(r.timed_out);
        // The server holds a kept connection for 10 s: only the body's end can have ended the run.
        if (c.quick) {
            EXPECT_LT(run.elapsed(), 5.0);
        }
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, (json ? "" : c.answered) + c.cut);
        if (json) {
            const auto parsed = vexa_test::parse_json_lines(r.out);
            ASSERT_TRUE(parsed.parsed) << parsed.error;
            ASSERT_GE(parsed.events.size(), 2u);
            const auto& close = parsed.events.back();
            EXPECT_EQ(close.integer("bytes"), static_cast<long long>(sent));
            EXPECT_EQ(close.at("http_status").text, c.http_status);
            EXPECT_EQ(close.text("end"), c.end);
            EXPECT_EQ(close.at("body_bytes").text, c.body_bytes);
            EXPECT_EQ(close.at("content_length").text, c.content_length);
            EXPECT_EQ(close.at("complete").text, c.complete);
        } else {
            const auto lines = vexa_test::lines_of(r.out);
            ASSERT_EQ(lines.size(), 2u) << r.out;
            EXPECT_EQ(lines.front(), "127.0.0.1:80 establish");
            EXPECT_EQ(vexa_test::parse_close(lines.back()).mbytes, vexa_test::mbytes_text(sent))
                    << lines.back();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(ratefetch, told, testing::ValuesIn(answers), vexa_test::case_name<answer_case>);

} // namespace
