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

// The pairs that gave no sample, counted by reason as its line says it, in the order the reasons
// first came.
struct loss_group {
    pair_loss loss; // the first pair of the reason
    std::string text;
    int pairs = 0;
};

// Counts, not a list: a long run's memory stays flat.
class pair_outcomes {
public:
    void add_sample() {
        ++pairs_;
        ++samples_;
    }
    void add_failure(pair_loss loss) {
        ++pairs_;
        std::string text = loss.text();
        std::size_t g = 0;
        while (g < groups_.size() && groups_[g].text != text) ++g;
        if (g == groups_.size()) groups_.push_back({std::move(loss), std::move(text), 0});
        ++groups_[g].pairs;
    }

    int pairs() const { return pairs_; }
    const std::vector<loss_group>& groups() const { return groups_; }

    // planned: the pairs of the schedule; those never begun count as not sent. The reasons in the
    // order they first came, each with the number of its pairs.
    std::string no_report_line(int planned) const {
        std::string line = "pairgap: no report: " + std::to_string(samples_) + " of " +
                           std::to_string(planned > pairs_ ? planned : pairs_) + " pairs gave a sample (" +
                           std::to_string(report_samples) + " needed)";
        const auto say = [&line](int n, const std::string& text) {
            line += "; " + std::to_string(n) + (n == 1 ? " pair: " : " pairs: ") + text;
        };
        for (const loss_group& g : groups_) say(g.pairs, g.text);
        if (planned > pairs_) say(planned - pairs_, lost(loss_cause::not_sent).text());
        return line;
    }

private:
    int pairs_ = 0;
    int samples_ = 0;
    std::vector<loss_group> groups_;
};

} // namespace pairgap
