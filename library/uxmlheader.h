// The stream header: the XML document in a region's XML area that tells
// readers the stream's name, its sampling rate and the byte layout of its
// samples. The stored text is a fixed format, byte for byte: the compacted
// serialisation of the document, UTF-8, then a zero byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dataformat.h"
#include "stream_error.h"

namespace quorvel {

// A header operation that failed. `code` is what the C interface reports
// through errno: EINVAL for an empty header, EBADMSG for text that is not a
// well-formed header (malformed XML, a missing element, a "bytes" value that
// is not a decimal 32-bit integer), ENOSPC for a text that would not fit in
// the XML area.
class header_error : public stream_error {
public:
    using stream_error::stream_error;
};

// Sync points of the header generation (HEADER_GENERATION in regionlayout.h),
// tagged at both ends in uxmlheader.cpp as the ring's are in uadmmf.h:
//   [HEADER_BEGIN]    editor: odd store, then a release fence, then the text;
//                     reader: the copy, then an acquire fence, then the reload.
//   [HEADER_PUBLISH]  editor: the even store (release) after the text;
//                     reader: the acquire load before the copy.
//
// Where a header lives. In a mapped region (in_region): the XML area, the
// header generation word and the backing file whose byte lock serialises
// editors, so that a reader never parses a half-rewritten text and two
// editors never interleave. A bare buffer of XML_AREA_SIZE bytes (tests,
// fuzzers) has neither: reads copy it as it stands and edits write it
// without the protocol.
struct header_area {
    header_area(char* area) : text(area) {}  // NOLINT: a bare buffer converts implicitly
    // The header of the region mapped at REGION, backed by the descriptor FILE
    // (-1: no editor lock; read-only is enough for reading).
    static header_area in_region(void* region, int file);

    char* text;                      // XML_AREA_SIZE bytes
    uint32_t* generation = nullptr;  // region word HEADER_GENERATION, or none
    int file = -1;
};

// Positions of the header document's elements among their parent's
// children: the offset walk takes elements by these, not by their names.
inline constexpr int RESERVED = 0;      // "reserved" under the root
inline constexpr int FILESAMPLE = 1;    // "filesample" under the root
inline constexpr int STREAM_COUNT = 0;  // "stream_count" under "filesample"
inline constexpr int SAMPLE = 1;        // "sample" under "filesample"

// The description: what a stream's samples mean, beside the layout the
// header's other elements give. It is kept as one element, "description",
// placed after "filesample" as the root's third child:
//
//   <description format="float32" type="EEG" source_id="amp-7">
//     <channel unit="uV" label="Fp1"/> ... one per item, in item order
//     <event code="3" label="go cue"/> ... one per event code labelled
//   </description>
//
// The offset walk takes only the root's children 0 and 1, so it never
// reaches this element; the edits find "item_size", "data" and "stream" by
// name, none of which occurs in it, and write the whole document back, so
// they keep it. Readers ignore attributes and elements they do not know, and
// the edits keep those too: a later version may add fields.
//
// "string" items are the bytes of one UTF-8 text, NUL-padded (a text
// marker: the header's item count is the longest text in bytes); how every
// format is read is in sample_items.h.
enum class item_format { unknown, int8, int16, int32, float32, string };

// "int8", "int16", "int32", "float32", "string"; "" for unknown.
const char* format_name(item_format format);
// The format of that name; nullopt for any other text.
std::optional<item_format> format_named(std::string_view name);
// Bytes of one item of FORMAT: 1, 2, 4, 4, 1; 0 for unknown.
int32_t format_bytes(item_format format);

struct channel_description {
    std::string label;
    std::string unit;
    bool operator==(const channel_description&) const = default;
};

// What an event code of the stream's markers stands for. Code 0 marks
// nothing and has none; an "event" element whose code is no decimal 32-bit
// integer is not read.
struct event_label {
    int32_t code = 0;
    std::string label;
    bool operator==(const event_label&) const = default;
};

// The fields of a description, each optional: unknown and empty mean "not
// stated".
struct stream_details {
    item_format format = item_format::unknown;
    std::string type;                           // e.g. "EEG", "Markers"
    std::string source_id;                      // identifies the device or program behind the stream
    std::vector<channel_description> channels;  // none, or one per item
    std::vector<event_label> events;            // codes labelled, each once
    bool empty() const {
        return format == item_format::unknown && type.empty() && source_id.empty() && channels.empty() &&
               events.empty();
    }
    bool operator==(const stream_details&) const = default;
};

// What a header says about its stream, as plain values: the first element
// named "stream" in document order (the one the edits change) and the offset
// walk over the whole document. Every client takes these from here; none
// looks at the XML itself.
struct stream_description {
    bool has_stream = false;                   // the document has a "stream" element
    std::string name;                          // its "name" ("" when it has none)
    std::optional<std::string> sampling_rate;  // its "sampling_rate" as stored, when it has one
    std::optional<int32_t> items;              // its child "data"/"items", when a decimal 32-bit integer
    std::optional<int32_t> item_size;          // its child "item_size"/"value", likewise
    // Streams the offset walk visits: the child nodes of the element at
    // SAMPLE under FILESAMPLE (0 when there is none). The walk's record takes
    // the first MAX_STREAMS_IN_OFFSETS of them.
    int stream_count = 0;
    // The walk's result (fill_offsets). When it failed, offsets_code and
    // offsets_error say why (as header_error) and offsets holds the words
    // stored before the failure, the rest 0: the first offsets_filled int32
    // words of the record, in order (all of them when the walk completed).
    TQVOFFSETS offsets{};
    int offsets_filled = 0;
    int offsets_code = 0;
    std::string offsets_error;

    // The description element, when the header has one. details holds what
    // it states: format only when its "format" names one of the four (the
    // text as stored is format_text); channels as stored, which an edit of
    // the item count afterwards (ds_XMLSetDatasize) may leave at another
    // count than items.
    bool described = false;
    std::string format_text;
    stream_details details;

    // sampling_rate when it is a decimal integer of 64 bits.
    std::optional<int64_t> rate() const;
    // The item format to read items by: the description's when it states
    // one whose size is item_size; unknown otherwise, and for every header
    // without a description: such items are read by their size, as always.
    item_format format() const;
    // The channel labels and units when the description gives one per item.
    bool channels_match() const;
    // Record bytes of one sample by the walk (offsets.OFFSET), when the walk succeeded.
    std::optional<int32_t> sample_size() const;
};

// What a stream header says, from one consistent copy of its text.
struct parsed_header {
    std::string text;                // the stored text up to its zero byte
    bool terminated = false;         // false: the area holds no zero byte, the text runs to its end
    uint32_t generation = 0;         // the header generation the text was copied at (0 outside a region)
    int error_code = 0;              // 0 when parsed; else why not, as header_error's code
    std::string error;               // what() of that failure, empty when parsed
    stream_description description;  // empty unless parsed
};

// Reads the header and parses it, never changing the area. Failures are in
// error_code (EINVAL empty text; EBADMSG not well-formed XML 1.0, as a
// conforming parser decides, or a document type declaration; EAGAIN an edit
// in progress for over a second), not thrown.
parsed_header parse_stream_header(const header_area& area);

// The description of a header that parses; throws header_error with
// parse_stream_header's error_code otherwise.
stream_description describe_stream(const header_area& area);

// Builds the default header (sampling rate SR, stream name NAME taken as
// narrow text: valid UTF-8 as such, any other byte as the Latin-1 character of
// that code) and stores it at TOSTR, an XML area of XML_AREA_SIZE bytes. A
// name too long for the area is shortened at a character boundary until the
// text fits. Characters that XML 1.0 cannot carry even as references (the
// control characters U+0001-U+001F other than TAB, LF and CR, and U+FFFE,
// U+FFFF) are stored as U+2401-U+241F, their visible control pictures, and
// U+FFFD. Nothing is written if building fails.
void CREATEXMLHEADER(int32_t SR, const char* NAME, char* TOSTR);

// CREATEXMLHEADER into a region's area, as an edit: only when the text is
// still empty once the editor lock is held, so of several openers one writes.
// Returns whether it wrote.
bool create_default_header(const header_area& area, int32_t rate, const char* base_name);

// Compacts serialised text (drops CR, LF and space outside tags) and copies it
// with its zero byte into the XML area SX0 in one copy. Returns the number of
// text bytes. Throws header_error (ENOSPC), writing nothing, when the result
// would not fit in XML_AREA_SIZE bytes.
int32_t XMLTOSTR(const char* SX, char* SX0);

// The three operations behind the exported header functions. Each throws
// header_error on failure (codes as parse_stream_header, ENOSPC for a result
// that would not fit); the edits then leave the area byte for byte, and the
// walk leaves the fields it already filled. The walk fills at most ten
// streams; OFFSET still counts the rest. An edit whose result is the stored
// text writes nothing; any other edit writes the whole text under the
// generation protocol, so a reader of this library sees the old text or the
// new one, never a mix.
void set_datasize(const header_area& area, int32_t items, int32_t item_size);
void set_samplerate(const header_area& area, int32_t rate);
void fill_offsets(const header_area& area, TQVOFFSETS& offsets);
// The walk over a header already read: its description's offsets, or the
// header's or the walk's header_error (OFFSETS then as the walk left it).
void fill_offsets(const parsed_header& header, TQVOFFSETS& offsets);

// The header generation now (an acquire load of the region's word; 0 for a
// bare buffer). A reader that parsed the header at parsed_header::generation
// and finds another value here is reading under an edited header.
uint32_t header_generation(const header_area& area);

// Sets the description (replacing any) as an edit, through the generation
// protocol; empty DETAILS removes it, leaving the text a header without one
// has. Throws header_error, the area unchanged: EINVAL for a format whose
// size is not the header's item size, channels given whose count is not its
// item count, or a text field holding invalid UTF-8 or a control character
// other than TAB, LF and CR; EBADMSG as the other edits; ENOSPC when the
// header with this description would not fit in the XML area (nothing is
// ever cut short).
void set_description(const header_area& area, const stream_details& details);
// The item count and size, the rate (unchanged when nullopt) and the
// description in one edit, so that a reader sees the old header or all of
// the new one: how a writer declares its stream. Checks and throws as
// set_datasize and set_description.
void set_stream_header(const header_area& area, int32_t items, int32_t item_size, std::optional<int32_t> rate,
                       const stream_details& details);

// Replaces the whole header with TEXT, as an edit (editor lock, generation
// protocol): how a stream rebuilt from another machine's takes that header.
// Throws header_error, the area unchanged, for a TEXT that is no well-formed
// document (EINVAL empty, EBADMSG) or does not fit with its zero byte
// (ENOSPC). Writes nothing when TEXT is the stored text.
void replace_header(const header_area& area, std::string_view text);

}  // namespace quorvel
