// ctest label: root
// --record: a real capacity run's probes, written once the run ends (also when a signal ended it),
// judged again give the very lines the run printed: the record is what was judged. A file that
// cannot be written says so.

#include "pairgap/capacity.hpp"
#include "pairgap/capacity_run.hpp"
#include "support/probe_record.hpp"
#include "support/process.hpp"
#include "support/shaped_link.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <gtest/gtest.h>
#include <ostream>
#include <regex>
#include <signal.h>
#include <string>
#include <thread>
#include <vector>

namespace {

struct shaped_case {
    const char* why;
    const char* rate;
    const char* burst; // tbf's, in tc's words
};

void PrintTo(const shaped_case& c, std::ostream* os) {
    *os << c.why;
}

// A figure from pairs, and one from trains past a bucket's burst with the shaper's line.
const shaped_case shaped_cases[] = {
        {"one frame at a time", "10mbit", "1514"},
        {"a 16 KB burst", "10mbit", "16k"},
};

// The pairs that gave a sample, as the report line counts them.
int sampled_pairs(const std::vector<pairgap::capacity_probe>& probes) {
    return static_cast<int>(std::count_if(probes.begin(), probes.end(), [](const pairgap::capacity_probe& p) {
        return p.sent.size() == 2 && !pairgap::probe_pair_loss(p, 10).lost();
    }));
}

class recorded : public ::testing::TestWithParam<shaped_case> {};

TEST_P(recorded, run_judged_again_prints_the_same_lines) {
    const shaped_case& c = GetParam();
    vexa_test::shaped_link link(c.rate, c.burst, true);
    const vexa_test::temp_dir dir("recorded-capacity");
    const std::string path = dir.path() + "/run.txt";
    const vexa_test::result r =
            vexa_test::run({VEXA_PAIRGAP, vexa_test::shaped_link::echoer_address(), "-c", "--record", path},
                           120, link.sender().name());
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.out, m,
                                 std::regex(R"(1480 bytes from [^:]+: sample (\d+) [^\n]*\n((?:.|\n)*))")))
            << r.out;
    const std::vector<pairgap::capacity_probe> probes = vexa_test::read_probe_record(path);
    ASSERT_GE(probes.size(), 9U);
    EXPECT_EQ(sampled_pairs(probes), std::stoi(m[1])) << r.out;
    const pairgap::capacity_verdict v = pairgap::judge_capacity(probes);
    EXPECT_EQ(pairgap::capacity_lines(v, probes.front().bytes) + "\n", m[2].str())
            << pairgap::rule_name(v.rule);
}

INSTANTIATE_TEST_SUITE_P(pairgap, recorded, ::testing::ValuesIn(shaped_cases));

// Ctrl-C a second into a run that lasts at least two: the record holds the probes the verdict
// that was printed rests on, and judged again gives its lines.
TEST(record_file, holds_what_a_stopped_run_judged) {
    vexa_test::shaped_link link("10mbit", "1514", true);
    const vexa_test::temp_dir dir("recorded-capacity");
    const std::string path = dir.path() + "/run.txt";
    vexa_test::child program({VEXA_PAIRGAP, vexa_test::shaped_link::echoer_address(), "-c", "--record", path},
                             link.sender().name());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    program.signal(SIGINT);
    const vexa_test::result& r = program.wait(30);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::vector<pairgap::capacity_probe> probes = vexa_test::read_probe_record(path);
    ASSERT_FALSE(probes.empty()) << r.out;
    // Cut short: no probe began after the signal, and the run's clock counts from its start.
    EXPECT_LT(probes.back().start(), 1.8);
    const pairgap::capacity_verdict v = pairgap::judge_capacity(probes);
    const std::string lines = pairgap::capacity_lines(v, probes.front().bytes) + "\n";
    ASSERT_GE(r.out.size(), lines.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - lines.size()), lines);
}

// The lines go out first; a record that cannot be written is an error of its own, and its line
// names the file.
TEST(record_file, that_cannot_be_written_is_said_after_the_lines) {
    const vexa_test::netns ns;
    const vexa_test::result r =
            vexa_test::run({VEXA_PAIRGAP, "127.0.0.1", "-c", "--record", "/dev/full"}, 120, ns.name());
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\ncapacity [^\n]+\n$)"))) << r.out;
    EXPECT_EQ(r.err, "pairgap: cannot write /dev/full: No space left on device\n");
}

} // namespace
