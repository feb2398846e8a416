// Latency figures of one run: exact percentiles of every sample kept, and a
// histogram in logarithmic buckets (forty per decade from 1 ns) that is
// small enough to hand from a reader process to the harness for the plot.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "machine.h"

namespace qvbench {

inline constexpr int BUCKETS_PER_DECADE = 40;
inline constexpr int HISTOGRAM_BUCKETS = 10 * BUCKETS_PER_DECADE;  // 1 ns to 10 s

// The upper bound, in ns, of histogram bucket B.
inline double bucket_upper_ns(int b) { return std::pow(10.0, static_cast<double>(b + 1) / BUCKETS_PER_DECADE); }

inline int bucket_of(uint64_t ns) {
    if (ns <= 1) return 0;
    const int b = static_cast<int>(std::log10(static_cast<double>(ns)) * BUCKETS_PER_DECADE);
    return std::min(b, HISTOGRAM_BUCKETS - 1);
}

// The percentiles the tables show, in ns.
struct percentiles {
    double p50 = 0, p90 = 0, p99 = 0, p999 = 0, max = 0;
};

// Keeps every latency of a run. Room for the run is made and touched before
// it starts (prepare): growing or first touching the store mid-run would
// stall the reader for milliseconds and make it lose records it would have
// kept up with.
class latency_recorder {
public:
    void prepare(size_t n) {
        samples_.assign(n, 0);
        count_ = 0;
    }
    void add(uint64_t ns) {
        const uint32_t kept = ns > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ns);
        if (count_ < samples_.size())
            samples_[count_] = kept;
        else
            samples_.push_back(kept);
        ++count_;
        ++histogram_[static_cast<size_t>(bucket_of(ns))];
    }
    size_t count() const { return count_; }

    // Sorts the samples kept; call once, at the end of the run.
    percentiles summarise() {
        percentiles p;
        if (count_ == 0) return p;
        samples_.resize(count_);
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
    // In ns, capped at 4.3 s: half the memory of 64-bit samples.
    std::vector<uint32_t> samples_;
    size_t count_ = 0;
    std::array<uint32_t, HISTOGRAM_BUCKETS> histogram_{};
};

}  // namespace qvbench
