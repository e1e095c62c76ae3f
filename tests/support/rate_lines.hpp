/*
 * Splits captured text into lines, then matches single lines whole against fixed patterns. A line
 * of another shape or from another peer comes back with matched false and empty strings, so check
 * matched first. Figures stay text, so digits and padding can be compared exactly.
 */
#pragma once
// The output lines of ratefetch, taken apart for the end-to-end tests.

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

namespace vexa_test {

// A final newline adds no empty line, but blank lines inside are kept: "a\n\nb\n" gives "a", "",
// "b".
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::string::size_type from = 0;
    while (from < text.size()) {
        auto end = text.find('\n', from);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(from, end - from));
        from = end + 1;
    }
    return lines;
}

// Volumes print as millions of bytes with three decimals.
inline std::string mbytes_text(unsigned long long bytes) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(bytes) / 1e6);
    return buf;
}

struct close_line {
    bool matched = false;
    std::string seconds, mbytes, mbps;
};

inline close_line parse_close(const std::string& line, const std::string& peer = "127.0.0.1:80") {
    static const std::regex pattern(
            R"(^(\S+) close \( (\d+\.\d{2}) sec (\d+\.\d{3}) Mbytes (\d+\.\d{3}) Mbps \)$)");
    std::smatch m;
    close_line c;
    if (!std::regex_match(line, m, pattern) || m[1] != peer) return c;
    c.matched = true;
    c.seconds = m[2];
    c.mbytes = m[3];
    c.mbps = m[4];
    return c;
}

struct throughput_line {
    bool matched = false;
    std::string seconds;
    std::string mbps; // as printed, padding included
};

inline throughput_line parse_throughput(const std::string& line, const std::string& peer = "127.0.0.1:80") {
    // The one space after "sec" is a separator; further spaces belong to the figure, so "sec
    // 9.500" yields "  9.500".
    static const std::regex pattern(R"(^(\d+\.\d{2}) sec ( *\d+\.\d{3}) Mbps \( from (\S+) \)$)");
    std::smatch m;
    throughput_line t;
    if (!std::regex_match(line, m, pattern) || m[3] != peer) return t;
    t.matched = true;
    t.seconds = m[1];
    t.mbps = m[2];
    return t;
}

} // namespace vexa_test
