#pragma once

// One-pass summary of a range of values: count, mean, variance (divisor n) and unbiased variance
// (divisor n - 1), and the two figures of the probe's report built on it.

#include "vexa/text/lexical_cast.hpp"

#include <cmath>
#include <cstdint>
#include <utility>

namespace pairgap {

template<class T>
class basic_stats {
public:
    basic_stats() = default;

    template<class InputIt>
    basic_stats(InputIt first, InputIt last) {
        T sum = T();
        T squares = T();
        for (; first != last; ++first) {
            const T x = vexa::lexical_cast<T>(*first);
            sum += x;
            squares += x * x;
            ++count_;
        }
        if (count_ == 0) return;
        const T n = static_cast<T>(count_);
        mean_ = sum / n;
        variance_ = squares / n - mean_ * mean_;
        // The mean of the squares can fall a rounding step below the squared mean.
        if (variance_ < T()) variance_ = T();
        if (count_ > 1) unbiased_variance_ = variance_ * n / static_cast<T>(count_ - 1);
    }

    virtual ~basic_stats() = default;

    std::uint32_t count() const { return count_; }
    T mean() const { return mean_; }
    T variance() const { return variance_; }
    T unbiased_variance() const { return unbiased_variance_; }

private:
    std::uint32_t count_ = 0;
    T mean_ = T();
    T variance_ = T();
    T unbiased_variance_ = T();
};

// 0 for an empty range.
template<class InputIt>
double mean(InputIt first, InputIt last) {
    return basic_stats<double>(first, last).mean();
}

// mean -/+ z * sqrt(unbiased variance / n); an empty range gives (0, 0) instead of 0/0.
template<class InputIt>
std::pair<double, double> confidence_interval(InputIt first, InputIt last, double z) {
    const basic_stats<double> stats(first, last);
    if (stats.count() == 0) return std::make_pair(0.0, 0.0);
    const double d = z * std::sqrt(stats.unbiased_variance() / stats.count());
    return std::make_pair(stats.mean() - d, stats.mean() + d);
}

} // namespace pairgap
