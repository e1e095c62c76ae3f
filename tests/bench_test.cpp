// ctest label: unit
// The benchmarks' settings and verdicts: a setting they cannot use stops them before they make
// anything, with one line and status 2, and a target is met only on a figure that was measured.

#include "support/case_name.hpp"
#include "support/process.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Runs the benchmarks' programs and their shared bash library as child processes and checks what
// they print and return. A refusal row becomes an env command line for one program under bench/,
// which must end with status 2, nothing on standard output and one line of error. A verdict row is
// a piece of bash run after the library is sourced, and its output must match to the byte. Each
// row gets a process of its own, so no setting or tally carries over to the next.
struct refusal {
    const char* why;
    // Used twice: as the file name under bench/ and as the prefix the error line must carry, so
    // renaming a program means changing its message too.
    const char* bench;
    std::vector<std::string> env; // VAR=value
    std::vector<std::string> args;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of refusal;
// a failure then shows the row's reason instead of its raw bytes.
void PrintTo(const refusal& c, std::ostream* os) {
    *os << c.why;
}

class bench_refuses : public testing::TestWithParam<refusal> {};

TEST_P(bench_refuses, with_one_line_and_status_2) {
    const auto& c = GetParam();
    // The order matters to env: it takes leading NAME=value words as settings and the first other
    // word as the command, so the row's settings go before the program's path and its arguments
    // after.
    std::vector<std::string> argv{"env"};
    argv.insert(argv.end(), c.env.begin(), c.env.end());
    argv.push_back(std::string(VEXA_SOURCE_DIR "/bench/") + c.bench);
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = vexa_test::run(argv, 30);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.out, "");
    // Exactly one newline: a message without its final newline counts 0 and a two-line usage text
    // counts 2, and both fail.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the name further along the line gives npos, not 0.
    EXPECT_EQ(r.err.rfind(std::string(c.bench) + ": ", 0), 0u) << r.err;
}

const std::string ratefetch = VEXA_BINARY_DIR "/ratefetch/ratefetch";

// PAIRGAP=/bin/true names a program that exists, so the refusal must come from the other setting.
// Lists such as "4 5" or "100 0" put the bad entry last, so a check of the first entry alone would
// not pass.
INSTANTIATE_TEST_SUITE_P(
        bench, bench_refuses,
        testing::Values(
                // A program's path where a round count was once read: no round ran, yet "met".
                refusal{"speed_with_a_path_argument", "ratefetch_speed", {}, {ratefetch}},
                refusal{"speed_with_a_path_for_rounds", "ratefetch_speed", {"ROUNDS=" + ratefetch}, {}},
                refusal{"speed_with_too_few_rounds", "ratefetch_speed", {"ROUNDS=4"}, {}},
                refusal{"speed_with_no_program", "ratefetch_speed", {"RATEFETCH=/nonexistent"}, {}},
                refusal{"path_with_an_argument", "ratefetch_path", {}, {"3"}},
                refusal{"path_with_a_row_past_the_table", "ratefetch_path", {"ROWS=1 99"}, {}},
                refusal{"path_with_a_word_for_a_row", "ratefetch_path", {"ROWS=first"}, {}},
                refusal{"memory_with_an_argument", "pairgap_memory", {}, {"1000"}},
                refusal{"memory_with_no_program", "pairgap_memory", {"PAIRGAP=/nonexistent"}, {}},
                refusal{"memory_with_the_high_count_below_the_low",
                        "pairgap_memory",
                        {"PAIRGAP=/bin/true", "PAIRS_LOW=1000", "PAIRS_HIGH=10"},
                        {}},
                refusal{"accuracy_with_an_argument", "pairgap_accuracy", {}, {"build/pairgap/pairgap"}},
                refusal{"accuracy_with_no_program", "pairgap_accuracy", {"PAIRGAP=/nonexistent"}, {}},
                refusal{"accuracy_with_no_pairs", "pairgap_accuracy", {"PAIRGAP=/bin/true", "PAIRS=0"}, {}},
                refusal{"accuracy_with_a_rate_tbf_cannot_take",
                        "pairgap_accuracy",
                        {"PAIRGAP=/bin/true", "RATES=10mbit fast"},
                        {}},
                refusal{"accuracy_with_an_unknown_family",
                        "pairgap_accuracy",
                        {"PAIRGAP=/bin/true", "FAMILIES=4 5"},
                        {}},
                refusal{"accuracy_with_a_negative_pause",
                        "pairgap_accuracy",
                        {"PAIRGAP=/bin/true", "PAUSE=-1"},
                        {}},
                refusal{"capacity_with_an_argument", "pairgap_capacity", {}, {"--pairs=3"}},
                refusal{"capacity_with_rows_that_match_none",
                        "pairgap_capacity",
                        {"PAIRGAP=/bin/true", "ROWS=^clean-1000$"},
                        {}},
                refusal{"capacity_with_bing_in_words",
                        "pairgap_capacity",
                        {"PAIRGAP=/bin/true", "BING=yes"},
                        {}},
                refusal{"plot_memory_with_an_argument", "plot_memory", {}, {"1000"}},
                refusal{"plot_memory_with_no_program", "plot_memory", {"VEXA_PLOT=/nonexistent"}, {}},
                refusal{"plot_memory_with_a_size_of_0", "plot_memory", {"SIZES=100 0"}, {}}),
        vexa_test::case_name<refusal>);

struct verdict {
    const char* why;
    // Bash code, not data: '<=' needs its quotes, or bash would read the < as a redirection.
    const char* script; // run after sourcing scripts/lib/bench.sh
    const char* out;
};

void PrintTo(const verdict& c, std::ostream* os) {
    *os << c.why;
}

class bench_verdict : public testing::TestWithParam<verdict> {};

TEST_P(bench_verdict, is_met_only_on_measured_figures) {
    const auto& c = GetParam();
    // The tally rows rely on their calls sharing this one shell, where bench_summary reports on
    // the bench_tally calls before it.
    const auto r = vexa_test::run(
            {"bash", "-c",
             std::string("bench_name=t; . " VEXA_SOURCE_DIR "/scripts/lib/bench.sh; ") + c.script},
            30);
    // MISSED and "not measured" must end with status 0 as well: the verdict is in the text, not in
    // the status.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
}

// The even count must be ordered as numbers: 1 2 3 10 has the middle pair 2 and 3, so 2.5, while
// text order 1 10 2 3 would give 6. In the mixed tally, 3 is past 2, nan is no figure and 1 is
// met, hence one missed and one not measured of three; a single nan is enough to keep a summary
// from saying "met".
INSTANTIATE_TEST_SUITE_P(
        bench, bench_verdict,
        testing::Values(
                verdict{"a figure within the limit", "bench_judge 0.312 '<=' 0.35", "met\n"},
                verdict{"a figure past the limit", "bench_judge 0.351 '<=' 0.35", "MISSED\n"},
                verdict{"no figure at all", "bench_judge '' '<=' 0.35", "not measured\n"},
                verdict{"the median of no runs", "bench_judge \"$(bench_median </dev/null)\" '<=' 2",
                        "not measured\n"},
                verdict{"a ratio to a median of no runs", "bench_judge \"$(bench_ratio 0.2 nan)\" '<=' 0.35",
                        "not measured\n"},
                verdict{"a ratio to zero", "bench_ratio 1 0", "nan\n"},
                verdict{"the median of an even count", "printf '3\\n10\\n1\\n2\\n' | bench_median", "2.5\n"},
                verdict{"every row measured and met",
                        "bench_tally 1 '<=' 2; bench_tally 2 '<=' 2; bench_summary x", "target: x: met\n"},
                verdict{"a row not measured beside a met one",
                        "bench_tally 1 '<=' 2; bench_tally nan '<=' 2; bench_summary x",
                        "target: x: not measured in 1 of 2 rows\n"},
                verdict{"a row missed and a row not measured",
                        "bench_tally 3 '<=' 2; bench_tally nan '<=' 2; bench_tally 1 '<=' 2; bench_summary x",
                        "target: x: MISSED in 1 of 3 rows; not measured in 1 of 3 rows\n"},
                verdict{"no rows", "bench_summary x", "target: x: not measured, no rows\n"}),
        vexa_test::case_name<verdict>);

} // namespace
