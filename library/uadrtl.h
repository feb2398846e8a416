// TMMFHANDLE: a stream handle. It owns one mapped ring and holds one reader
// slot of it (or none, -1). Writes go to the ring's head whichever handle
// makes them; reads, peeks and tail positions use the handle's own slot.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "dataformat.h"
#include "uadmmf.h"

namespace quorvel {

struct TMMFHANDLE;
using PMMFHANDLE = TMMFHANDLE*;

struct TMMFHANDLE {
    // INIT: maps the ring; throws region_error as TUSEMMAPRINGBUF::INIT does.
    TMMFHANDLE(const char* NM, int32_t BUFSIZE, int32_t ITEMSIZE);
    ~TMMFHANDLE();

    std::string NAME;
    std::unique_ptr<TUSEMMAPRINGBUF> H;
    int32_t TAILN = -1;
};

// Opens the stream MMFID with the standard geometry, claims a reader slot and
// writes the default header into a region that has none. Throws region_error.
std::unique_ptr<TMMFHANDLE> open_stream(const char* MMFID);

// The part of a stream name after its last '/' or '\'.
std::string base_name(const char* MMFID);

uint32_t nodes_to_read(const TMMFHANDLE& handle);
int32_t item_size_of_next(TMMFHANDLE& handle);

}  // namespace quorvel
