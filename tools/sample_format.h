// How `tail` prints a sample record: its receive timestamp, event and item
// count, how many bytes the node carried, and its items as every client
// decodes them (sample_items.h).
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "dataformat.h"
#include "sample_items.h"

namespace quorvel::tool {

enum class sample_format { text, csv, jsonl };

// The names `--format` takes.
const std::map<std::string, sample_format>& sample_format_names();

// The column line that comes before the samples; nothing for jsonl.
void print_sample_heading(std::FILE* out, sample_format format);

// What a read said about a sample besides its bytes.
struct sample_facts {
    uint32_t bytes = 0;   // payload length; the fields beyond a shorter payload read 0
    uint64_t number = 0;  // its sample number, 0 = the writer stores none
    uint64_t lost = 0;    // samples lost just before it
};

// One line for RECORD, whose items are ITEMS. text and csv show the receive
// timestamp, event, item count and bytes, then the values (separated by
// spaces) or a text stream's text; jsonl also the sample number and the
// samples lost before, with "values" (numbers, null for a float that is no
// finite number) or "text", and "layout" for a record of another layout
// than the header's. A text is shown with its ill-formed UTF-8 as U+FFFD;
// in the text format as a JSON string, so that no control character of a
// stream reaches the terminal.
void print_sample(std::FILE* out, sample_format format, const TSTREAMSAMPLE& record, const sample_facts& facts,
                  const sample_items& items);

}  // namespace quorvel::tool
