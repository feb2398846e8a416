// The items of a sample record as every client reads them: the Python
// package, the recorder, the viewer and the tool all take a record's values
// from here, so one stream's bytes mean the same numbers (or text) to each.
//
// The rule. A stream's items are read in the format its description states
// ("int8", "int16", "int32", "float32", "string"), when that format's size
// is the header's item size. Without one they are read by their size:
// 1 byte as uint8, 2 bytes as int16, 4 bytes as int32. A "string" stream's
// items are the bytes of one UTF-8 text, NUL-padded: the text ends at its
// first NUL or at the record's item count.
//
// A record says its own item count and size (NITEMS, ITEM_SIZE at the
// header's offsets). Where they differ from the header's, the record is of
// another layout: a writer that did not declare its own, a marker written
// into a signal stream, or a sample taken between a header edit and a
// reader's look at it. Such a record is never one of the stream's samples:
// clients say and count it (Python with a LayoutWarning, the recorder in
// its footer and summary, the viewer beside its plot) and take at most its
// event. The one exception is the marker record (one 4-byte item of 0)
// in a stream whose header declares no items: every marker writer sends it,
// and it carries nothing but its event.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "uxmlheader.h"

namespace quorvel {

// What items are read as.
enum class item_type : uint8_t { uint8, int8, int16, int32, float32, text };
inline constexpr item_type ITEM_TYPES[] = {item_type::uint8, item_type::int8,    item_type::int16,
                                           item_type::int32, item_type::float32, item_type::text};

// The type items of ITEM_SIZE bytes are read as under FORMAT (the rule
// above); int32 for any size other than 1, 2 and 4 without a format.
item_type item_type_of(item_format format, int32_t item_size);
// "uint8", "int8", "int16", "int32", "float32", "string".
const char* item_type_name(item_type type);
// Bytes of one item: 1, 1, 2, 4, 4, 1.
int32_t item_type_bytes(item_type type);

// How a record stands to the header it is read under.
enum class record_layout {
    header,      // its count and size are the header's
    marker,      // the marker record in a stream without items: no items, its event
    other,       // another count or size, its own items readable as they stand
    unreadable,  // another count or size that the record cannot hold (or no item size of 1, 2, 4)
};

// One record's items, pointing into the record.
struct sample_items {
    record_layout layout = record_layout::header;
    item_type type = item_type::int32;  // of these items
    int32_t count = 0;                  // items at data (0 for a record of another layout that is unreadable)
    const uint8_t* data = nullptr;
    int32_t own_count = 0;  // what the record itself states
    int32_t own_size = 0;

    // A sample of the stream: of the header's layout (or the marker record).
    bool of_stream() const { return layout == record_layout::header || layout == record_layout::marker; }
    // Item I as a number (a text's bytes as uint8).
    double value(int32_t i) const;
    // A "string" record's text: its bytes up to the first NUL, as stored
    // (possibly not UTF-8: see utf8_valid and utf8_repaired).
    std::string_view text() const;
};

// Whether TEXT is well-formed UTF-8 (no overlong forms, no surrogates, no
// code point beyond U+10FFFF).
bool utf8_valid(std::string_view text);
// TEXT with every ill-formed sequence replaced by U+FFFD, one for each
// maximal invalid subpart (as Unicode recommends); TEXT itself when valid.
std::string utf8_repaired(std::string_view text);

// Decodes the records of one stream by its description. Built once per
// header (again when the header is edited); decode() is cheap and allocates
// nothing.
class sample_decoder {
public:
    // Items of a one-stream record at its usual offsets, read by size.
    sample_decoder();
    // The header's first stream: its item count, size and format, and the
    // offsets of its walk (the one-stream record's when the walk failed).
    explicit sample_decoder(const stream_description& d);

    item_type type() const { return type_; }
    int32_t items() const { return items_; }
    int32_t item_size() const { return item_size_; }
    // Whether the header declares items of a kind a record holds: a count
    // of 0 or more, of 1, 2 or 4 bytes (any size without items), within the
    // record. Otherwise a record holds what it can: items of those sizes
    // as many as fit (a record stating that count is of the header's
    // layout), items of any other size as their bytes (uint8).
    bool readable() const { return readable_; }
    // Items of the header's layout that decode() hands out: items(), or the
    // bytes of unreadable ones.
    int32_t count() const { return count_; }
    uint32_t data_offset() const { return data_; }
    uint32_t event_offset() const { return event_; }
    // Bytes a record buffer must hold for decode(): every field and the
    // header's items.
    uint32_t bytes_needed() const { return bytes_needed_; }

    // The items of the record at RECORD, of which the first SIZE bytes came
    // from the stream: the buffer holds at least bytes_needed() bytes, zero
    // past SIZE (a record shorter than its header's reads its missing items
    // as 0, and one too short to state its count and size reads as the
    // header says).
    sample_items decode(const void* record, uint32_t size) const;
    // Its event code (0 when the record is too short to hold one).
    int32_t event_of(const void* record, uint32_t size) const;

private:
    item_format format_ = item_format::unknown;
    item_type type_ = item_type::int32;
    int32_t items_ = 0;
    int32_t item_size_ = 0;
    int32_t count_ = 0;
    int32_t held_items_ = 0;  // of the header's items, those a record holds
    bool readable_ = true;
    uint32_t event_, data_items_, item_size_offset_, data_, bytes_needed_;
};

}  // namespace quorvel
