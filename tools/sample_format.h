// How `tail` prints a sample record: its receive timestamp, event and item
// count, and how many bytes the node carried.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "dataformat.h"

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

// One line for RECORD. text and csv show the receive timestamp, event, item
// count and bytes; jsonl also the sample number and the samples lost before.
void print_sample(std::FILE* out, sample_format format, const TSTREAMSAMPLE& record, const sample_facts& facts);

}  // namespace quorvel::tool
