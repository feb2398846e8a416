// Latency figures of one run: exact percentiles of every sample kept, and a
// histogram in logarithmic buckets (forty per decade from 1 ns) that is
// small enough to hand from a reader process to the harness for the plot.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

namespace qvbench {

inline constexpr int BUCKETS_PER_DECADE = 40;
inline constexpr int HISTOGRAM_BUCKETS = 10 * BUCKETS_PER_DECADE;  // 1 ns to 10 s

// The upper bound, in ns, of histogram bucket B.
inline double bucket_upper_ns(int b) {
    return std::pow(10.0, static_cast<double>(b + 1) / BUCKETS_PER_DECADE);
}

inline int bucket_of(uint64_t ns) {
    if (ns <= 1) return 0;
    const int b = static_cast<int>(std::log10(static_cast<double>(ns)) * BUCKETS_PER_DECADE);
    return std::min(b, HISTOGRAM_BUCKETS - 1);
}

// The percentiles the tables show, in ns.
struct percentiles {
    double p50 = 0, p90 = 0, p99 = 0, p999 = 0, max = 0;
};

class latency_recorder {
public:
    void reserve(size_t n) { samples_.reserve(n); }
    void add(uint64_t ns) {
        samples_.push_back(ns);
        ++histogram_[static_cast<size_t>(bucket_of(ns))];
    }
    size_t count() const { return samples_.size(); }

    // Sorts the samples kept; call once, at the end of the run.
    percentiles summarise() {
        percentiles p;
        if (samples_.empty()) return p;
        std::sort(samples_.begin(), samples_.end());
        auto at = [&](double q) {
            const size_t i = static_cast<size_t>(q * static_cast<double>(samples_.size() - 1) + 0.5);
            return static_cast<double>(samples_[i]);
        };
        p.p50 = at(0.50);
        p.p90 = at(0.90);
        p.p99 = at(0.99);
        p.p999 = at(0.999);
        p.max = static_cast<double>(samples_.back());
        return p;
    }
    const std::array<uint32_t, HISTOGRAM_BUCKETS>& histogram() const { return histogram_; }

private:
    std::vector<uint64_t> samples_;
    std::array<uint32_t, HISTOGRAM_BUCKETS> histogram_{};
};

// The median of a few repetitions' figures, and their spread.
struct spread {
    double median = 0, low = 0, high = 0;
};

inline spread spread_of(std::vector<double> v) {
    spread s;
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    s.low = v.front();
    s.high = v.back();
    return s;
}

}  // namespace qvbench
