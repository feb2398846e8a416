// Taking samples out of a handle for Python: in place, copying only the
// bytes the header lays out (the fields and the items), not the whole
// 2604-byte record, and knowing what was lost.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "uadrtl.h"

namespace quorvel::python {

struct sample_read {
    uint32_t size = 0;    // payload bytes; 0 = nothing to read
    uint64_t number = 0;  // sample number; 0 = its writer stores none
    uint64_t lost = 0;    // samples lost just before this one
    uint64_t torn = 0;    // of lost, torn copies skipped
};

// One reader's way through its handle. The handle counts the samples the
// writer lapped and the torn nodes it skipped; this adds the copies that a
// writer overwrote while this reader was taking its bytes out of the region.
class sample_taker {
public:
    // Takes the next sample and copies its first NEEDED bytes to OUT (bytes
    // the sample does not have read as 0). A copy the writer overwrote
    // meanwhile is never handed out: it counts as lost and torn, and the
    // next sample is taken instead.
    sample_read take(TMMFHANDLE& handle, uint8_t* out, uint32_t needed) {
        const uint64_t lost_before = lost(handle), torn_before = torn(handle);
        sample_read r;
        for (;;) {
            void* payload = nullptr;
            r.size = handle.read_ptr(&payload);
            if (r.size == 0) return r;
            r.number = handle.last_number();
            const uint32_t copied = std::min(r.size, needed);
            std::memcpy(out, payload, copied);
            if (copied < needed) std::memset(out + copied, 0, needed - copied);
            if (sample_still_valid(payload, r.number)) break;
            ++lost_;
            ++torn_;
        }
        r.lost = lost(handle) - lost_before;
        r.torn = torn(handle) - torn_before;
        return r;
    }

    uint64_t lost(const TMMFHANDLE& handle) const { return handle.lost() + lost_; }
    uint64_t torn(const TMMFHANDLE& handle) const { return handle.torn() + torn_; }

private:
    uint64_t lost_ = 0;
    uint64_t torn_ = 0;
};

}  // namespace quorvel::python
