#pragma once

// One-pass summary of a range of values: count, mean, variance (divisor n) and unbiased variance
// (divisor n - 1), and the two figures of the run's report built on it.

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
        for (; first != last; ++first) add(vexa::lexical_cast<T>(*first));
    }

    // One value more. The sums are those the range's pass adds in the same order, so a run that
    // adds its samples as they come ends with the figures of the whole list, to the last bit,
    // without keeping it.
    void add(const T& x) {
        sum_ += x;
        squares_ += x * x;
        ++count_;
        const T n = static_cast<T>(count_);
        mean_ = sum_ / n;
        variance_ = squares_ / n - mean_ * mean_;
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
    T sum_ = T();
    T squares_ = T();
    T mean_ = T();
    T variance_ = T();
    T unbiased_variance_ = T();
};

// 0 for an empty range.
template<class InputIt>
double mean(InputIt first, InputIt last) {
    return basic_stats<double>(first, last).mean();
}

// mean -/+ z * sqrt(unbiased variance / n); no values give (0, 0) instead of 0/0.
template<class T>
std::pair<double, double> confidence_interval(const basic_stats<T>& stats, double z) {
    if (stats.count() == 0) return std::make_pair(0.0, 0.0);
    const double d = z * std::sqrt(stats.unbiased_variance() / stats.count());
    return std::make_pair(stats.mean() - d, stats.mean() + d);
}

template<class InputIt>
std::pair<double, double> confidence_interval(InputIt first, InputIt last, double z) {
    return confidence_interval(basic_stats<double>(first, last), z);
}

} // namespace pairgap
