#pragma once
// Runs a built program under valgrind's memcheck, and tells when that cannot work: no valgrind on
// the machine, or a build with AddressSanitizer, whose shadow memory valgrind cannot host.

#include "support/process.hpp"

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define VEXA_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VEXA_TEST_ASAN 1
#endif
#endif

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
    std::vector<std::string> full{"valgrind",     "--error-exitcode=99", "--leak-check=full",
                                  "--errors-for-leak-kinds=definite,indirect", "--track-fds=yes"};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

struct memcheck_summary {
    bool clean = false;         // "ERROR SUMMARY: 0 errors"
    bool only_std_fds = false;  // nothing opened by the program is left open at exit
    bool no_definite = false;   // no "definitely lost" or "indirectly lost" bytes
};

inline memcheck_summary memcheck_of(const std::string& err) {
    memcheck_summary s;
    s.clean = std::regex_search(err, std::regex(R"(ERROR SUMMARY: 0 errors from 0 contexts)"));
    // Each descriptor open at exit is listed with where it was opened; those the test runner
    // handed down are marked as inherited and are not the program's.
    static const std::regex open_line(R"(^==\d+== Open [^\n]*(descriptor|socket) \d+)");
    std::istringstream in(err);
    std::string line;
    bool own = false;
    bool listed = false;
    while (std::getline(in, line)) {
        if (!std::regex_search(line, open_line)) continue;
        listed = true;
        std::string next;
        if (!std::getline(in, next) || next.find("<inherited from parent>") == std::string::npos) own = true;
    }
    s.only_std_fds = !own && (listed || err.find("FILE DESCRIPTORS: 3 open (3 std) at exit.") != std::string::npos);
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

} // namespace vexa_test
