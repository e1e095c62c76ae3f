// ctest label: root
// ratefetch end to end under valgrind's memcheck: a download with throughput lines, a reset, and
// the error exits; no invalid access, no leak, no descriptor left open.

#include "support/valgrind.hpp"

#include "support/http_peer.hpp"
#include "support/process.hpp"
#include "support/rate_lines.hpp"

#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

// One run of the program and its expected outcome. An empty mbytes means that no connection came
// about: standard output must then be empty, and the exit status in these rows is 255.
struct memcheck_case {
    const char* why;
    std::vector<std::string> args;
    bool peer; // a scripted server on 127.0.0.1:80
    // Used only when peer is true; the other rows leave it empty.
    vexa_test::http_peer::script script;
    int status;
    std::string mbytes; // in the close line; "" when there is none
    std::string err;    // the program's own standard error
};

void PrintTo(const memcheck_case& c, std::ostream* os) {
    *os << c.why;
}

vexa_test::http_peer::script paced(std::size_t bytes, bool reset) {
    vexa_test::http_peer::script s;
    s.bytes = bytes;
    s.chunk = 100000;
    s.pause_ms = 20;
    s.reset = reset;
    return s;
}

// A reset in mid-stream is no error exit: the close line still counts the 2000000 bytes, and the
// status is 0.
const memcheck_case cases[] = {
        {"download_with_throughput_lines",
         {"http://127.0.0.1/x", "-i", "0.1"},
         true,
         paced(3000000, false),
         0,
         "3.000",
         ""},
        {"reset_mid_stream", {"http://127.0.0.1/x"}, true, paced(2000000, true), 0, "2.000", ""},
        {"connection_refused", {"http://127.0.0.1/x"}, false, {}, 255, "", "connect: Connection refused\n"},
        {"unresolvable_host",
         {"http://host.invalid/x"},
         false,
         {},
         255,
         "",
         "host.invalid: Non-existent address or service\n"},
        {"invalid_interval",
         {"http://127.0.0.1/x", "-i", "abc"},
         false,
         {},
         255,
         "",
         "ratefetch: invalid value for -i: abc\n"},
};

class memcheck : public ::testing::TestWithParam<memcheck_case> {};

TEST_P(memcheck, runs_clean) {
    const std::string unusable = vexa_test::valgrind_unusable();
    if (!unusable.empty()) GTEST_SKIP() << unusable;
    const memcheck_case& row = GetParam();
    vexa_test::netns ns;
    // Declared after the namespace, so that the server is destroyed first. Without a peer nothing
    // listens on port 80, which is what the refused connection needs.
    std::unique_ptr<vexa_test::http_peer> peer;
    if (row.peer) peer.reset(new vexa_test::http_peer(ns.name(), row.script));
    std::vector<std::string> argv{VEXA_RATEFETCH};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    const vexa_test::result r = vexa_test::run_memchecked(argv, ns.name());
    // A failure prints the unfiltered standard error, valgrind's own lines included, which the
    // next comparison leaves out.
    EXPECT_EQ(r.status, row.status) << r.err;
    EXPECT_EQ(vexa_test::without_valgrind_lines(r.err), row.err);
    const auto lines = vexa_test::lines_of(r.out);
    // Has to return here: front() and back() below need lines to exist.
    if (row.mbytes.empty()) {
        EXPECT_EQ(r.out, "");
        return;
    }
    ASSERT_GE(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines.front(), "127.0.0.1:80 establish");
    const auto c = vexa_test::parse_close(lines.back());
    ASSERT_TRUE(c.matched) << lines.back();
    EXPECT_EQ(c.mbytes, row.mbytes);
    // Looks at the second argument only, so a row must put -i right after the URL. Four lines are
    // the establish line, two throughput lines and the close line.
    if (row.args.size() > 1 && row.args[1] == "-i") {
        EXPECT_GE(lines.size(), 4u) << r.out;
    }
}

INSTANTIATE_TEST_SUITE_P(ratefetch, memcheck, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<memcheck_case>& info) {
                             // googletest takes only letters, digits and underscores in a test's
                             // name, hence the underscores in why; the names must also be unique.
                             return std::string(info.param.why);
                         });

} // namespace
