// ctest label: unit
#include "ratefetch/response.hpp"

#include "support/response_feed.hpp"

#include <cstdint>
#include <gtest/gtest.h>
#include <string>

namespace {

using ratefetch::body_framing;
using ratefetch::response_reader;

// Runs canned server responses through response_reader and checks what it makes of the head, where
// it ends the body and how it names a fault. Rows of answers and faults go through read(), which
// hands the stream to the meter's feeding helper in pieces of a given size and returns the
// reader's last state with the count of bytes taken. The table tests repeat each row with several
// piece sizes, because the result must not depend on how the bytes were split on arrival. The
// later tests cover very long chunked bodies, the kept header texts and direct use of feed and
// skip.
struct answer_case {
    const char* why;
    std::string stream; // all the server sent before its close
    // Status of the final head. A 1xx head is passed over, so 100 followed by 404 gives 404;
    // status_unknown stands for a stream with only a 1xx head, or with a status line that is cut
    // short or unreadable.
    int status;
    // Stays unknown until the final head has been read to its blank line: a stream that stops in
    // "Content-Len" already has status 200 but no framing.
    body_framing framing;
    // True only when the response itself marks its end: the declared length reached, the last
    // chunk and trailer read, or a status that has no body. A body that ends with the close stays
    // false, since a whole one and a cut one look the same.
    bool complete;
    // Counted as sent, so a chunked body includes its size lines, line ends and trailer:
    // "5\r\nhello\r\n" is 3 + 7 = 10, not 5.
    std::uint64_t body_bytes;
    // The length that frames the body, or -1. It is -1 also where the header is present but does
    // not count: beside chunked, with a 204, when two values differ, or when the value is no
    // number or does not fit.
    std::int64_t content_length;
};

// Ends with the blank line, so whatever a row appends starts at the first chunk size line. It has
// to stay above the tables: namespace-scope strings built at run time are initialized in the order
// of their definitions, and the rows concatenate this one.
const std::string chunked_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
// Two chunks, of 5 and of hex a = 10 bytes, the second with an extension that must not disturb its
// size, then the last chunk and a trailer. As body bytes this is 10 + 21 + 3 + 12 + 2 = 48, of
// which 15 are data.
const std::string chunks = "5\r\nhello\r\na;ext=1\r\n0123456789\r\n0\r\nTrailer: t\r\n\r\n";

const answer_case answers[] = {
        {"a declared length, whole", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200,
         body_framing::length, true, 5, 5},
        {"a declared length, cut short", "HTTP/1.0 200 OK\r\ncontent-length:  10 \r\n\r\nhello", 200,
         body_framing::length, false, 5, 10},
        {"a zero length is whole at the head's end", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 200,
         body_framing::length, true, 0, 0},
        {"bare line feeds", "HTTP/1.0 200 OK\nContent-Length: 2\n\nab", 200, body_framing::length, true, 2,
         2},
        {"no length: the close ends it", "HTTP/1.0 200 OK\r\nServer: x\r\n\r\nabcdef", 200,
         body_framing::close, false, 6, -1},
        {"100 Continue, then the final head",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\n"
         "Content-Length: 3\r\n\r\nabc",
         404, body_framing::length, true, 3, 3},
        {"two 1xx heads",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: x\r\n\r\n"
         "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nz",
         200, body_framing::length, true, 1, 1},
        {"only a 1xx before the close", "HTTP/1.1 100 Continue\r\n\r\n", ratefetch::status_unknown,
         body_framing::unknown, false, 0, -1},
        {"chunked, whole with a trailer", chunked_head + chunks, 200, body_framing::chunked, true,
         chunks.size(), -1},
        {"chunked takes precedence over a length",
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n" + chunks, 200,
         body_framing::chunked, true, chunks.size(), -1},
        {"chunked without its last chunk", chunked_head + "5\r\nhello\r\n", 200, body_framing::chunked, false,
         10, -1},
        {"another coding: the close ends it", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nxyz", 200,
         body_framing::close, false, 3, -1},
        {"a chunk size that is no number ends the body before it", chunked_head + "5\r\nhello\r\nzz\r\nabc",
         200, body_framing::chunked, false, 10, -1},
        {"no body for 204", "HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n", 204, body_framing::none,
         true, 0, -1},
        {"no body for 304", "HTTP/1.1 304 Not Modified\r\n\r\n", 304, body_framing::none, true, 0, -1},
        {"two lengths that differ are none",
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 200, body_framing::close,
         false, 4, -1},
        {"a length that is no number is none", "HTTP/1.1 200 OK\r\nContent-Length: 3x\r\n\r\nabc", 200,
         body_framing::close, false, 3, -1},
        {"the same length twice", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc", 200,
         body_framing::length, true, 3, 3},
        {"a length beyond 64 bits", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\nab",
         200, body_framing::close, false, 2, -1},
        {"no status line: all of it is body", "<html>hello</html>", ratefetch::status_unknown,
         body_framing::close, false, 18, -1},
        {"the head cut short", "HTTP/1.1 200 OK\r\nContent-Len", 200, body_framing::unknown, false, 0, -1},
        {"a status code of 20 digits is no status line",
         "HTTP/1.1 20000000000000000000 OK\r\nContent-Length: 5\r\n\r\nhello", ratefetch::status_unknown,
         body_framing::close, false, 60, -1},
        {"a status line cut short", "HTTP/1.1 20", ratefetch::status_unknown, body_framing::unknown, false, 0,
         -1},
        {"a header line past the limit is no head",
         "HTTP/1.1 200 OK\r\nX: " + std::string(response_reader::line_limit, 'a') +
                 "\r\nContent-Length: 1\r\n\r\nb",
         200, body_framing::unknown, false, 0, -1},
        // The limits themselves, line ends left out, are read.
        {"a header line of the limit",
         "HTTP/1.1 200 OK\r\n" + std::string(response_reader::line_limit, 'x') +
                 "\r\nContent-Length: 1\r\n\r\nb",
         200, body_framing::length, true, 1, 1},
        {"header lines of the limit in all",
         "HTTP/1.1 200 OK\r\n" +
                 [] {
                     std::string lines;
                     // 1024 lines of 1024 bytes make 1048576, exactly what the header lines may
                     // hold together. The status line is not part of that sum: the row has one as
                     // well and is still read, while a single further byte is a fault in the table
                     // below.
                     for (int i = 0; i < 1024; ++i) lines += std::string(1024, 'x') + "\r\n";
                     return lines;
                 }() +
                 "\r\n",
         200, body_framing::close, false, 0, -1},
        {"a chunk size line of the limit",
         chunked_head + std::string(response_reader::line_limit - 1, '0') + "1\r\nz\r\n0\r\n\r\n", 200,
         body_framing::chunked, true, response_reader::line_limit + 2 + 3 + 5, -1},
};

struct fault_case {
    const char* why;
    std::string stream; // all the server sent before its close
    // Tells faults apart where the text cannot: an empty chunk size line and a missing chunk end
    // both have an empty fault_text.
    ratefetch::answer_fault fault;
    // The offending chunk size as it was sent, cut to 32 characters, as the row with "1" and 31
    // zeros shows. Empty for the other kinds of fault.
    std::string fault_text;
    // Tells also where the reading failed: unknown for a fault inside the head, chunked for one
    // after it. The test derives its head_read expectation from this.
    body_framing framing;
    // The line at fault is left out. For "3\r\nabcdef" the count is 3 for the size line and 3 for
    // the data, 6 in all; the d where a line end belongs is not counted.
    std::uint64_t body_bytes; // what read right before the fault
};

using ratefetch::answer_fault;

// The length of a line excludes its line end, as the reader's limits do, so 1024 lines of 1024 sum
// to the limit exactly and one more "x" passes it. No blank line is added: a caller that wants the
// head to end appends it.
std::string head_lines(std::size_t lines, std::size_t each) {
    std::string s;
    for (std::size_t i = 0; i < lines; ++i) s += std::string(each, 'h') + "\r\n";
    return s;
}

// What makes an answer that began as HTTP unreadable: the rest is no body, however much comes.
const fault_case faults[] = {
        {"a chunk size beyond 64 bits",
         chunked_head + "5\r\nhello\r\nffffffffffffffffffff\r\n" + std::string(100, 'x'),
         answer_fault::chunk_size, "ffffffffffffffffffff", body_framing::chunked, 10},
        {"a chunk size that is no hex", chunked_head + "zz\r\nabc", answer_fault::chunk_size, "zz",
         body_framing::chunked, 0},
        {"a negative chunk size", chunked_head + "-5\r\nhello\r\n0\r\n\r\n", answer_fault::chunk_size, "-5",
         body_framing::chunked, 0},
        {"an empty chunk size line", chunked_head + "\r\nhello", answer_fault::chunk_size, "",
         body_framing::chunked, 0},
        {"a chunk size line past the limit",
         chunked_head + "1" + std::string(response_reader::line_limit, '0'), answer_fault::chunk_size,
         "1" + std::string(31, '0'), body_framing::chunked, 0},
        {"a chunk's data without its line end", chunked_head + "3\r\nabcdef\r\n0\r\n\r\n",
         answer_fault::chunk_end, "", body_framing::chunked, 6},
        {"a trailer line past the limit",
         chunked_head + "1\r\na\r\n0\r\nT: " + std::string(response_reader::line_limit, 't') + "\r\n\r\n",
         answer_fault::trailer_line, "", body_framing::chunked, 9},
        {"a header line a byte past the limit",
         "HTTP/1.1 200 OK\r\n" + std::string(response_reader::line_limit + 1, 'x') + "\r\n\r\nbody",
         answer_fault::head_line, "", body_framing::unknown, 0},
        {"a status line past the limit", "HTTP/1.1 200 " + std::string(response_reader::line_limit, 'r'),
         answer_fault::head_line, "", body_framing::unknown, 0},
        {"header lines a byte past the limit in all",
         "HTTP/1.1 200 OK\r\n" + head_lines(1024, 1024) + "x\r\n\r\nbody", answer_fault::head_size, "",
         body_framing::unknown, 0},
        {"a head that never ends", "HTTP/1.1 200 OK\r\n" + head_lines(2000, 1000), answer_fault::head_size,
         "", body_framing::unknown, 0},
};

// A stream as the meter feeds it; taken: the bytes it had handed over when the reader was done.
struct fed {
    response_reader reader;
    std::size_t taken = 0;
};

// No piece makes the body more than what came.
fed read(const std::string& stream, std::size_t piece) {
    fed f;
    // The callback writes only f.taken and the result goes to f.reader, so the two do not
    // overwrite each other. It holds a reference to the local f and is good only for the duration
    // of this call.
    f.reader = vexa_test::feed_as_the_meter(stream, piece, [&f](const response_reader& r, std::size_t at) {
        EXPECT_LE(r.body_bytes(), at);
        // Overwritten on every call, so the value of the last one remains.
        f.taken = at;
    });
    return f;
}

TEST(response_reader, reads_the_head_and_frames_the_body_in_any_pieces) {
    for (const auto& row : answers) {
        // Pieces of one byte put a break inside every line end, number and header name; pieces of
        // 7 break lines at uneven places.
        for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
            SCOPED_TRACE(std::string(row.why) + ", pieces of " + std::to_string(piece));
            const fed f = read(row.stream, piece);
            const response_reader& r = f.reader;
            EXPECT_EQ(r.status(), row.status);
            EXPECT_EQ(r.framing(), row.framing);
            EXPECT_EQ(r.complete(), row.complete);
            EXPECT_EQ(r.body_bytes(), row.body_bytes);
            EXPECT_EQ(r.content_length(), row.content_length);
            // Every byte up to the body's end is taken: the reader never stops short of it.
            EXPECT_EQ(f.taken, row.stream.size());
        }
    }
}

TEST(response_reader, names_the_fault_that_ends_the_reading_in_any_pieces) {
    for (const auto& row : faults) {
        for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{4096}}) {
            SCOPED_TRACE(std::string(row.why) + ", pieces of " + std::to_string(piece));
            const fed f = read(row.stream, piece);
            const response_reader& r = f.reader;
            EXPECT_EQ(r.fault(), row.fault);
            EXPECT_EQ(r.fault_text(), row.fault_text);
            // Holds even for the status line past the limit: its code is read although the reason
            // after it is too long.
            EXPECT_EQ(r.status(), 200);
            EXPECT_EQ(r.framing(), row.framing);
            EXPECT_FALSE(r.complete());
            // A framing is settled only once the head is complete, so the two must agree in every
            // row.
            EXPECT_EQ(r.head_read(), row.framing != body_framing::unknown);
            EXPECT_EQ(r.body_bytes(), row.body_bytes);
            // The bytes after a fault are still taken, just not counted. In the first row 122
            // bytes follow the 10 good ones, and body_bytes stays at 10.
            EXPECT_EQ(f.taken, row.stream.size());
        }
    }
}

// The head's limit is the head's: a body of a million small chunks has far more size lines than
// a head may hold, and is read whole.
TEST(response_reader, reads_a_million_chunks_whole) {
    std::string body;
    // The size lines alone come to 1100000 bytes without their line ends, more than the 1048576 a
    // head may hold. A reader that charged them to the head's limit would stop with a fault before
    // the end.
    for (int i = 0; i < 1100000; ++i) body += "1\r\nz\r\n";
    body += "0\r\n\r\n";
    // 65536 is no multiple of 6, the length of one chunk here, so the pieces do not line up with
    // the chunks.
    for (std::size_t piece : {std::size_t{0}, std::size_t{65536}}) {
        SCOPED_TRACE(piece);
        const response_reader r = read(chunked_head + body, piece).reader;
        EXPECT_EQ(r.fault(), ratefetch::answer_fault::none);
        EXPECT_TRUE(r.complete());
        // 1100000 chunks of 6 bytes and 5 for the end: 6600005, though only 1100000 of them are
        // data.
        EXPECT_EQ(r.body_bytes(), body.size());
    }
}

// The reason and a redirect's target, as the error line names them; both bounded.
TEST(response_reader, keeps_the_reason_and_the_location) {
    const response_reader r =
            read("HTTP/1.1 301 Moved Permanently\r\nLocation:  http://x/y \r\n\r\n", 3).reader;
    EXPECT_EQ(r.reason(), "Moved Permanently");
    // The blanks around the value, two before and one after, are dropped.
    EXPECT_EQ(r.location(), "http://x/y");
    const response_reader long_reason =
            read("HTTP/1.1 404 " + std::string(5000, 'r') + "\r\nContent-Length: 0\r\n\r\n", 0).reader;
    // A reason longer than the limit is cut, not refused: the line is still within line_limit, so
    // there is no fault.
    EXPECT_EQ(long_reason.reason().size(), response_reader::reason_limit);
    // Complete through the Content-Length of 0 on the next line, which shows that cutting the
    // reason does not lose the headers after it.
    EXPECT_TRUE(long_reason.complete());
}

// Past the declared end nothing more is let go unseen: the meter's last receive stops there.
TEST(response_reader, lets_no_byte_past_the_end_go_unseen) {
    response_reader r;
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n";
    r.feed(head.data(), head.size());
    // Only the head has been fed, so the whole declared body is still open to be skipped.
    EXPECT_EQ(r.skippable(), 1000000u);
    // Skipped bytes count towards the length just as fed ones do, without their content being
    // passed in: 1000000 - 999999 leaves 1.
    r.skip(999999);
    EXPECT_EQ(r.skippable(), 1u);
    EXPECT_FALSE(r.complete());
    r.skip(1);
    EXPECT_TRUE(r.complete());
}

} // namespace
