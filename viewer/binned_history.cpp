/*
 * Sorts samples into numbered bins of time and keeps the least and greatest value of every item in
 * each. The first sample fixes the item count and the bin width. After that add widens the newest
 * bin or opens a later one, dropping the oldest when the byte limit is passed, while trim drops
 * bins by age. Two deques run in step, with one number and 2 x items_ bounds for each bin, so they
 * must grow and shrink together.
 */
#include "binned_history.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quorvel::viewer {

void binned_history::add(double time_ms, const float* values, uint32_t count) {
    if (bin_ms_ == 0 || count != items_) {
        clear();
        items_ = count;
        // The bytes the whole span would take in bins of 1 ms. With 8 items a bin takes 8 + 64 =
        // 72 bytes; 600000 ms then need 43200000, and a limit of 4000000 gives 10.8, rounded up to
        // bins of 11 ms.
        const double per_ms = static_cast<double>(sizeof(int64_t) + 2 * sizeof(float) * count) * span_ms_;
        bin_ms_ = std::max(1.0, std::ceil(per_ms / static_cast<double>(bytes_limit_)));
    }
    const auto number = static_cast<int64_t>(std::floor(time_ms / bin_ms_));
    // A sample a little out of order (a clock that stepped back) counts in
    // the newest bin.
    if (numbers_.empty() || number > numbers_.back()) {
        numbers_.push_back(number);
        // None yet: NaN, which the first value replaces.
        for (uint32_t i = 0; i < items_; ++i) {
            bounds_.push_back(std::numeric_limits<float>::quiet_NaN());
            bounds_.push_back(std::numeric_limits<float>::quiet_NaN());
        }
        while (bytes() > bytes_limit_ && numbers_.size() > 1) drop_oldest();
    }
    float* bounds = &bounds_[(numbers_.size() - 1) * 2 * items_];
    for (uint32_t i = 0; i < count; ++i) {
        const float v = values[i];
        if (std::isnan(v)) continue;
        // Negated on purpose: a comparison with NaN is false, so the first value replaces the NaN
        // of a new bin.
        if (!(bounds[2 * i] <= v)) bounds[2 * i] = v;
        if (!(bounds[2 * i + 1] >= v)) bounds[2 * i + 1] = v;
    }
    if (time_ms > newest_ms_) newest_ms_ = time_ms;
}

void binned_history::trim(double oldest_ms) {
    while (!numbers_.empty() && (static_cast<double>(numbers_.front()) + 1) * bin_ms_ < oldest_ms) drop_oldest();
}

void binned_history::drop_oldest() {
    numbers_.pop_front();
    bounds_.erase(bounds_.begin(), bounds_.begin() + 2 * items_);
}

// Keeps bin_ms_ and items_, so later samples with the same count go on with the same bin width.
void binned_history::clear() {
    numbers_.clear();
    bounds_.clear();
    newest_ms_ = -1e300;
}

}  // namespace quorvel::viewer
