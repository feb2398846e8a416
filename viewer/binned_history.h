// A stream's older history, kept coarse: for each bin of time, the least
// and greatest value of every item. The samples a stream's raw history no
// longer holds (it keeps at most so many samples and bytes) go on being
// shown from here, however wide and fast the stream: a page's columns are
// as wide as the bins or wider whenever the whole window is asked for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace quorvel::viewer {

class binned_history {
public:
    // Bins as fine as 1 ms, as coarse as needed for SPAN_MS of bins of
    // every item to fit in BYTES.
    binned_history(double span_ms, size_t bytes) : span_ms_(span_ms), bytes_limit_(bytes) {}

    // One sample at TIME_MS with COUNT values, in time order. The first
    // sample sets the items kept and the bins' width; one of another count
    // starts the bins anew.
    void add(double time_ms, const float* values, uint32_t count);
    // Drops the bins that end before OLDEST_MS.
    void trim(double oldest_ms);
    void clear();

    struct bin {
        double time_ms;       // its middle
        const float* bounds;  // per item: least, greatest; NaN for an item no sample of the bin had
    };
    // Bins in time order, the bin being filled last.
    size_t size() const { return numbers_.size(); }
    bin at(size_t i) const { return {(static_cast<double>(numbers_[i]) + 0.5) * bin_ms_, &bounds_[i * 2 * items_]}; }
    uint32_t items() const { return items_; }
    // 0 before the first sample.
    double bin_ms() const { return bin_ms_; }
    // Where the binned samples end: the time of the newest one, or -inf.
    double newest_ms() const { return newest_ms_; }
    size_t bytes() const { return numbers_.size() * bin_bytes(); }

private:
    size_t bin_bytes() const { return sizeof(int64_t) + 2 * sizeof(float) * items_; }
    void drop_oldest();

    double span_ms_;
    size_t bytes_limit_;
    double bin_ms_ = 0;
    uint32_t items_ = 0;
    double newest_ms_ = -1e300;
    std::deque<int64_t> numbers_;
    std::deque<float> bounds_;  // numbers_.size() x items_ x (least, greatest)
};

}  // namespace quorvel::viewer
