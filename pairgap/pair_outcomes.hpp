#pragma once

// What became of each pair of a run: a sample, or why it gave none. With -v each reason is said as
// its pair ends; a run that asked for a report and cannot print one ends with a line counting them.

#include <cstddef>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace vexa {
namespace icmp {

// Seconds in the stream's default notation, as the "sleeping" line writes them: 10, 0.5.
inline std::string seconds_text(double s) {
    std::ostringstream text;
    text << s;
    return text.str();
}

// The reasons, as both say them.
inline std::string no_reply_reason(int replies, int requests, double timeout) {
    const std::string within = " within " + seconds_text(timeout) + " s";
    if (replies == 0) return "no reply" + within;
    return std::to_string(replies) + " of " + std::to_string(requests) + " replies" + within;
}
inline std::string send_failed_reason(const std::string& error_text) {
    return "send failed: " + error_text;
}
// An empty text: the receive gave no data and no error code.
inline std::string receive_failed_reason(const std::string& error_text) {
    return error_text.empty() ? "receive failed" : "receive failed: " + error_text;
}
inline std::string router_error_reason(const std::string& error, const std::string& router) {
    return error + " from " + router;
}
constexpr const char* negative_interval_reason = "negative interval";
constexpr const char* single_request_reason = "a single request";
constexpr const char* stopped_reason = "stopped by a signal";
constexpr const char* not_sent_reason = "not sent";

// A run needs this many samples for its report.
constexpr int report_samples = 3;

class pair_outcomes {
public:
    void add_sample() { reasons_.emplace_back(); }
    void add_failure(std::string reason) { reasons_.push_back(std::move(reason)); }

    int pairs() const { return static_cast<int>(reasons_.size()); }
    // Per pair, in order; empty for a sample.
    const std::vector<std::string>& reasons() const { return reasons_; }
    int samples() const {
        int n = 0;
        for (const std::string& r : reasons_) n += r.empty();
        return n;
    }

    // planned: the pairs of the schedule; those never begun count as not sent. The reasons in the
    // order they first came, each with the number of its pairs.
    std::string no_report_line(int planned) const {
        std::vector<std::pair<std::string, int>> groups;
        for (const std::string& r : reasons_) {
            if (r.empty()) continue;
            std::size_t g = 0;
            while (g < groups.size() && groups[g].first != r) ++g;
            if (g == groups.size()) groups.emplace_back(r, 0);
            ++groups[g].second;
        }
        if (planned > pairs()) groups.emplace_back(not_sent_reason, planned - pairs());
        std::string line = "pairgap: no report: " + std::to_string(samples()) + " of " +
                           std::to_string(planned > pairs() ? planned : pairs()) + " pairs gave a sample (" +
                           std::to_string(report_samples) + " needed)";
        for (const auto& g : groups)
            line += "; " + std::to_string(g.second) + (g.second == 1 ? " pair: " : " pairs: ") + g.first;
        return line;
    }

private:
    std::vector<std::string> reasons_; // per pair; empty for a sample
};

} // namespace icmp
} // namespace vexa
