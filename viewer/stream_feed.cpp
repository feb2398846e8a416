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
// How often the header is read again for the items' layout: an edit shows
// within this long.
constexpr double FORMAT_CHECK_MS = 1000;

template <class T>
T field(const uint8_t* record, size_t offset) {
    T value;
    std::memcpy(&value, record + offset, sizeof value);
    return value;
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
        const parsed_header header = parse_stream_header(header_of(*handle_->H));
        if (header.error_code == 0) decoder_ = sample_decoder(header.description);
    }
    size_t total = 0;
    for (;;) {
        const size_t got = handle_->read_batch(rows_.data(), MAX_SAMPLE_BYTES, BATCH_ROWS, info_.data());
        for (size_t i = 0; i < got; ++i) {
            uint8_t* row = rows_.data() + i * MAX_SAMPLE_BYTES;
            // Past a short payload the record reads as zeros, as every client reads it.
            if (info_[i].size < MAX_SAMPLE_BYTES) std::memset(row + info_[i].size, 0, MAX_SAMPLE_BYTES - info_[i].size);
            append(row, info_[i].size, info_[i].number, now_ms);
        }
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
    point.event = decoder_.event_of(record, size);
    const sample_items items = decoder_.decode(record, size);
    std::string text;
    if (!items.of_stream()) {
        // Another layout: no sample of the signal; its event still marks.
        ++other_layout_;
        if (point.event == 0) return;
    } else if (items.type == item_type::text) {
        // A text marker: a marker of its own, not a value to plot.
        text = utf8_repaired(items.text());
    } else {
        point.values.resize(static_cast<size_t>(items.count));
        for (int32_t i = 0; i < items.count; ++i) point.values[static_cast<size_t>(i)] = static_cast<float>(items.value(i));
    }
    if (point.event != 0 || !text.empty()) {
        markers_.push_back({++markers_read_, point.time_ms, point.event, number, std::move(text)});
        if (markers_.size() > HISTORY_MARKERS) markers_.pop_front();
    }
    if (!items.of_stream()) return;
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
