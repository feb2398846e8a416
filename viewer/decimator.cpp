/*
 * Sorts samples into time columns and keeps a running min and max per channel in bounds_. Both add
 * methods go through enter, which opens the column, then widen its bounds; finish_column copies a
 * changed column to done_, and take hands done_ over. Slots in bounds_ follow the order of
 * channels_, not the item indexes.
 */
#include "decimator.h"

#include <cmath>
#include <limits>
#include <utility>

namespace quorvel::viewer {

// bounds_ is sized from the member channels_, which must stay declared before it: the parameter is
// already moved from.
column_decimator::column_decimator(double column_ms, std::vector<uint32_t> channels)
    : column_ms_(column_ms), channels_(std::move(channels)), bounds_(channels_.size() * 2) {}

void column_decimator::start_column(int64_t number) {
    current_ = number;
    filling_ = true;
    for (size_t c = 0; c < channels_.size(); ++c) {
        // Starting inverted lets the first value replace both bounds; min above max then marks a
        // channel without values.
        bounds_[2 * c] = std::numeric_limits<float>::infinity();
        bounds_[2 * c + 1] = -std::numeric_limits<float>::infinity();
    }
}

void column_decimator::finish_column() {
    // A column that take already copied and nothing touched since is not pushed twice.
    if (!filling_ || !changed_) return;
    done_.numbers.push_back(current_);
    for (size_t c = 0; c < channels_.size(); ++c) {
        const bool seen = bounds_[2 * c] <= bounds_[2 * c + 1];
        done_.values.push_back(seen ? bounds_[2 * c] : std::numeric_limits<float>::quiet_NaN());
        done_.values.push_back(seen ? bounds_[2 * c + 1] : std::numeric_limits<float>::quiet_NaN());
    }
    changed_ = false;
}

// Makes the column of TIME_MS the one being filled, unless it is older.
void column_decimator::enter(double time_ms) {
    // floor, not a bare cast, keeps negative times in order: with 10 ms columns, 25 gives 2 and -5
    // gives -1.
    const auto number = static_cast<int64_t>(std::floor(time_ms / column_ms_));
    if (!filling_) {
        start_column(number);
    } else if (number > current_) {
        // Must come before start_column, which overwrites current_ and bounds_.
        finish_column();
        start_column(number);
    }
    changed_ = true;
}

void column_decimator::add(double time_ms, const float* values, uint32_t count) {
    enter(time_ms);
    for (size_t c = 0; c < channels_.size(); ++c) {
        if (channels_[c] >= count) continue;
        const float v = values[channels_[c]];
        if (std::isnan(v)) continue;
        // Two separate tests, since a column's first value has to set both bounds.
        if (v < bounds_[2 * c]) bounds_[2 * c] = v;
        if (v > bounds_[2 * c + 1]) bounds_[2 * c + 1] = v;
    }
}

void column_decimator::add_bounds(double time_ms, const float* bounds, uint32_t count) {
    enter(time_ms);
    for (size_t c = 0; c < channels_.size(); ++c) {
        if (channels_[c] >= count) continue;
        const float least = bounds[2 * channels_[c]];
        const float greatest = bounds[2 * channels_[c] + 1];
        if (std::isnan(least)) continue;
        if (least < bounds_[2 * c]) bounds_[2 * c] = least;
        if (greatest > bounds_[2 * c + 1]) bounds_[2 * c + 1] = greatest;
    }
}

column_decimator::columns column_decimator::take() {
    const bool keep_open = filling_;
    finish_column();
    columns out = std::exchange(done_, {});
    // The open column stays open: its bounds go on growing, and it is sent
    // again whole when it changes.
    filling_ = keep_open;
    return out;
}

}  // namespace quorvel::viewer
