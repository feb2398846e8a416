// The C interface: each export translates one call into the C++ core. No
// exception and no C++ type crosses it; a null handle is harmless everywhere.
#include <cerrno>
#include <new>

#include "quorvel32.h"
#include "uadrtl.h"
#include "uxmlheader.h"

using quorvel::TMMFHANDLE;

// C linkage keeps the exported names unmangled, and default visibility exports them even when the
// library is built with hidden symbols.
#define QV_API extern "C" __attribute__((visibility("default")))

namespace {

TMMFHANDLE* handle_of(QVHANDLE h) { return static_cast<TMMFHANDLE*>(h); }

// The errno that stands for the exception being handled.
int error_code_of_current_exception() noexcept {
    try {
        // Rethrows the exception in flight so the clauses below can sort it by type; call this
        // only from inside a catch block, because a bare throw with nothing in flight terminates
        // the process.
        throw;
    } catch (const quorvel::stream_error& e) {
        return e.code;
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    } catch (...) {
        return EIO;
    }
}

// Runs a header operation; reports its outcome through errno.
template <class Operation>
void header_call(QVHANDLE h, Operation operation) noexcept {
    if (h == nullptr) {
        errno = EINVAL;
        return;
    }
    try {
        operation(*handle_of(h));
        // These operations return nothing, so errno is the whole result: clearing it on success
        // keeps an earlier call's value from looking like a failure.
        errno = 0;
    } catch (...) {
        errno = error_code_of_current_exception();
    }
}

}  // namespace

// The caller owns the returned handle and gives it back through ds_Close. errno is set here only
// on failure, so test for null before reading it.
QV_API QVHANDLE ds_Open(const char* MMFID) {
    try {
        return quorvel::open_stream(MMFID).release();
    } catch (...) {
        errno = error_code_of_current_exception();
    }
    return nullptr;
}

QV_API void ds_Close(QVHANDLE HD) { delete handle_of(HD); }

QV_API uint32_t ds_Write(QVHANDLE H, const void* DATA, int32_t SIZE) {
    return H != nullptr ? handle_of(H)->write(DATA, SIZE) : 0;
}

QV_API uint32_t ds_Read(QVHANDLE HD, void* BUF) { return HD != nullptr ? handle_of(HD)->read(BUF) : 0; }

QV_API uint32_t ds_Peek(QVHANDLE HD, void* BUF) { return HD != nullptr ? handle_of(HD)->peek(BUF) : 0; }

QV_API uint32_t ds_ReadPtr(QVHANDLE HD, PQVHANDLE BUFADDR) {
    return HD != nullptr ? handle_of(HD)->read_ptr(BUFADDR) : 0;
}

QV_API uint32_t ds_PeekPtr(QVHANDLE HD, PQVHANDLE BUFADDR) {
    return HD != nullptr ? handle_of(HD)->peek_ptr(BUFADDR) : 0;
}

QV_API uint32_t ds_NodesToRead(QVHANDLE HD) { return HD != nullptr ? handle_of(HD)->nodes_to_read() : 0; }

QV_API int32_t ds_GetItemsize(QVHANDLE HR) { return HR != nullptr ? handle_of(HR)->item_size() : 0; }

QV_API uint32_t ds_TailPos(QVHANDLE HD) { return HD != nullptr ? handle_of(HD)->tail_position() : 0; }

QV_API uint32_t ds_HeadPos(QVHANDLE HD) { return HD != nullptr ? handle_of(HD)->head_position() : 0; }

QV_API void ds_ResetTail(QVHANDLE HD) {
    if (HD != nullptr) handle_of(HD)->reset();
}

// Null gives -1 rather than 0, because 0 is a real reader slot.
QV_API int32_t ds_TailIs(QVHANDLE HR) { return HR != nullptr ? handle_of(HR)->TAILN : -1; }

QV_API char* ds_XMLHeader(QVHANDLE H) { return H != nullptr ? handle_of(H)->H->terminated_xml() : nullptr; }

QV_API void ds_XMLSetDatasize(QVHANDLE HW, int32_t ITEMS, int32_t ITEM_SIZE) {
    header_call(HW, [&](TMMFHANDLE& h) { quorvel::set_datasize(quorvel::header_of(*h.H), ITEMS, ITEM_SIZE); });
}

QV_API void ds_XMLSetSamplerate(QVHANDLE HW, int32_t RATE) {
    header_call(HW, [&](TMMFHANDLE& h) { quorvel::set_samplerate(quorvel::header_of(*h.H), RATE); });
}

QV_API void ds_XMLFillOffsets(QVHANDLE HWDRIVER, TQVOFFSETS* QVOFFSETS) {
    // Checked before the lambda binds a reference to it; a null handle is caught later, in
    // header_call, with the same EINVAL.
    if (QVOFFSETS == nullptr) {
        errno = EINVAL;
        return;
    }
    header_call(HWDRIVER, [&](TMMFHANDLE& h) { quorvel::fill_offsets(quorvel::header_of(*h.H), *QVOFFSETS); });
}

// Needs no handle. The value wraps after 2^32 ms, about 49.7 days, so compare stamps by unsigned
// subtraction: from 0xFFFFFFF0 to 0x10 is 32 ms.
QV_API uint32_t ds_TimestampMs(void) { return quorvel::timestamp_ms(); }
