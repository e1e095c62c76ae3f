#pragma once

// The probe's report line: the means of a run's samples and the confidence interval of the
// receive interval; and -v's line of what was ignored.

#include "pairgap/outcome.hpp"
#include "pairgap/pair_outcomes.hpp"
#include "pairgap/stats.hpp"
#include "vexa/text/formatter.hpp"

#include <cstddef>
#include <string>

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

// Only from report_samples samples on, else empty. length is the whole message.
inline std::string report_line(int length, const probe_outcome& r) {
    if (r.recv_ms.size() < std::size_t{report_samples}) return std::string();
    const auto interval = confidence_interval(r.recv_ms.begin(), r.recv_ms.end(), 1.96);
    vexa::basic_formatter<char> line(
            "%d bytes from %s: sample %d send %.1lf ms recv %.1lf [ %.1lf : %.1lf ] ms");
    line % length % r.address % static_cast<int>(r.recv_ms.size()) %
            mean(r.send_ms.begin(), r.send_ms.end()) % mean(r.recv_ms.begin(), r.recv_ms.end()) %
            interval.first % interval.second;
    return line.str();
}

} // namespace pairgap
