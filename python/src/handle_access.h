// The handle operations this package uses, in one place. The handle API with
// sample numbers, loss counts and the writer lock is not in the core yet;
// until it is, these give what the plain ring offers (no numbers, no loss).
#pragma once

#include <cstdint>

#include "uadrtl.h"

namespace quorvel::python {

struct sample_read {
    uint32_t size = 0;
    uint64_t number = 0;
    uint64_t lost = 0;
    uint64_t torn = 0;
};

inline sample_read read_sample(TMMFHANDLE& handle, void* buf) {
    sample_read r;
    r.size = handle.H->POP(buf, handle.TAILN);
    return r;
}

inline uint32_t write_sample(TMMFHANDLE& handle, const void* data, int32_t size) {
    return handle.H->PUSH(data, size);
}

inline uint64_t lost_of(const TMMFHANDLE&) { return 0; }
inline uint64_t torn_of(const TMMFHANDLE&) { return 0; }

}  // namespace quorvel::python
