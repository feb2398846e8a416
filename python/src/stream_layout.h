// What a stream's header says about its samples, read once when a Python
// reader or writer opens the stream: the stream's name and rate, how many
// items of which size each sample carries, and where in the record each field
// lies. Readers take every field at these offsets; nobody computes them again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "uxmlheader.h"

namespace quorvel::python {

struct stream_layout {
    std::string text;                     // the header text as stored
    std::string stream_name;              // "stream"/"name"
    std::optional<int64_t> sampling_rate; // "stream"/"sampling_rate", when it is a number
    int32_t items = 0;                    // "data"/"items"
    int32_t item_size = 0;                // "item_size"/"value": 1, 2 or 4 (anything without items)

    // Byte offsets in the record, from the header's walk. The receive time
    // is the first word of the reserved block.
    uint32_t sample_size = 0;
    uint32_t receive_time = 0;
    uint32_t origin_time = 0;
    uint32_t event = 0;
    uint32_t data_items = 0;
    uint32_t item_type = 0;
    uint32_t data = 0;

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
