// What a stream's header says about its samples, read when a Python reader
// or writer opens the stream and again whenever the header is edited: the
// stream's name and rate, how many items of which size and format each sample
// carries, what its channels are, and where in the record each field lies.
// Readers take every field at these offsets; nobody computes them again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sample_items.h"
#include "uxmlheader.h"

namespace quorvel::python {

struct stream_layout {
    std::string text;                      // the header text as stored
    std::string stream_name;               // "stream"/"name"
    std::optional<int64_t> sampling_rate;  // "stream"/"sampling_rate", when it is a number
    int32_t items = 0;                     // "data"/"items"
    int32_t item_size = 0;                 // "item_size"/"value": 1, 2 or 4 (anything without items)
    uint32_t generation = 0;               // the header generation the text was copied at

    // From the description, when the header has one. format: the one it
    // states when that matches item_size, else unknown (items are then read
    // by their size). labels and units: one per item, or none when the
    // description gives none or another count.
    item_format format = item_format::unknown;
    std::string type;
    std::string source_id;
    std::vector<std::string> labels;
    std::vector<std::string> units;

    // Byte offsets in the record, from the header's walk. The receive time
    // is the first word of the reserved block.
    uint32_t sample_size = 0;
    uint32_t receive_time = 0;
    uint32_t origin_time = 0;
    uint32_t event = 0;
    uint32_t data_items = 0;
    uint32_t item_type = 0;
    uint32_t data = 0;

    // How its records' items are read, as every client reads them.
    sample_decoder decoder;

    uint32_t data_bytes() const { return static_cast<uint32_t>(items) * static_cast<uint32_t>(item_size); }
    // Record bytes a sample must hold for every field above to be in it.
    uint32_t bytes_needed() const;
};

// Reads and parses the header in AREA (one consistent copy, however other
// processes edit it meanwhile). Throws header_error (EBADMSG) for a
// header this package cannot read samples by: no stream, items of a size
// other than 1, 2 or 4, a negative item count, or fields outside the 2604 bytes of
// a record.
stream_layout read_layout(const header_area& area);

}  // namespace quorvel::python
