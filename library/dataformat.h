// Sample record types and constants shared by writers and readers.
//
// The records themselves are declared once, in the public C header; this unit
// pins their layout (every field offset and size is part of the format that
// other processes and stored files rely on) and adds the constants that only
// the library's own code uses.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "quorvel32.h"

namespace quorvel {

static_assert(std::endian::native == std::endian::little, "stream regions and records are little-endian byte for byte");

using ::PDATA;
using ::PQVHANDLE;
using ::PSTREAM;
using ::PSTREAMSAMPLE;
using ::QVHANDLE;
using ::TDATA;
using ::TQVOFFSETS;
using ::TSAMPLEOFFSETS;
using ::TSTREAM;
using ::TSTREAMSAMPLE;

// TSTREAMSAMPLE, 2604 bytes:
//   0 TIMESTAMPRECV  4 TIMESTAMPSENT  8 RESERVED[3]  20 NMAXITEMS
//  24 NSTREAMS      28 TIMESTAMPORIG 32 EVENT       36 NITEMS
//  40 BUF.ITEM_SIZE 44 BUF data area (2560 bytes)
static_assert(offsetof(TSTREAMSAMPLE, TIMESTAMPRECV) == 0);
static_assert(offsetof(TSTREAMSAMPLE, TIMESTAMPSENT) == 4);
static_assert(offsetof(TSTREAMSAMPLE, RESERVED) == 8);
static_assert(offsetof(TSTREAMSAMPLE, NMAXITEMS) == 20);
static_assert(offsetof(TSTREAMSAMPLE, NSTREAMS) == 24);
static_assert(offsetof(TSTREAMSAMPLE, TIMESTAMPORIG) == 28);
static_assert(offsetof(TSTREAMSAMPLE, EVENT) == 32);
static_assert(offsetof(TSTREAMSAMPLE, NITEMS) == 36);
static_assert(offsetof(TSTREAMSAMPLE, BUF) == 40);
static_assert(offsetof(TSTREAMSAMPLE, BUF.BUFL) == 44);
static_assert(sizeof(TSTREAMSAMPLE) == 2604);

// TDATA, 2564 bytes: 0 ITEM_SIZE, 4 the data area seen as BUFL, BUFS or BUFC.
static_assert(offsetof(TDATA, ITEM_SIZE) == 0);
static_assert(offsetof(TDATA, BUFL) == 4 && offsetof(TDATA, BUFS) == 4 && offsetof(TDATA, BUFC) == 4);
static_assert(sizeof(TDATA::BUFL) == 2560 && sizeof(TDATA::BUFS) == 2560 && sizeof(TDATA::BUFC) == 2560);
static_assert(sizeof(TDATA) == 2564);

// TSTREAM, 2576 bytes: 0 TIMESTAMPORIG, 4 EVENT, 8 NITEMS, 12 BUF.
static_assert(offsetof(TSTREAM, TIMESTAMPORIG) == 0);
static_assert(offsetof(TSTREAM, EVENT) == 4);
static_assert(offsetof(TSTREAM, NITEMS) == 8);
static_assert(offsetof(TSTREAM, BUF) == 12);
static_assert(sizeof(TSTREAM) == 2576);
static_assert(offsetof(TSTREAMSAMPLE, TIMESTAMPORIG) + sizeof(TSTREAM) == sizeof(TSTREAMSAMPLE),
              "record bytes 28 onwards are a TSTREAM");

// TSAMPLEOFFSETS, 20 bytes, and TQVOFFSETS, 212 bytes (entry i at 12 + 20i).
static_assert(offsetof(TSAMPLEOFFSETS, _TIMESTAMP) == 0);
static_assert(offsetof(TSAMPLEOFFSETS, _EVENT) == 4);
static_assert(offsetof(TSAMPLEOFFSETS, _DATA_ITEMS) == 8);
static_assert(offsetof(TSAMPLEOFFSETS, _ITEM_TYPE) == 12);
static_assert(offsetof(TSAMPLEOFFSETS, _DATA) == 16);
static_assert(sizeof(TSAMPLEOFFSETS) == 20);
static_assert(offsetof(TQVOFFSETS, OFFSET) == 0);
static_assert(offsetof(TQVOFFSETS, _RESERVED) == 4);
static_assert(offsetof(TQVOFFSETS, _STREAM_COUNT) == 8);
static_assert(offsetof(TQVOFFSETS, _SAMPLE) == 12);
static_assert(sizeof(TQVOFFSETS) == 212);

inline constexpr int32_t SAMPLE_RECORD_SIZE = SZSTREAMSAMPLE + MAXITEMS * 4;
static_assert(SAMPLE_RECORD_SIZE == sizeof(TSTREAMSAMPLE));
static_assert(SZSTREAMSAMPLE == SZRESERVED + SZFILESAMPLE && SZFILESAMPLE == 4 + SZSTREAM);
inline constexpr int32_t MAX_STREAMS_IN_OFFSETS = 10;

// The records the public header declares for callers' own use.
static_assert(sizeof(TDATAPACK) == 65544 && offsetof(TDATAPACK, BUF) == 4);
static_assert(sizeof(TARRAYDA) == 1000 * sizeof(TSTREAMSAMPLE) && sizeof(TPARLABEL) == 6);

}  // namespace quorvel
