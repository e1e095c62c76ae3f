// ctest label: unit
#include "ratefetch/status_line.hpp"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

using ratefetch::http_status_of;
using ratefetch::status_need_more;
using ratefetch::status_unknown;

// A head as far as it has come, and what http_status_of must make of it. With ended false a head
// that could still become valid gives status_need_more; with ended true the same bytes must be
// settled, as a code or as status_unknown.
struct head_case {
    const char* why;
    std::string head;
    bool ended;
    int status;
};

// The byte after the third digit decides: "HTTP/1.1 404" has to wait, since a fourth digit would
// make it invalid as in "2000", while "HTTP/1.1 403" at the stream's end is 403. A blank, a
// carriage return or a line feed settles it as well. The code's range is not checked: 000 and 999
// come back as 0 and 999.
const head_case heads[] = {
        {"the usual line", "HTTP/1.1 200 OK\r\n", false, 200},
        {"HTTP/1.0", "HTTP/1.0 404 Not Found\r\n", false, 404},
        {"the shortest head that settles it", "HTTP/1.1 500 ", false, 500},
        {"no reason, the line ends", "HTTP/1.1 204\r\n", false, 204},
        {"no reason, a bare line feed", "HTTP/1.0 302\n", false, 302},
        {"the stream ends right after the code", "HTTP/1.1 403", true, 403},
        {"a lower bound", "HTTP/1.1 000 x", false, 0},
        {"an upper bound", "HTTP/9.9 999 x", false, 999},
        {"nothing yet", "", false, status_need_more},
        {"part of the version", "HTT", false, status_need_more},
        {"part of the code", "HTTP/1.1 40", false, status_need_more},
        {"all of the code, but the end of it unseen", "HTTP/1.1 404", false, status_need_more},
        {"nothing at all came", "", true, status_unknown},
        {"cut inside the code", "HTTP/1.1 40", true, status_unknown},
        {"a body without a status line (HTTP/0.9)", "<html><body>", false, status_unknown},
        {"lower case is no status line", "http/1.1 200 OK", false, status_unknown},
        {"a letter in the code", "HTTP/1.1 2x0 OK", false, status_unknown},
        {"a four-digit code", "HTTP/1.1 2000 OK", false, status_unknown},
        {"a two-digit version", "HTTP/10.1 200 OK", false, status_unknown},
        {"no blank before the code", "HTTP/1.1\t200 OK", false, status_unknown},
        {"a mismatch is known at its first byte", "X", false, status_unknown},
};

TEST(http_status_of, table) {
    for (const auto& row : heads) {
        SCOPED_TRACE(row.why);
        EXPECT_EQ(http_status_of(row.head.data(), row.head.size(), row.ended), row.status);
    }
}

// Only the first bytes matter: once 13 have come, more change nothing.
TEST(http_status_of, settles_within_the_head) {
    const std::string line = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    // Starts at "HTTP/1.1 200 " and goes up to the whole 43 bytes. One byte less, with the stream
    // still open, would give status_need_more.
    for (std::size_t n = ratefetch::status_head_size; n <= line.size(); ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(http_status_of(line.data(), n, false), 200);
        // Once the byte after the code is there, the end of the stream must make no difference.
        EXPECT_EQ(http_status_of(line.data(), n, true), 200);
    }
}

} // namespace
