#include "stream_feed.h"

#include <time.h>

#include <cstddef>
#include <cstring>
#include <exception>

#include "uxmlheader.h"
#include "wire.h"

namespace quorvel::viewer {

namespace {

// Samples taken out of the ring per read_batch call.
constexpr size_t BATCH_ROWS = 64;
// History kept: the longest window a page may ask for, a little more, and
// at most this many values (4 MiB) whatever the stream's rate and width.
constexpr double HISTORY_MS = MAX_WINDOW_MS + 1000.0;
constexpr size_t HISTORY_VALUES = size_t{1} << 20;
constexpr size_t HISTORY_MARKERS = 1000;
constexpr double RATE_SPAN_MS = 1000;
// How often the header is read again for the item format: an edit shows
// within this long.
constexpr double FORMAT_CHECK_MS = 1000;

template <class T>
T field(const uint8_t* record, size_t offset) {
    T value;
    std::memcpy(&value, record + offset, sizeof value);
    return value;
}

// The items of a sample record as numbers: the count and size its own
// fields state, as far as the copied bytes hold them; 4-byte items as
// float32 where the header's description says so, else as integers.
std::vector<float> items_of(const uint8_t* record, uint32_t size, item_format format) {
    constexpr size_t data = offsetof(TSTREAMSAMPLE, BUF.BUFC);
    if (size <= data) return {};
    const auto count = field<int32_t>(record, offsetof(TSTREAMSAMPLE, NITEMS));
    const auto item_size = field<int32_t>(record, offsetof(TSTREAMSAMPLE, BUF.ITEM_SIZE));
    if (count <= 0 || (item_size != 1 && item_size != 2 && item_size != 4)) return {};
    const size_t fits = (size - data) / static_cast<size_t>(item_size);
    const size_t n = std::min(static_cast<size_t>(count), fits);
    std::vector<float> values(n);
    const uint8_t* items = record + data;
    for (size_t i = 0; i < n; ++i) {
        switch (item_size) {
            case 1: values[i] = static_cast<int8_t>(items[i]); break;
            case 2: values[i] = field<int16_t>(items, 2 * i); break;
            default:
                values[i] = format == item_format::float32 ? field<float>(items, 4 * i)
                                                           : static_cast<float>(field<int32_t>(items, 4 * i));
                break;
        }
    }
    return values;
}

}  // namespace

double clock_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

stream_feed::stream_feed(std::string stream, double now_ms)
    : stream_(std::move(stream)), rows_(BATCH_ROWS * MAX_SAMPLE_BYTES), info_(BATCH_ROWS), opened_ms_(now_ms) {
    try {
        handle_ = open_stream(stream_.c_str(), open_mode::must_exist);
    } catch (const std::exception& e) {
        error_ = e.what();
        return;
    }
    if (handle_->TAILN < 0) {
        handle_.reset();
        error_ = "all sixteen reader slots are held by live readers";
        return;
    }
    // What the ring still holds is the start of the history.
    handle_->rewind(static_cast<uint32_t>(handle_->H->ITEMS));
    read_batches(now_ms);
}

size_t stream_feed::read_new(double now_ms) {
    const size_t n = read_batches(now_ms);
    arrivals_.emplace_back(now_ms, n);
    while (!arrivals_.empty() && arrivals_.front().first <= now_ms - RATE_SPAN_MS) arrivals_.pop_front();
    fresh_ = std::min(n, history_.size());
    return fresh_;
}

double stream_feed::rate(double now_ms) const {
    size_t n = 0;
    for (const auto& [when, count] : arrivals_) n += count;
    const double span = std::min(RATE_SPAN_MS, now_ms - opened_ms_);
    return span > 0 ? static_cast<double>(n) * 1000.0 / span : 0;
}

size_t stream_feed::read_batches(double now_ms) {
    if (!handle_) return 0;
    if (now_ms - format_checked_ms_ >= FORMAT_CHECK_MS) {
        format_checked_ms_ = now_ms;
        format_ = parse_stream_header(header_of(*handle_->H)).description.format();
    }
    size_t total = 0;
    for (;;) {
        const size_t got = handle_->read_batch(rows_.data(), MAX_SAMPLE_BYTES, BATCH_ROWS, info_.data());
        for (size_t i = 0; i < got; ++i) append(rows_.data() + i * MAX_SAMPLE_BYTES, info_[i].size, info_[i].number, now_ms);
        total += got;
        if (got < BATCH_ROWS) break;
    }
    samples_ += total;
    trim();
    return total;
}

void stream_feed::append(const uint8_t* record, uint32_t size, uint64_t number, double now_ms) {
    sample_point point;
    point.number = number;
    if (size >= sizeof(int32_t)) {
        // Time stamps are ms modulo 2^32 on this clock: the newest sample
        // is the one the least time ago.
        const auto stamp = field<uint32_t>(record, offsetof(TSTREAMSAMPLE, TIMESTAMPRECV));
        const auto now = static_cast<uint32_t>(static_cast<uint64_t>(now_ms));
        const auto age = static_cast<int32_t>(now - stamp);
        point.time_ms = static_cast<double>(static_cast<uint64_t>(now_ms)) - age;
    } else {
        point.time_ms = now_ms;
    }
    if (size >= offsetof(TSTREAMSAMPLE, EVENT) + sizeof(int32_t))
        point.event = field<int32_t>(record, offsetof(TSTREAMSAMPLE, EVENT));
    point.values = items_of(record, size, format_);
    if (point.event != 0) {
        markers_.push_back({++markers_read_, point.time_ms, point.event, number});
        if (markers_.size() > HISTORY_MARKERS) markers_.pop_front();
    }
    history_values_ += point.values.size();
    history_.push_back(std::move(point));
}

void stream_feed::trim() {
    if (history_.empty()) return;
    const double oldest = history_.back().time_ms - HISTORY_MS;
    while (history_.size() > 1 && (history_.front().time_ms < oldest || history_values_ > HISTORY_VALUES)) {
        history_values_ -= history_.front().values.size();
        history_.pop_front();
    }
    while (!markers_.empty() && markers_.front().time_ms < oldest) markers_.pop_front();
}

}  // namespace quorvel::viewer
