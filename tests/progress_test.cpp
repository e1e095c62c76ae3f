// ctest label: root
// Both programs' progress line: on a terminal's standard error only, rewritten in place with
// carriage returns, wiped before any other line and at the end; nothing of it with --json or
// --no-progress, and standard output the same bytes as without it.

#include "support/case_name.hpp"
#include "support/http_peer.hpp"
#include "support/process.hpp"
#include "support/terminal.hpp"

#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

namespace {

struct progress_case {
    const char* why;
    std::vector<std::string> argv;
    std::vector<std::string> shows; // patterns, in this order on the terminal; none: no progress at all
    std::string out;                // standard output, a regular expression
    std::string err;                // what stays on the terminal once the progress texts are wiped
};

void PrintTo(const progress_case& c, std::ostream* os) {
    *os << c.why;
}

const std::string report =
        R"(1458 bytes from 127\.0\.0\.1: sample 3 send [0-9.]+ ms recv [0-9.]+ \[ [-0-9.]+ : [-0-9.]+ \] ms\n)";
const std::string fetched =
        R"(127\.0\.0\.1:80 establish\n127\.0\.0\.1:80 close \( [0-9.]+ sec 0\.600 Mbytes [0-9.]+ Mbps \)\n)";

const progress_case cases[] = {
        {"pairgap: the pair of how many, the wait for its replies and to the next",
         {VEXA_PAIRGAP, "127.0.0.1", "-n", "6", "-p", "1.5", "-t", "2"},
         {"\rpair 1 of 3: up to 2 s for the replies", "\rpair 1 of 3 done, 1 sample; next in 2 s",
          "\rpair 1 of 3 done, 1 sample; next in 1 s", "\rpair 2 of 3: up to 2 s for the replies",
          "\rpair 2 of 3 done, 2 samples; next in 2 s", "\rpair 3 of 3: up to 2 s for the replies"},
         report,
         ""},
        // Its own lines on standard error wipe it first, and it comes back after them.
        {"pairgap: warnings and verbose lines stay whole",
         {VEXA_PAIRGAP, "127.0.0.1", "-n", "2", "-p", "0", "-v", "--bogus"},
         {"\rpair 1 of 1: up to 10 s for the replies"},
         R"(sample 1 send [0-9.]+ ms recv [0-9.]+ ms\n)",
         "pairgap: ignoring unknown option --bogus\n"
         "pairgap: -n 2 gives no report: a report needs 3 samples, one a pair (-n 6 or more)\n"
         "probing 127.0.0.1\n"},
        {"pairgap -c: the probe and the time so far of the run's limit",
         {VEXA_PAIRGAP, "127.0.0.1", "-c"},
         {"\rcapacity: train 1, 0 s of at most 40 s", "\rcapacity: pair 1, 0 s of at most 40 s",
          "\rcapacity: train 2, [0-9]+ s of at most 40 s"},
         R"([0-9]+ bytes from 127\.0\.0\.1: sample [0-9]+ .*\ncapacity unknown: a burst of more than [0-9]+ bytes passed at [0-9.]+ Mbit/s\n)",
         ""},
        {"pairgap: --no-progress",
         {VEXA_PAIRGAP, "127.0.0.1", "-n", "6", "-p", "0", "--no-progress"},
         {},
         report,
         ""},
        {"pairgap: --json",
         {VEXA_PAIRGAP, "127.0.0.1", "-n", "6", "-p", "0", "--json"},
         {},
         "(\\{.*\\}\n){5}",
         ""},
        {"ratefetch: bytes and rate so far",
         {VEXA_RATEFETCH, "http://127.0.0.1/x"},
         {"\r"
          R"(0\.[0-9]{3} Mbytes in 0\.[5-9] sec, [0-9]\.[0-9]{3} Mbps)",
          "\r"
          R"(0\.[0-9]{3} Mbytes in 1\.[0-9] sec, [0-9]\.[0-9]{3} Mbps)"},
         fetched,
         ""},
        {"ratefetch: --no-progress",
         {VEXA_RATEFETCH, "http://127.0.0.1/x", "--no-progress"},
         {},
         fetched,
         ""},
        {"ratefetch: --json", {VEXA_RATEFETCH, "http://127.0.0.1/x", "--json"}, {}, "(\\{.*\\}\n){2}", ""},
};

// What a terminal shows after these bytes: a carriage return goes back to the line's start, where
// the next text overwrites; trailing blanks are nothing to see.
std::string screen(const std::string& bytes) {
    std::string shown, line;
    std::string::size_type column = 0;
    const auto trimmed = [](std::string l) { return l.erase(l.find_last_not_of(' ') + 1); };
    for (const char b : bytes) {
        if (b == '\r') {
            column = 0;
        } else if (b == '\n') {
            shown += trimmed(line) + "\n";
            line.clear();
            column = 0;
        } else {
            if (column < line.size())
                line[column] = b;
            else
                line += b;
            ++column;
        }
    }
    return shown + trimmed(line);
}

class progress : public ::testing::TestWithParam<progress_case> {};

TEST_P(progress, shows_on_a_terminal_only) {
    const progress_case& c = GetParam();
    vexa_test::netns ns;
    // 600 kB in 50 kB steps an eighth of a second apart: about 1.5 s.
    std::unique_ptr<vexa_test::http_peer> peer;
    if (c.argv.front() == VEXA_RATEFETCH) {
        vexa_test::http_peer::script s;
        s.bytes = 600000;
        s.chunk = 50000;
        s.pause_ms = 125;
        peer.reset(new vexa_test::http_peer(ns.name(), s));
    }
    const vexa_test::result r = vexa_test::run_on_terminal(c.argv, 60, ns.name());
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::regex_match(r.out, std::regex(c.out))) << r.out;
    std::string::size_type at = 0;
    for (const std::string& pattern : c.shows) {
        std::smatch found;
        const std::string rest = r.err.substr(at);
        ASSERT_TRUE(std::regex_search(rest, found, std::regex(pattern)))
                << "no " << pattern.substr(1) << " after byte " << at << " in " << r.err;
        at += static_cast<std::string::size_type>(found.position(0) + found.length(0));
    }
    if (c.shows.empty()) {
        EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
    }
    EXPECT_EQ(screen(r.err), c.err) << r.err;
}

INSTANTIATE_TEST_SUITE_P(both, progress, ::testing::ValuesIn(cases), vexa_test::case_name<progress_case>);

} // namespace
