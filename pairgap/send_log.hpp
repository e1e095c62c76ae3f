#pragma once

// The requests of a pair in the order they were handed to the kernel: the kernel numbers their
// transmit stamps in that order, from 0 with each pair.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace pairgap {

class send_log {
public:
    void clear() { sends_.clear(); }

    // The request with this sequence was handed over at t (the clock after its send).
    void add(std::uint16_t sequence, double t) { sends_.push_back({sequence, t}); }

    // When the request with this sequence was handed to the kernel, whatever its transmit stamp
    // says; NaN for one not sent since the log was cleared. Where a shaper of this host spaces the
    // requests, the stamps show its pace and these the sender's own.
    double handed_over(std::uint16_t sequence) const {
        for (const send& s : sends_)
            if (s.sequence == sequence) return s.handed;
        return std::numeric_limits<double>::quiet_NaN();
    }

    // The sequence of the request whose transmit stamp has this number; none for a number past
    // the requests sent since the log was cleared.
    std::optional<std::uint16_t> stamped(std::size_t key) const {
        if (key >= sends_.size()) return std::nullopt;
        return sends_[key].sequence;
    }

private:
    struct send {
        std::uint16_t sequence;
        double handed;
    };
    std::vector<send> sends_;
};

} // namespace pairgap
