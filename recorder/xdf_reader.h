// Reading XDF back, chunk by chunk, as quorvel verify, repair and export do:
// what each stream holds, and where the file stops being whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "xdf_footer.h"

namespace quorvel::xdf {

struct stream_contents {
    uint32_t id = 0;
    std::string header_xml;
    std::string name, type, channel_format, source_id;
    uint32_t channel_count = 0;
    double nominal_srate = 0;
    size_t value_bytes = 0;  // of one value; 0 for strings

    uint64_t sample_count = 0;
    std::optional<double> first_stamp, last_stamp;
    std::vector<double> stamps;      // with keep_values
    std::string values;              // with keep_values: sample_count * channel_count values
    std::vector<std::string> texts;  // with keep_values, of a "string" stream: channel_count texts a sample
    std::vector<clock_offset> clock_offsets;

    // From the header's <quorvel>: the stream it records, the number of
    // its first sample, the stream it is the events of (0: none).
    std::string recorded_stream;
    std::optional<uint64_t> first_number;
    uint32_t events_of = 0;
    std::string recorded_file;    // a local stream's backing file, as the recorder identified it
    std::string recorded_header;  // the stream's own header text

    // A final footer, with nothing of the stream after it.
    bool has_footer = false;
    std::string footer_xml;
    std::optional<uint64_t> footer_sample_count;
    std::optional<footer_counts> counts;
    // The last note or final footer, and the samples stored before it.
    std::optional<footer_counts> note;
    uint64_t samples_at_note = 0;

    // The number of the last sample stored (recorded_last_number), and of
    // the last one seen: the final footer's, else the last stored. Known
    // for the recorder's streams, from the header's first number, the notes
    // and the samples after them.
    std::optional<uint64_t> recorded_last_number() const;
    std::optional<uint64_t> last_number() const;
};

// Where one whole chunk lies in the file.
struct chunk_span {
    uint64_t offset = 0;
    uint64_t size = 0;  // of the whole chunk, its length field included
    uint16_t tag = 0;
    uint32_t stream_id = 0;  // 0 for the tags without one
};

struct file_contents {
    uint64_t file_size = 0;
    uint64_t whole_end = 0;  // the end of the last whole chunk
    uint64_t chunks = 0;
    uint64_t boundaries = 0;
    std::string file_header_xml;
    // The local streams the FileHeader says the recording was to take
    // (<quorvel><stream>), and of them those with no stream in the file:
    // recorded, and given no sample.
    std::vector<std::string> asked_streams;
    std::vector<std::string> streams_without_samples() const;
    // Its ClockOffset chunks give their collection times on the recorder's
    // clock: a file of quorvel record from before it took the field's
    // convention, told by a FileHeader without the recorder's version.
    // verify --repair rewrites them.
    bool offsets_on_recorder_clock = false;
    std::vector<stream_contents> streams;  // in the order their headers come
    std::vector<chunk_span> spans;         // every whole chunk, in file order
    // Empty for a whole file; else where and how it stops being one (from
    // whole_end on), or which streams lack their footer.
    std::string damage;

    bool whole() const { return damage.empty(); }
    stream_contents* find(uint32_t id);
};

// STAMP of stream S of FILE on the recorder's clock: plus the stream's clock
// offset at its moment, interpolated along a line between the two offsets
// collected around it (the clocks drift apart between them), the nearest
// one before the first and after the last; a stream without offsets is on
// the recorder's clock already. The one mapping of every tool that puts
// streams on one clock.
double on_recorder_clock(const file_contents& file, const stream_contents& s, double stamp);

// Whether repair_file rewrites FILE's clock offsets to the field's
// convention: offsets on the recorder's clock, and a stream that has some.
bool offsets_to_rewrite(const file_contents& file);

// What a file holds of stream S, as the facts of a footer that ends it
// where the file ends: its samples, stamps and clock offsets, and the counts
// of its last footer or note (the samples stored after a note seen too),
// with the number of its last sample where the file tells it.
footer_facts recorded_facts(const stream_contents& s);

// Reads the SIZE bytes at DATA as a file's contents (NAME for messages): as
// read_file, from memory. Every length and count in them is checked against
// what is there before it is used.
file_contents read_contents(const uint8_t* data, uint64_t size, const std::string& name, bool keep_values = false);

// Reads PATH. Throws std::runtime_error when it cannot be read at all or is
// no XDF file; a file cut or damaged after its magic is read as far as it is
// whole, and said so in damage.
file_contents read_file(const std::string& path, bool keep_values = false);

// Cuts PATH back to its last whole chunk and appends the footers that are
// missing, keeping the file as it was under PATH.orig, made whole or not at
// all, never through a link (refused when that name exists, unless it is
// the copy an earlier repair of this file kept: the repair then goes on
// from it). Refused, with file_error(ENOSPC) and nothing changed, when the
// disk has no room for the copy and the repaired file. A stream left with a header but no samples (a file cut between
// the two) is left out, by writing the file anew: some readers fail on such
// a stream; so are the clock offsets of a file that has them on the
// recorder's clock (offsets_to_rewrite), in every ClockOffset chunk and
// footer. Returns the contents as they were; does nothing to a whole file
// whose offsets follow the field's convention.
file_contents repair_file(const std::string& path);

}  // namespace quorvel::xdf
