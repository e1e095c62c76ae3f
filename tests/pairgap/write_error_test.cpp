// ctest label: root
// pairgap whose output fails: one line on standard error, status 255 (-1), and the schedule stops
// at the line that failed instead of measuring on for nobody. On the loopback of a namespace of
// the test's own.

#include "support/case_name.hpp"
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
    double max_seconds; // the run stops this soon
};

void PrintTo(const write_case& c, std::ostream* os) {
    *os << c.why;
}

const std::string full = "pairgap: write error: No space left on device\n";
const std::string closed = "pairgap: write error: Bad file descriptor\n";

// -v names the address probed on standard error first.
const std::string probing = "probing 127.0.0.1\n";

const write_case write_cases[] = {
        // The first sample line fails after the first pair, before the 5-second pause.
        {"a full device, the first verbose line",
         ">/dev/full",
         {"127.0.0.1", "-n", "10", "-i", "1", "-v"},
         probing + full,
         4},
        {"standard output closed, the first verbose line",
         ">&-",
         {"127.0.0.1", "-n", "10", "-i", "1", "-v"},
         probing + closed,
         4},
        // Standard error that fails at its first line ends the run there, with nothing to say.
        {"standard error full, the probing line",
         "2>/dev/full",
         {"127.0.0.1", "-n", "10", "-i", "1", "-v"},
         "",
         2},
        {"a full device, the start event", ">/dev/full", {"127.0.0.1", "-n", "10", "--json"}, full, 2},
        {"the usage asked for", ">/dev/full", {"127.0.0.1", "-h"}, full, 4},
        // The report line is the only one: it fails after the whole schedule.
        {"a full device, the report line",
         ">/dev/full",
         {"127.0.0.1", "-n", "6", "-i", "1", "-p", "0"},
         full,
         5},
};

class write_failure : public testing::TestWithParam<write_case> {};

TEST_P(write_failure, ends_with_one_line_and_status_255) {
    const write_case& c = GetParam();
    vexa_test::netns ns;
    std::vector<std::string> argv{VEXA_PAIRGAP};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    vexa_test::child run(vexa_test::redirected(c.redirection, argv), ns.name());
    const auto& r = run.wait(60);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, c.err);
    EXPECT_LT(run.elapsed(), c.max_seconds);
}

INSTANTIATE_TEST_SUITE_P(pairgap, write_failure, testing::ValuesIn(write_cases),
                         vexa_test::case_name<write_case>);

} // namespace
