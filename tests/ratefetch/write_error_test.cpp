// ctest label: root
// ratefetch whose standard output fails: one line on standard error, status 255 (-1), and the run
// stops at the line that failed. The establish line comes before the request, so no request goes
// out for a run that nobody can read; a closed standard output is never taken by the socket.

#include "support/case_name.hpp"
#include "support/http_peer.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

namespace {

struct write_case {
    const char* why;
    std::string redirection;
    std::vector<std::string> args;
    std::string err;
    bool connects; // the server sees a connection (and no request)
};

void PrintTo(const write_case& c, std::ostream* os) {
    *os << c.why;
}

const std::string full = "ratefetch: write error: No space left on device\n";
const std::string closed = "ratefetch: write error: Bad file descriptor\n";

const write_case write_cases[] = {
        {"a full device", ">/dev/full", {"http://127.0.0.1/x"}, full, true},
        {"a full device, JSON", ">/dev/full", {"http://127.0.0.1/x", "--json", "-i", "0.1"}, full, true},
        {"standard output closed", ">&-", {"http://127.0.0.1/x"}, closed, true},
        {"standard output closed, JSON", ">&-", {"http://127.0.0.1/x", "--json"}, closed, true},
        {"the usage asked for", ">/dev/full", {"-h"}, full, false},
        // Standard error goes first, so that the socket would take descriptor 1 if it were free.
        {"both closed", "2>&- >&-", {"http://127.0.0.1/x"}, "", true},
};

class write_failure : public testing::TestWithParam<write_case> {};

TEST_P(write_failure, ends_with_one_line_and_status_255) {
    const write_case& c = GetParam();
    vexa_test::netns ns;
    vexa_test::http_peer::script s;
    s.bytes = 5000000;
    vexa_test::http_peer peer(ns.name(), s);
    std::vector<std::string> argv{VEXA_RATEFETCH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = vexa_test::run(vexa_test::redirected(c.redirection, argv), 20, ns.name());
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(peer.received(c.connects ? 10 : 0.5), "");
    EXPECT_EQ(peer.accepted(), c.connects ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(ratefetch, write_failure, testing::ValuesIn(write_cases),
                         vexa_test::case_name<write_case>);

// Standard output that takes the establish line and then fails: the run ends at the next line.
TEST(write_failure, a_pipe_whose_reader_is_gone_stops_the_run) {
    vexa_test::netns ns;
    vexa_test::http_peer::script s;
    s.bytes = 200000;
    s.chunk = 10000;
    s.pause_ms = 100;
    vexa_test::http_peer peer(ns.name(), s);
    // head reads the establish line and leaves; SIGPIPE is ignored, so the write fails with EPIPE.
    const auto r = vexa_test::run(
            {"sh", "-c", "trap '' PIPE; \"$0\" http://127.0.0.1/x -i 0.2 | head -n 1 >/dev/null; exit 0",
             VEXA_RATEFETCH},
            20, ns.name());
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.err, "ratefetch: write error: Broken pipe\n");
}

} // namespace
