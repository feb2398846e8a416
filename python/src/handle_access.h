// The handle operations this package uses, in one place. The handle API with
// sample numbers, loss counts and the writer lock is not in the core yet;
// until it is, these give what the plain ring offers (no numbers, no loss).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "uadrtl.h"

namespace quorvel::python {

struct sample_read {
    uint32_t size = 0;
    uint64_t number = 0;
    uint64_t lost = 0;
    uint64_t torn = 0;
};

// Takes the next sample and copies its first NEEDED bytes to OUT (bytes the
// sample does not have read as 0), straight from the region: a reader that
// wants the fields and items of a record copies those, not all 2604 bytes.
inline sample_read take_sample(TMMFHANDLE& handle, uint8_t* out, uint32_t needed) {
    sample_read r;
    void* payload = nullptr;
    r.size = handle.H->POPPTR(&payload, handle.TAILN);
    if (r.size == 0) return r;
    const uint32_t copied = std::min(r.size, needed);
    std::memcpy(out, payload, copied);
    if (copied < needed) std::memset(out + copied, 0, needed - copied);
    return r;
}

inline uint32_t write_sample(TMMFHANDLE& handle, const void* data, int32_t size) {
    return handle.H->PUSH(data, size);
}

inline uint64_t lost_of(const TMMFHANDLE&) { return 0; }
inline uint64_t torn_of(const TMMFHANDLE&) { return 0; }

}  // namespace quorvel::python
