// One stream as the viewer reads it: a reader slot of its own for as long
// as a page shows the stream, the last minute of its samples as numbers to
// plot, its markers, and what its reader counts (rate, lost, torn).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "binned_history.h"
#include "uadrtl.h"
#include "sample_items.h"
#include "uxmlheader.h"

namespace quorvel::viewer {

struct sample_point {
    double time_ms = 0;   // its write time on the server's clock
    uint64_t number = 0;  // 0: its writer stores none
    int32_t event = 0;
    std::vector<float> values;  // its items, decoded as every client decodes them
};

struct marker {
    uint64_t sequence = 0;  // 1, 2, ... in the order this feed read them
    double time_ms = 0;
    int32_t code = 0;
    uint64_t number = 0;
    // A text marker's text (valid UTF-8: ill-formed bytes read as U+FFFD);
    // empty for an integer marker. The DATA frame does not carry it yet.
    std::string text;
};

// The server's clock in ms, with fractions: CLOCK_MONOTONIC, the clock the
// library stamps samples with (as ms modulo 2^32).
double clock_ms();

class stream_feed {
public:
    // Opens STREAM (an existing one; nothing is created) and claims a reader
    // slot, which the feed gives back when it goes. A feed that cannot read
    // says why in error(), and reads nothing. The newest samples still in
    // the ring become its history at once.
    stream_feed(std::string stream, double now_ms);
    stream_feed(const stream_feed&) = delete;
    stream_feed& operator=(const stream_feed&) = delete;

    // Reads what arrived since the last call and appends it to history();
    // returns how many samples it appended (the newest in history()).
    size_t read_new(double now_ms);
    // What the last read_new appended.
    size_t fresh() const { return fresh_; }

    const std::string& stream() const { return stream_; }
    const std::string& error() const { return error_; }
    bool readable() const { return handle_ != nullptr; }
    // The stream's file was removed and no new one is there yet: what it
    // wrote stays shown, and a stream made anew under the name is read on.
    bool gone() const { return gone_; }
    // Times the stream was found made anew and read on from the new file.
    uint64_t remade() const { return remade_; }
    const std::deque<sample_point>& history() const { return history_; }
    // What of the last minute the history no longer holds, as bins of
    // least and greatest values: all older than history().
    const binned_history& older() const { return older_; }
    // The place in the feed's count of samples of history().front(): the
    // samples the history let go of before it.
    uint64_t first_index() const { return trimmed_; }
    const std::deque<marker>& markers() const { return markers_; }
    uint64_t last_marker() const { return markers_read_; }

    double rate(double now_ms) const;
    uint64_t samples() const { return samples_; }
    uint64_t lost() const { return lost_before_ + (handle_ ? handle_->lost() : 0); }
    uint64_t torn() const { return torn_before_ + (handle_ ? handle_->torn() : 0); }
    // Records of another item count or size than the header's: not plotted
    // (their events are markers).
    uint64_t other_layout() const { return other_layout_; }
    double newest_ms() const { return history_.empty() ? -1 : history_.back().time_ms; }
    uint32_t items() const { return history_.empty() ? 0 : static_cast<uint32_t>(history_.back().values.size()); }
    int32_t slot() const { return handle_ ? handle_->TAILN : -1; }
    // 1000 / the header's rate; 0 for an irregular stream.
    double period_ms() const { return period_ms_; }

private:
    // A sample read and not yet in the history: its receive stamp as read,
    // before place() spreads a chunk's rows over the time they were sampled.
    struct arrival {
        sample_point point;
        double stamp_ms;
        std::string text;
        bool of_stream;
    };

    bool open(double now_ms);
    void look_at_file(double now_ms);
    size_t read_batches(double now_ms);
    void decode(const uint8_t* record, uint32_t size, uint64_t number, double now_ms);
    void place();
    void commit();
    void trim();

    std::string stream_;
    std::string error_;
    std::unique_ptr<TMMFHANDLE> handle_;
    bool gone_ = false;
    uint64_t remade_ = 0;
    uint64_t lost_before_ = 0;  // by the files of the stream replaced since
    uint64_t torn_before_ = 0;
    uint32_t generation_ = 0;  // of the header the decoder was made from
    bool decoded_header_ = false;
    double period_ms_ = 0;  // 1000 / the header's rate; 0: irregular
    std::vector<arrival> arrivals_read_;
    // The newest sample in the history, for a chunk that goes on in the next read.
    double last_stamp_ms_ = -1;
    uint64_t last_number_ = 0;
    double last_time_ms_ = 0;
    std::vector<uint8_t> rows_;
    std::vector<batch_sample> info_;
    std::deque<sample_point> history_;
    uint64_t trimmed_ = 0;
    size_t history_bytes_ = 0;  // what the history takes, by the bound's count
    binned_history older_;
    std::deque<marker> markers_;
    uint64_t markers_read_ = 0;
    uint64_t samples_ = 0;
    size_t fresh_ = 0;
    double opened_ms_ = 0;
    sample_decoder decoder_;  // of the items, by the header
    uint64_t other_layout_ = 0;
    double file_checked_ms_ = -1e300;
    std::deque<std::pair<double, size_t>> arrivals_;  // (read time, samples) over the last second
};

}  // namespace quorvel::viewer
