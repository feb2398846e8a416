#include "stream_feed.h"

#include <time.h>

#include <cstddef>
#include <cstring>
#include <exception>

#include "uxmlheader.h"
#include "frame_layout.h"

namespace quorvel::viewer {

namespace {

// Samples taken out of the ring per read_batch call.
constexpr size_t BATCH_ROWS = 64;
// History kept: the longest window a page may ask for, a little more, and
// at most this many samples and bytes (each sample's point and its values)
// whatever the stream's rate and width. What a wide or fast stream wrote
// before that, within HISTORY_MS, is kept binned in at most BINNED_BYTES.
constexpr double HISTORY_MS = MAX_WINDOW_MS + 1000.0;
constexpr size_t HISTORY_SAMPLES = size_t{1} << 20;
constexpr size_t HISTORY_BYTES = size_t{64} << 20;
constexpr size_t BINNED_BYTES = size_t{16} << 20;

// What a sample of the history takes: its point, and its values with the
// allocator's own words.
size_t bytes_of(const sample_point& s) {
    return sizeof(sample_point) + (s.values.empty() ? 0 : 16 + s.values.size() * sizeof(float));
}
constexpr size_t HISTORY_MARKERS = 1000;
constexpr double RATE_SPAN_MS = 1000;
// How often the stream's file is looked at: a stream removed, or made anew,
// is found within this long.
constexpr double FILE_CHECK_MS = 1000;
// A chunk is spread over at most this long before its stamp; rows beyond
// stay at the stamp.
constexpr double MAX_SPREAD_MS = 2000;
// A chunk goes on from the one before it when it came at most this late.
constexpr double MAX_LAG_MS = 250;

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
    : stream_(std::move(stream)),
      rows_(BATCH_ROWS * MAX_SAMPLE_BYTES),
      info_(BATCH_ROWS),
      older_(HISTORY_MS, BINNED_BYTES),
      opened_ms_(now_ms) {
    // What the ring still holds is the start of the history.
    if (open(now_ms)) handle_->rewind(static_cast<uint32_t>(handle_->H->ITEMS));
    file_checked_ms_ = now_ms;
    read_batches(now_ms);
}

bool stream_feed::open(double) {
    std::unique_ptr<TMMFHANDLE> fresh;
    try {
        fresh = open_stream(stream_.c_str(), open_mode::must_exist);
    } catch (const std::exception& e) {
        error_ = e.what();
        return false;
    }
    if (fresh->TAILN < 0) {
        error_ = "all sixteen reader slots are held by live readers";
        return false;
    }
    if (handle_) {
        lost_before_ += handle_->lost();
        torn_before_ += handle_->torn();
    }
    handle_ = std::move(fresh);
    error_.clear();
    gone_ = false;
    decoded_header_ = false;
    return true;
}

// Once a second: a stream that could not be opened is tried again, and one
// whose file was removed (and perhaps made anew) is found out, as every
// reader of the library finds it.
void stream_feed::look_at_file(double now_ms) {
    if (now_ms - file_checked_ms_ < FILE_CHECK_MS) return;
    file_checked_ms_ = now_ms;
    if (!handle_) {
        if (open(now_ms)) handle_->read_from_start();
        return;
    }
    switch (handle_->file_state()) {
        case stream_file::same: return;
        case stream_file::removed: gone_ = true; return;
        case stream_file::replaced: {
            // What the old file still holds unread is read first.
            read_batches(now_ms);
            if (!open(now_ms)) {
                gone_ = true;  // made anew, but not to be had yet: looked at again in a second
                return;
            }
            handle_->read_from_start();
            ++remade_;
            last_stamp_ms_ = -1;  // its sample numbers start anew
            return;
        }
    }
}

size_t stream_feed::read_new(double now_ms) {
    const size_t before = samples_;
    look_at_file(now_ms);
    read_batches(now_ms);
    const auto n = static_cast<size_t>(samples_ - before);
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
    // The layout of the items, and the rate, from the header whenever its
    // generation word moved (an edit, or another writer's description).
    if (const uint32_t generation = header_generation(*handle_); !decoded_header_ || generation != generation_) {
        const parsed_header header = parse_stream_header(header_of(*handle_->H));
        if (header.error_code == 0) {
            decoder_ = sample_decoder(header.description);
            const std::optional<int64_t> rate = header.description.rate();
            period_ms_ = rate && *rate > 0 ? 1000.0 / static_cast<double>(*rate) : 0;
            generation_ = header.generation;
            decoded_header_ = true;
        }
    }
    size_t total = 0;
    for (;;) {
        const size_t got = handle_->read_batch(rows_.data(), MAX_SAMPLE_BYTES, BATCH_ROWS, info_.data());
        for (size_t i = 0; i < got; ++i) {
            uint8_t* row = rows_.data() + i * MAX_SAMPLE_BYTES;
            // Past a short payload the record reads as zeros, as every client reads it.
            if (info_[i].size < MAX_SAMPLE_BYTES) std::memset(row + info_[i].size, 0, MAX_SAMPLE_BYTES - info_[i].size);
            decode(row, info_[i].size, info_[i].number, now_ms);
        }
        total += got;
        if (got < BATCH_ROWS) break;
    }
    samples_ += total;
    place();
    commit();
    trim();
    return total;
}

void stream_feed::decode(const uint8_t* record, uint32_t size, uint64_t number, double now_ms) {
    arrival a;
    sample_point& point = a.point;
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
    a.stamp_ms = point.time_ms;
    point.event = decoder_.event_of(record, size);
    const sample_items items = decoder_.decode(record, size);
    a.of_stream = items.of_stream();
    if (!a.of_stream) {
        // Another layout: no sample of the signal; its event still marks.
        ++other_layout_;
        if (point.event == 0) return;
    } else if (items.type == item_type::text) {
        // A text marker: a marker of its own, not a value to plot.
        a.text = utf8_repaired(items.text());
    } else {
        point.values.resize(static_cast<size_t>(items.count));
        for (int32_t i = 0; i < items.count; ++i)
            point.values[static_cast<size_t>(i)] = static_cast<float>(items.value(i));
    }
    arrivals_read_.push_back(std::move(a));
}

// A writer of a regular stream that writes a chunk stamps its rows alike.
// Rows of consecutive numbers with one receive stamp are laid out at the
// header's rate, as they were sampled: on from the rows before them when
// that puts them at most MAX_LAG_MS behind their stamp (a writer that sends
// its chunks late) or ahead of it (one whose chunks come a little early, or
// whose clock runs a little fast: ending them at their stamp would draw
// them back over the rows before), else ending at their stamp. A sample
// alone with its stamp stays at it.
void stream_feed::place() {
    if (period_ms_ <= 0 || period_ms_ > MAX_SPREAD_MS) return;
    const size_t n = arrivals_read_.size();
    size_t i = 0;
    while (i < n) {
        const arrival& first = arrivals_read_[i];
        const bool continues = last_stamp_ms_ >= 0 && first.point.number != 0 && first.point.number == last_number_ + 1;
        size_t end = i + 1;
        while (end < n && first.point.number != 0 && arrivals_read_[end].stamp_ms == first.stamp_ms &&
               arrivals_read_[end].point.number == arrivals_read_[end - 1].point.number + 1 &&
               static_cast<double>(end - i) * period_ms_ < MAX_SPREAD_MS)
            ++end;
        const double rows = static_cast<double>(end - i);
        double start = first.stamp_ms - (rows - 1) * period_ms_;
        if (continues && first.stamp_ms == last_stamp_ms_) {
            start = last_time_ms_ + period_ms_;  // the rest of a chunk the last read began
        } else if (continues && end - i > 1) {
            const double next = last_time_ms_ + period_ms_;
            if (next >= start - MAX_LAG_MS && next <= start + MAX_LAG_MS) start = next;
        }
        for (size_t j = i; j < end; ++j)
            arrivals_read_[j].point.time_ms = start + static_cast<double>(j - i) * period_ms_;
        const arrival& last = arrivals_read_[end - 1];
        last_stamp_ms_ = last.stamp_ms;
        last_number_ = last.point.number;
        last_time_ms_ = last.point.time_ms;
        i = end;
    }
}

void stream_feed::commit() {
    for (arrival& a : arrivals_read_) {
        sample_point& point = a.point;
        if (point.event != 0 || !a.text.empty()) {
            markers_.push_back({++markers_read_, point.time_ms, point.event, point.number, std::move(a.text)});
            if (markers_.size() > HISTORY_MARKERS) markers_.pop_front();
        }
        if (!a.of_stream) continue;
        history_bytes_ += bytes_of(point);
        history_.push_back(std::move(point));
    }
    arrivals_read_.clear();
}

void stream_feed::trim() {
    if (history_.empty()) return;
    const double oldest = history_.back().time_ms - HISTORY_MS;
    while (history_.size() > 1 &&
           (history_.front().time_ms < oldest || history_.size() > HISTORY_SAMPLES || history_bytes_ > HISTORY_BYTES)) {
        const sample_point& s = history_.front();
        if (s.time_ms >= oldest) older_.add(s.time_ms, s.values.data(), static_cast<uint32_t>(s.values.size()));
        history_bytes_ -= bytes_of(s);
        history_.pop_front();
        ++trimmed_;
    }
    older_.trim(oldest);
    while (!markers_.empty() && markers_.front().time_ms < oldest) markers_.pop_front();
}

}  // namespace quorvel::viewer
