#pragma once
// Runs a built program under valgrind's memcheck, and tells when that cannot work: no valgrind on
// the machine, or a build with AddressSanitizer, whose shadow memory valgrind cannot host.

#include "support/process.hpp"
#include "support/sanitized.hpp"

#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace vexa_test {

// Why memcheck cannot run here, or "" when it can. The tests are built with the programs' flags.
inline std::string valgrind_unusable() {
#ifdef VEXA_TEST_ASAN
    return "this is an AddressSanitizer build, and valgrind cannot run it";
#else
    if (sh("valgrind --version >/dev/null 2>&1") != 0) return "valgrind is not installed";
    return "";
#endif
}

// The command line that runs argv under memcheck: any invalid access or definite or indirect
// leak makes the status 99; descriptors left open at exit are listed.
inline std::vector<std::string> under_valgrind(const std::vector<std::string>& argv) {
    std::vector<std::string> full{"valgrind", "--error-exitcode=99", "--leak-check=full",
                                  "--errors-for-leak-kinds=definite,indirect", "--track-fds=yes"};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

struct memcheck_summary {
    bool clean = false;             // "ERROR SUMMARY: 0 errors"
    bool nothing_left_open = false; // nothing the program opened is left open at exit, but the stop pipe
    bool no_definite = false;       // no "definitely lost" or "indirectly lost" bytes
};

inline memcheck_summary memcheck_of(const std::string& err) {
    memcheck_summary s;
    s.clean = std::regex_search(err, std::regex(R"(ERROR SUMMARY: 0 errors from 0 contexts)"));
    // Each descriptor open at exit is listed with where it was opened. Those the test runner
    // handed down are marked as inherited; the stop wake-up pipe is kept for the life of the
    // process by design, as still-reachable memory is. Anything else is left open by mistake.
    static const std::regex open_line(R"(^==\d+== Open [^\n]*(descriptor|socket) \d+)");
    static const std::regex block_end(R"(^==\d+== *$)");
    std::istringstream in(err);
    std::string line;
    int left_open = 0;
    int stop_pipe = 0;
    bool listed = false;
    while (std::getline(in, line)) {
        if (!std::regex_search(line, open_line)) continue;
        listed = true;
        std::string where;
        while (std::getline(in, line) && !std::regex_search(line, block_end)) where += line + "\n";
        if (where.find("<inherited from parent>") != std::string::npos) continue;
        if (where.find("catch_stop_signals") != std::string::npos)
            ++stop_pipe;
        else
            ++left_open;
    }
    s.nothing_left_open =
            left_open == 0 && stop_pipe <= 2 &&
            (listed || err.find("FILE DESCRIPTORS: 3 open (3 std) at exit.") != std::string::npos);
    s.no_definite = !std::regex_search(err, std::regex(R"((definitely|indirectly) lost: [1-9])"));
    return s;
}

// The program's own lines on standard error, without valgrind's (those begin with ==pid==).
inline std::string without_valgrind_lines(const std::string& err) {
    std::string own;
    std::string::size_type from = 0;
    while (from < err.size()) {
        auto end = err.find('\n', from);
        end = end == std::string::npos ? err.size() : end + 1;
        if (err.compare(from, 2, "==") != 0) own += err.substr(from, end - from);
        from = end;
    }
    return own;
}

// Runs a program under memcheck in a namespace and checks valgrind's verdict: no error, no
// definite or indirect leak, nothing left open.
inline result run_memchecked(const std::vector<std::string>& argv, const std::string& netns) {
    result r = run(under_valgrind(argv), 120, netns);
    EXPECT_FALSE(r.timed_out);
    const memcheck_summary summary = memcheck_of(r.err);
    EXPECT_TRUE(summary.clean) << r.err;
    EXPECT_TRUE(summary.no_definite) << r.err;
    EXPECT_TRUE(summary.nothing_left_open) << r.err;
    return r;
}

} // namespace vexa_test
