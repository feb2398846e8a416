// The StreamFooter text: the first and last time stamp and the sample count
// that every reader knows, the clock offsets, and, in a <quorvel> element
// that other readers pass over, what the recorder knows of what it missed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "xdf_reader.h"

namespace quorvel::xdf {

// Gaps listed one by one; past them a footer gives only their count.
inline constexpr size_t MAX_LISTED_GAPS = 1000;

struct footer_facts {
    std::optional<double> first_stamp, last_stamp;
    uint64_t sample_count = 0;
    std::vector<clock_offset> clock_offsets;
    footer_counts counts;
};

std::string footer_xml(const footer_facts& facts);
// What a file holds of stream S, as the facts of a footer that ends it
// where the file ends: its samples, stamps and clock offsets, and the counts
// of its last footer or note (the samples stored after a note seen too),
// with the number of its last sample where the file tells it.
footer_facts recorded_facts(const stream_contents& s);
// The counts of a footer's <quorvel> element, if it has one.
std::optional<footer_counts> parse_footer_counts(const std::string& xml);

// Shortest text that reads back as exactly VALUE.
std::string number_text(double value);

}  // namespace quorvel::xdf
