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

// One line for RECORD, of which the node carried BYTES bytes (the fields
// beyond a shorter payload read 0).
void print_sample(std::FILE* out, sample_format format, const TSTREAMSAMPLE& record, uint32_t bytes);

}  // namespace quorvel::tool
