// Reduces a stream's samples to what a plot of a given width can show: for
// each pixel column of time, the least and greatest value of each channel
// shown. However fast the stream, a page gets two values per channel per
// column.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvel::viewer {

class column_decimator {
public:
    // Columns of COLUMN_MS (> 0) each; column k spans [k, k + 1) * COLUMN_MS
    // of the sample clock. CHANNELS are the item indexes kept, in order.
    column_decimator(double column_ms, std::vector<uint32_t> channels);

    // One sample at TIME_MS with COUNT values. A channel the sample does not
    // have is left out of its column. A sample older than the column being
    // filled (a clock that stepped back, two writers) counts in that column.
    void add(double time_ms, const float* values, uint32_t count);
    // Many samples at once, binned at TIME_MS: BOUNDS holds the least and
    // greatest value of each of COUNT items (NaN for none).
    void add_bounds(double time_ms, const float* bounds, uint32_t count);

    // The columns that changed since the last take, oldest first: every one
    // completed since, and the one being filled (which may change again and
    // then comes again). Values: per column, per channel, min then max; NaN
    // for a channel no sample of that column had.
    struct columns {
        std::vector<int64_t> numbers;
        std::vector<float> values;  // numbers.size() * channel_count() * 2
    };
    columns take();
    // How many columns the next take() returns.
    size_t pending() const { return done_.numbers.size() + (changed_ ? 1 : 0); }

    double column_ms() const { return column_ms_; }
    const std::vector<uint32_t>& channels() const { return channels_; }
    uint32_t channel_count() const { return static_cast<uint32_t>(channels_.size()); }

private:
    void enter(double time_ms);
    void start_column(int64_t number);
    void finish_column();

    double column_ms_;
    std::vector<uint32_t> channels_;
    bool filling_ = false;       // a column is open
    bool changed_ = false;       // the open column changed since the last take
    int64_t current_ = 0;        // its number
    std::vector<float> bounds_;  // its min, max per channel
    columns done_;               // completed since the last take
};

}  // namespace quorvel::viewer
