// The marker sample: the one record that the marker module, `quorvel mark`
// and every other writer of marker samples send. Header-only, and built from
// the public record layout alone, so that a program that loads the stream
// library at run time (the marker module) builds it without the core.
#pragma once

#include <cstdint>

#include "quorvel32.h"

namespace quorvel {

// A marker sample, 2604 bytes, one ring node:
//    0 TIMESTAMPRECV  the clock value of the write
//    4 TIMESTAMPSENT  0
//    8 RESERVED       12 bytes of 0
//   20 NMAXITEMS      640
//   24 NSTREAMS       1
//   28 TIMESTAMPORIG  the same clock value
//   32 EVENT          the marker; 0 in keep-alive samples
//   36 NITEMS         1
//   40 ITEM_SIZE      4 (the one declared item is the data area's first word)
//   44 data           2560 bytes of 0
static_assert(sizeof(TSTREAMSAMPLE) == 2604);

// Gives sample the clock value now (a ds_TimestampMs value) in both of its
// time stamps, the unsigned bit pattern unchanged; nothing else changes. For a
// sample built once and sent again and again.
inline void stamp_marker_sample(TSTREAMSAMPLE& sample, uint32_t now) {
    sample.TIMESTAMPRECV = static_cast<int32_t>(now);
    sample.TIMESTAMPORIG = static_cast<int32_t>(now);
}

// The marker sample with EVENT = event, stamped now.
inline TSTREAMSAMPLE marker_sample(int32_t event, uint32_t now) {
    TSTREAMSAMPLE sample{};
    sample.NMAXITEMS = MAXITEMS;
    sample.NSTREAMS = 1;
    sample.EVENT = event;
    sample.NITEMS = 1;
    sample.BUF.ITEM_SIZE = 4;
    stamp_marker_sample(sample, now);
    return sample;
}

}  // namespace quorvel
