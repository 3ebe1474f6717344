#pragma once

// What the paired benchmarks share: how many rounds to run and the median
// that sums them up.

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <vector>

namespace qv::bench {

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// QV_BENCH_ROUNDS, 10 when unset or not a positive number.
inline std::size_t pairedRounds() {
    const char* rounds = std::getenv("QV_BENCH_ROUNDS");
    const long n = rounds != nullptr ? std::atol(rounds) : 10;
    return static_cast<std::size_t>(n > 0 ? n : 10);
}

}  // namespace qv::bench
