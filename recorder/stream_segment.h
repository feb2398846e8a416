// One stream id of a recording (and its companion of events): a run of one
// source's samples under one header layout and one clock. Local and remote
// sources both feed their samples through one; it builds the chunks and
// pushes them to the queue.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "chunk_queue.h"
#include "record_options.h"
#include "sample_items.h"
#include "uxmlheader.h"
#include "xdf_footer.h"
#include "xdf_reader.h"
#include "xdf_writer.h"

namespace quorvel::recorder {

// Read once when the recording starts: the recorder's clock against UTC,
// and the host, for every stream's header.
struct recording_anchor {
    uint64_t monotonic_ms = 0;
    std::string utc;  // ISO 8601, milliseconds, Z
    std::string host;
    static recording_anchor now();
};

// What the sources share with the engine.
struct recording_context {
    chunk_queue& queue;
    std::atomic<uint32_t>& next_stream_id;
    const std::atomic<bool>& stop;  // finish: read what is there, then the footers
    const record_options& options;
    recording_anchor anchor;
    // The file as it was when an append began (null for a new file): the
    // streams a source goes on with.
    const xdf::file_contents* appending = nullptr;
    // Of its streams, the ones given their footer as the append began.
    std::set<uint32_t> ended_streams;
};

// The recorder's clock, milliseconds of CLOCK_MONOTONIC (the writers' clock,
// whose low 32 bits they store).
uint64_t monotonic_ms();
// The same clock in seconds, to the nanosecond.
double monotonic_seconds();
// A new random UUID (version 4), as text: a stream header's uid.
std::string new_uid();
// The stamp STAMP (the low 32 bits of a clock value) as the full value
// nearest NOW: stamps are unwrapped past 2^32 ms with the recorder's clock.
uint64_t unwrap_ms(uint32_t stamp, uint64_t now);

// What a stream header says about a sample's layout.
struct source_layout {
    std::string name;
    std::string rate_text = "0";  // as the header writes it
    double rate = 0;
    int32_t items = 0;
    int32_t item_size = 0;
    item_format format = item_format::unknown;  // the description's, when its size is item_size
    stream_details details;                     // type, source id, channel labels and units
    bool labelled = false;                      // details.channels has one per item
    std::string header_text;
    uint32_t generation = 0;  // of the header text read
    sample_decoder decoder;   // how its records' items are read

    bool same_layout(const source_layout& other) const;
    // Whether its samples carry values; a layout without (0 items) is a
    // marker stream's: its event codes are stored.
    bool has_values() const { return decoder.count() > 0; }
    // A text stream: one string per sample.
    bool of_texts() const { return has_values() && decoder.type() == item_type::text; }
    // The channels as stored: one per item (one for a text).
    uint32_t channel_count() const;
    // The XDF channel format of the items' type; uint8 items, which XDF has
    // no format for, as int16, every value kept.
    const char* channel_format() const;
};

// The layout HEADER gives; DEFAULT_NAME is the XDF name where it names none.
source_layout layout_of(const parsed_header& header, const std::string& default_name);

// Counters of one source's stream for progress lines, stored by the thread
// that feeds it and read by the writer thread (relaxed: nothing is read on
// their strength).
struct stream_counters {
    std::atomic<uint64_t> samples{0}, lost{0}, keep_alives{0}, events{0}, other_layout{0};
};

// Where a segment's samples come from, for its StreamHeader.
struct segment_origin {
    std::string stream;      // the stream as the recording names it (the local name, or the remote one)
    std::string source_id;   // the XDF source_id when the description gives none: stable across restarts
    std::string timestamps;  // what the stamps are, in words
    // A remote source: the publisher's endpoint and run id (hexadecimal).
    std::string endpoint;
    std::string run;
    // A local stream: its backing file as device:inode on this boot
    // (boot id), which tells an append whether it is still the file recorded.
    std::string file = {};
    // The machine the stream comes from, as the header's hostname names it.
    std::string hostname = {};
    // The stream header's created_at: the segment's start, seconds of the
    // source's own clock (the clock its stamps are of).
    double created_at = 0;
};

// A stream of the file being appended to that this segment goes on with:
// its ids, what the file holds of it, and the number of the last sample
// seen (recorded, or skipped before a final footer).
struct resumed_stream {
    uint32_t id = 0;
    uint32_t events_id = 0;  // 0: it has no events stream yet
    xdf::footer_facts facts, event_facts;
    uint64_t last_number = 0;
    uint64_t last_stored = 0;  // of the last sample the file holds
};

class stream_segment {
public:
    // A new stream id, or, with RESUMED, the stream it goes on with (its
    // header is in the file already).
    stream_segment(recording_context& context, segment_origin origin, source_layout layout, stream_counters& counters,
                   const resumed_stream* resumed = nullptr);

    const source_layout& layout() const { return layout_; }
    // The header text changed without changing the layout.
    void set_header_text(std::string text) { layout_.header_text = std::move(text); }

    // ROW: one sample record, MAX_SAMPLE_BYTES (zeros past the SIZE bytes
    // the sample has); NUMBER its sample number, LOST_BEFORE the samples
    // missed just before it, STAMP its time stamp in seconds. A record of
    // another layout than the header's is counted (footer and summary), not
    // stored as a sample: only its event goes to the events stream (to the
    // stream itself in a marker stream).
    void add(const uint8_t* row, uint32_t size, uint64_t number, uint64_t lost_before, double stamp);
    // A ClockOffset chunk: at COLLECTION_TIME (seconds of the stream's own
    // clock, as the field's readers take it: the recorder's time minus
    // OFFSET) a stamp of this stream plus OFFSET is the recorder's time,
    // within UNCERTAINTY (in the footer). Written after the stream's header,
    // which waits for its first samples.
    void add_clock_offset(double collection_time, double offset, double uncertainty);
    bool has_clock_offsets() const { return !facts_.clock_offsets.empty(); }
    // Whether it has stored a sample (keep-alives skipped are none).
    bool has_samples() const { return facts_.sample_count > 0; }
    // Pushes what has gathered when it is big or old enough (or ALWAYS).
    void push(bool always);
    // The footers, with LOST samples lapped and TORN copies skipped since the
    // segment began; the segment is then done.
    void finish(uint64_t lost, uint64_t torn);

private:
    std::string header_xml(uint32_t this_id, bool of_events, uint64_t first_number) const;

    recording_context& context_;
    segment_origin origin_;
    source_layout layout_;
    stream_counters& counters_;
    uint32_t id_;
    uint32_t events_id_ = 0;
    xdf::samples_builder samples_, events_;
    std::string values_;   // one sample's values in the channel format
    std::string pending_;  // chunks not yet pushed
    // Each header goes right before its stream's first samples chunk, with
    // the clock offsets gathered until then; empty once pushed.
    std::string samples_header_, events_header_;
    bool header_written_ = false;
    std::optional<std::chrono::steady_clock::time_point> oldest_unpushed_;
    xdf::footer_facts facts_, event_facts_;
    // Each XDF stream's uid, new for every recording of a stream: the
    // samples' and the events' companion.
    std::string uid_ = new_uid(), events_uid_ = new_uid();

    // Where the stream stands in sample numbers, so that the file tells it
    // without its footer (a killed recorder): the number of the last sample
    // seen and stored, and the one a reader of the file works out from the
    // samples stored (the header's first number, the last note). When they
    // differ after a chunk, a note follows it. The counts as they were when
    // the last sample was stored go into the note.
    uint64_t seen_last_ = 0, stored_last_ = 0, derived_last_ = 0;
    struct counts_then {
        uint64_t samples_seen = 0, keep_alives_skipped = 0, gap_count = 0, gaps = 0, lost = 0;
    } at_stored_;
    uint64_t lost_ = 0;                       // lost before samples, summed (torn copies included)
    uint64_t base_lost_ = 0, base_torn_ = 0;  // what the file counted before an append
    std::string note_chunk() const;
};

}  // namespace quorvel::recorder
