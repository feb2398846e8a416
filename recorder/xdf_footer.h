// The StreamFooter text: the first and last time stamp and the sample count
// that every reader knows, the clock offsets, and, in a <quorvel> element
// that other readers pass over, what the recorder knows of what it missed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::xdf {

// Gaps listed one by one; past them a footer gives only their count.
inline constexpr size_t MAX_LISTED_GAPS = 1000;

struct gap {
    uint64_t before = 0;  // the sample number after the lost ones
    uint64_t lost = 0;
};

// At COLLECTION_TIME of a stream's own clock, a stamp of it plus OFFSET is
// the recorder's time (the field's convention; see file_contents for files
// of an earlier recorder).
struct clock_offset {
    double collection_time = 0;
    double offset = 0;
};

// What the recorder writes into a footer beyond the three counts every
// reader knows; absent in footers of other writers.
struct footer_counts {
    uint64_t samples_seen = 0;
    uint64_t keep_alives_skipped = 0;
    uint64_t lost = 0;  // lapped
    uint64_t torn = 0;
    uint64_t gap_count = 0;
    // Records of another layout than the header's, not stored as samples,
    // and texts stored with their ill-formed UTF-8 replaced by U+FFFD.
    uint64_t other_layout = 0;
    uint64_t texts_repaired = 0;
    std::vector<gap> gaps;  // the first ones, up to MAX_LISTED_GAPS
    // Of the clock offsets, in their order (seconds), as the footer gives
    // them beside each offset; none for a footer written by repair.
    std::vector<double> offset_uncertainties;
    bool repaired = false;
    // False in a footer written by repair with no note of the recorder's
    // to take them from: what was skipped, lost or torn is not known (0
    // here, and left out of the footer).
    bool counts_known = true;
    // The numbers of the last sample the stream saw (a final footer's) and
    // of the last one stored (a final footer's and a note's).
    std::optional<uint64_t> last_number, last_stored_number;
    // A note the recorder writes after a samples chunk whose last sample
    // number does not follow from the count of samples before it (gaps,
    // skipped keep-alives): a footer that says where the stream stands, not
    // that it ended. Readers that do not know it take it for a footer, and
    // the stream's last footer for the one that counts.
    bool interim = false;
};

struct footer_facts {
    std::optional<double> first_stamp, last_stamp;
    uint64_t sample_count = 0;
    std::vector<clock_offset> clock_offsets;
    footer_counts counts;
};

std::string footer_xml(const footer_facts& facts);
// The counts of a footer's <quorvel> element, if it has one.
std::optional<footer_counts> parse_footer_counts(const std::string& xml);

// Shortest text that reads back as exactly VALUE.
std::string number_text(double value);

}  // namespace quorvel::xdf
