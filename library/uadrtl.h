// TMMFHANDLE: a stream handle. It owns one mapped ring and holds one reader
// slot of it (or none, -1). Writes go to the ring's head whichever handle
// makes them; reads, peeks and tail positions use the handle's own slot.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "dataformat.h"
#include "uadmmf.h"
#include "uxmlheader.h"

namespace quorvel {

struct TMMFHANDLE;
using PMMFHANDLE = TMMFHANDLE*;

struct TMMFHANDLE {
    // INIT: maps the ring; throws region_error as TUSEMMAPRINGBUF::INIT does
    // (which creates a missing backing file only when CREATE).
    TMMFHANDLE(const char* NM, int32_t BUFSIZE, int32_t ITEMSIZE, bool CREATE = true);
    ~TMMFHANDLE();

    std::string NAME;
    std::unique_ptr<TUSEMMAPRINGBUF> H;
    int32_t TAILN = -1;
};

// Whether opening a stream may create its backing file.
enum class open_mode { create_if_missing, must_exist };

// Opens the stream MMFID with the standard geometry, claims a reader slot
// (the lowest free one, else one whose holder is gone, else -1) and writes
// the default header into a region that has none. Throws region_error, with
// nothing left open or claimed:
//  - EINVAL for a null or empty name, and for a region whose stored node
//    size exceeds the standard 2620 bytes: its payloads could exceed the
//    2604-byte records that every caller's buffer is promised to hold;
//  - ENOENT, having created nothing, when MODE is must_exist and there is no
//    backing file;
//  - whatever TUSEMMAPRINGBUF::INIT throws.
std::unique_ptr<TMMFHANDLE> open_stream(const char* MMFID, open_mode mode = open_mode::create_if_missing);

// The header of the ring's region, with the generation word and the backing
// file that make reads and edits safe against other editors.
header_area header_of(const TUSEMMAPRINGBUF& ring);

// The part of a stream name after its last '/' or '\'.
std::string base_name(const char* MMFID);

uint32_t nodes_to_read(const TMMFHANDLE& handle);
int32_t item_size_of_next(TMMFHANDLE& handle);

}  // namespace quorvel
