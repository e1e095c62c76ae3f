#pragma once

// The probe's report line: the means of a run's samples and the confidence interval of the
// receive interval.

#include "pairgap/outcome.hpp"
#include "pairgap/pair_outcomes.hpp"
#include "pairgap/stats.hpp"
#include "vexa/text/formatter.hpp"

#include <cstddef>
#include <string>

namespace pairgap {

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
