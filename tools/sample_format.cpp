/*
 * Prints stream samples one line each, as aligned text, CSV or JSON lines. A format name is looked
 * up in the name table, and the resulting value selects the layout in both the heading and the
 * sample printer. The two must keep the same columns in the same order for text and CSV, while a
 * JSON line carries its own keys and so needs no heading.
 */
#include "sample_format.h"

#include <cinttypes>

namespace quorvel::tool {

const std::map<std::string, sample_format>& sample_format_names() {
    static const std::map<std::string, sample_format> names = {
        {"text", sample_format::text}, {"csv", sample_format::csv}, {"jsonl", sample_format::jsonl}};
    return names;
}

void print_sample_heading(std::FILE* out, sample_format format) {
    switch (format) {
        case sample_format::text: std::fprintf(out, "%10s  %11s  %6s  %5s\n", "receive_ms", "event", "items", "bytes"); break;
        case sample_format::csv: std::fprintf(out, "receive_ms,event,items,bytes\n"); break;
        case sample_format::jsonl: break;
    }
}

void print_sample(std::FILE* out, sample_format format, const TSTREAMSAMPLE& record, const sample_facts& facts) {
    const uint32_t bytes = facts.bytes;
    // The receive timestamp is the clock's unsigned bit pattern.
    const auto received = static_cast<uint32_t>(record.TIMESTAMPRECV);
    // A TIMESTAMPRECV of -1 comes out as 4294967295 in each of the formats.
    switch (format) {
        case sample_format::text:
            // Widths 10 and 11 hold the longest values, 4294967295 and -2147483648; a wider item
            // count shifts the line but is not cut.
            std::fprintf(out, "%10" PRIu32 "  %11" PRId32 "  %6" PRId32 "  %5" PRIu32 "\n", received, record.EVENT,
                         record.NITEMS, bytes);
            break;
        case sample_format::csv:
            std::fprintf(out, "%" PRIu32 ",%" PRId32 ",%" PRId32 ",%" PRIu32 "\n", received, record.EVENT, record.NITEMS,
                         bytes);
            break;
        case sample_format::jsonl:
            std::fprintf(out,
                         "{\"receive_ms\":%" PRIu32 ",\"event\":%" PRId32 ",\"items\":%" PRId32 ",\"bytes\":%" PRIu32
                         ",\"number\":%" PRIu64 ",\"lost\":%" PRIu64 "}\n",
                         received, record.EVENT, record.NITEMS, bytes, facts.number, facts.lost);
            break;
    }
}

}  // namespace quorvel::tool
