#pragma once

// What became of each pair of a run: a sample, or why it gave none. With -v each reason is said as
// its pair ends; a run that asked for a report and cannot print one ends with a line counting them.

#include "pairgap/pair_loss.hpp"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace pairgap {

// A run needs this many samples for its report.
constexpr int report_samples = 3;

class pair_outcomes {
public:
    void add_sample() { losses_.emplace_back(); }
    void add_failure(pair_loss loss) { losses_.push_back(std::move(loss)); }

    int pairs() const { return static_cast<int>(losses_.size()); }
    // Per pair, in order; of cause none for a sample.
    const std::vector<pair_loss>& losses() const { return losses_; }
    int samples() const {
        int n = 0;
        for (const pair_loss& l : losses_) n += !l.lost();
        return n;
    }

    // planned: the pairs of the schedule; those never begun count as not sent. The reasons in the
    // order they first came, each with the number of its pairs.
    std::string no_report_line(int planned) const {
        std::vector<std::pair<std::string, int>> groups;
        for (const pair_loss& l : losses_) {
            if (!l.lost()) continue;
            const std::string r = l.text();
            std::size_t g = 0;
            while (g < groups.size() && groups[g].first != r) ++g;
            if (g == groups.size()) groups.emplace_back(r, 0);
            ++groups[g].second;
        }
        if (planned > pairs()) groups.emplace_back(lost(loss_cause::not_sent).text(), planned - pairs());
        std::string line = "pairgap: no report: " + std::to_string(samples()) + " of " +
                           std::to_string(planned > pairs() ? planned : pairs()) + " pairs gave a sample (" +
                           std::to_string(report_samples) + " needed)";
        for (const auto& g : groups)
            line += "; " + std::to_string(g.second) + (g.second == 1 ? " pair: " : " pairs: ") + g.first;
        return line;
    }

private:
    std::vector<pair_loss> losses_; // per pair
};

} // namespace pairgap
