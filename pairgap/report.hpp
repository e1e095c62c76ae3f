#pragma once

// A run's report line: the means of its samples and the confidence interval of the
// receive interval; and -v's line of what was ignored.

#include "pairgap/outcome.hpp"
#include "pairgap/pair_outcomes.hpp"
#include "pairgap/stats.hpp"
#include "vexa/text/formatter.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace pairgap {

// -v's line at the end of a run that ignored any: "ignored: 2 replies of the wrong length, 1 error
// not quoting its request as sent"; empty for none.
inline std::string ignored_line(const ignored_counts& c) {
    if (c.total() == 0) return std::string();
    const auto said = [](long n, const char* one, const char* many, const char* what) {
        return std::to_string(n) + " " + (n == 1 ? one : many) + " " + what;
    };
    std::string line;
    const auto add = [&line](const std::string& part) { line += (line.empty() ? "ignored: " : ", ") + part; };
    if (c.length > 0) add(said(c.length, "reply", "replies", "of the wrong length"));
    if (c.data > 0) add(said(c.data, "reply", "replies", "with altered data"));
    if (c.checksum > 0) add(said(c.checksum, "reply", "replies", "with a bad checksum"));
    if (c.error > 0) add(said(c.error, "error", "errors", "not quoting its request as sent"));
    return line;
}

// -v's line of one sample as it comes: "sample 1 send 100.070 ms recv 100.112 ms".
inline std::string sample_line(int number, const interval_sample& s) {
    vexa::basic_formatter<char> line("sample %d send %.3lf ms recv %.3lf ms");
    line % number % (s.send * 1000.0) % (s.receive * 1000.0);
    return line.str();
}

// A run that ends with samples but too few for its report still shows what it measured, as ping
// prints its statistics however it ends: each sample's line. None from report_samples samples on.
inline std::vector<std::string> unreported_sample_lines(const run_outcome& r) {
    std::vector<std::string> lines;
    if (r.samples() >= report_samples) return lines;
    for (std::size_t i = 0; i < r.first_samples.size(); ++i)
        lines.push_back(sample_line(static_cast<int>(i) + 1, r.first_samples[i]));
    return lines;
}

// Only from report_samples samples on, else empty. length is the whole message.
inline std::string report_line(int length, const run_outcome& r) {
    if (r.samples() < report_samples) return std::string();
    const auto interval = confidence_interval(r.receive, 1.96);
    vexa::basic_formatter<char> line(
            "%d bytes from %s: sample %d send %.1lf ms recv %.1lf [ %.1lf : %.1lf ] ms");
    line % length % r.address % r.samples() % (r.send.mean() * 1000.0) % (r.receive.mean() * 1000.0) %
            (interval.first * 1000.0) % (interval.second * 1000.0);
    return line.str();
}

} // namespace pairgap
