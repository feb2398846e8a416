// What of a sample record crosses the network, and how the receiving side
// makes a record of its own stream from it.
#pragma once

#include <cstdint>
#include <string_view>

#include "dataformat.h"
#include "stamp_mapping.h"

namespace quorvel::bridge {

// The bytes of a sample of SIZE bytes that carry anything: a one-stream
// record declares 44 + items x item size of them; a header may declare
// more (HEADER_BYTES, from its offset table; 0 when unknown), for records
// of several streams. Never more than SIZE; all of it for a payload that is
// no record at all.
uint32_t used_bytes(const void* payload, uint32_t size, int64_t header_bytes) noexcept;

// When the sample of PAYLOAD was stamped, in ns of its publisher's clock:
// its TIMESTAMPORIG (milliseconds, wrapping at 2^32) placed at or before
// SENT_NS, the publisher's clock when it sent the sample, and in the middle
// of its millisecond (or at SENT_NS, if that comes first). SENT_NS for a record too short to carry a stamp, or
// one stamped after it was sent (no stamp of its publisher's clock).
int64_t origin_ns(std::string_view payload, int64_t sent_ns) noexcept;

// The record a subscriber writes: the bytes received, zero up to RECORD_SIZE,
// TIMESTAMPORIG moved into our clock by OFFSET_NS through the stream's STAMPS
// and TIMESTAMPRECV set to RECEIVED_MS. A record too short to hold a field keeps it as it came.
// RECORD must have room for RECORD_SIZE bytes (at most a TSTREAMSAMPLE).
void rebuild_record(std::string_view received, uint32_t record_size, stream_stamps& stamps, int64_t offset_ns,
                    uint32_t received_ms, TSTREAMSAMPLE& record) noexcept;
// The same but for the zeros after the bytes it returns the count of: what
// differs from zero in the first of them (at most RECORD_SIZE; the stamps
// included when the record holds them), the rest of the record zero.
uint32_t rebuild_prefix(std::string_view received, uint32_t record_size, stream_stamps& stamps, int64_t offset_ns,
                        uint32_t received_ms, TSTREAMSAMPLE& record) noexcept;

}  // namespace quorvel::bridge
