#include "uadrtl.h"

#include <cstring>

#include "uxmlheader.h"

namespace quorvel {

namespace {
constexpr int32_t DEFAULT_SAMPLING_RATE = 50;
}

TMMFHANDLE::TMMFHANDLE(const char* NM, int32_t BUFSIZE, int32_t ITEMSIZE, bool CREATE)
    : NAME(NM != nullptr ? NM : ""), H(TUSEMMAPRINGBUF::INIT(NAME.c_str(), BUFSIZE, ITEMSIZE, CREATE)) {}

TMMFHANDLE::~TMMFHANDLE() {
    if (H) H->RELEASETAIL(TAILN);
}

std::string base_name(const char* MMFID) {
    std::string name(MMFID != nullptr ? MMFID : "");
    auto separator = name.find_last_of("/\\");
    return separator == std::string::npos ? name : name.substr(separator + 1);
}

std::unique_ptr<TMMFHANDLE> open_stream(const char* MMFID, open_mode mode) {
    // An empty name would make the backing file ".#" in whatever directory
    // the process happens to be in.
    if (MMFID == nullptr || MMFID[0] == 0) throw region_error(EINVAL, "a stream needs a name");
    auto handle = std::make_unique<TMMFHANDLE>(MMFID, STANDARD_NODES, STANDARD_ITEMSIZE,
                                               mode == open_mode::create_if_missing);
    TUSEMMAPRINGBUF& ring = *handle->H;
    // Checked before a slot is claimed, so a refused region keeps its slots.
    if (ring.NODESIZE > STANDARD_NODESIZE) {
        throw region_error(EINVAL, "refusing " + ring.file_name() + ": its nodes of " + std::to_string(ring.NODESIZE) +
                                       " bytes could hold payloads larger than a sample record");
    }
    handle->TAILN = ring.ACQUIRETAIL(true);
    // No slot is free: one left taken by a process that is gone is better
    // than a handle that can never read.
    if (handle->TAILN < 0) handle->TAILN = ring.reclaim_dead_tail();
    if (ring.GETXMLPTR()[0] == 0) {
        try {
            create_default_header(header_of(ring), DEFAULT_SAMPLING_RATE, base_name(MMFID).c_str());
        } catch (const header_error&) {
            // The area stays empty; the stream works without a header, and
            // the next opener tries again.
        }
    }
    return handle;
}

header_area header_of(const TUSEMMAPRINGBUF& ring) {
    return header_area::in_region(ring.PMAP, ring.backing_fd());
}

uint32_t nodes_to_read(const TMMFHANDLE& handle) {
    const uint32_t tail = handle.H->NODECOUNT(handle.TAILN);
    const uint32_t head = handle.H->NODECOUNT(-1);
    // The fixed 4096 of the standard geometry, whatever the region stores.
    return (head + static_cast<uint32_t>(STANDARD_NODES) - tail) % static_cast<uint32_t>(STANDARD_NODES);
}

int32_t item_size_of_next(TMMFHANDLE& handle) {
    if (nodes_to_read(handle) == 0) return 0;
    // A hostile geometry may make nodes too small to hold byte 40 at all.
    if (handle.H->capacity() < offsetof(TSTREAMSAMPLE, BUF.ITEM_SIZE) + sizeof(int32_t)) return 0;
    void* payload = nullptr;
    const uint32_t size = handle.H->PEEKPTR(&payload, handle.TAILN);
    if (size == 0) return 0;
    // Byte 40 of a sample record is its ITEM_SIZE. For a shorter payload the
    // four bytes are whatever the node holds there.
    int32_t item_size = 0;
    std::memcpy(&item_size, static_cast<const uint8_t*>(payload) + offsetof(TSTREAMSAMPLE, BUF.ITEM_SIZE), sizeof item_size);
    return item_size;
}

}  // namespace quorvel
