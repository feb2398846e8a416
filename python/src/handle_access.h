// The handle operations this package uses, in one place. The handle API with
// sample numbers, loss counts and the writer lock is not in the core yet;
// until it is, these give what the plain ring offers (no numbers, no loss).
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <memory>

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

inline std::unique_ptr<TMMFHANDLE> open_existing(const char* name) {
    const std::string file = TUSEMMAPRINGBUF::backing_file_of(TUSEMMAPRINGBUF::stream_name(name));
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 && errno == ENOENT)
        throw region_error(ENOENT, "no stream " + std::string(name) + ": " + file + " does not exist");
    return open_stream(name);
}

}  // namespace quorvel::python
