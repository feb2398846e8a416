#include "qvlib.h"

#include <dlfcn.h>

#include <cstdio>

qvlib_entries qvlib{};

namespace {

// The loaded stream library; each start attempt overwrites it, nothing
// releases it.
void *library = nullptr;

template <typename Entry>
void bind(const char *name, Entry &entry) {
    entry = reinterpret_cast<Entry>(::dlsym(library, name));
}

// The loader's message for the failed load, then one line break, through C
// stdio and flushed at once: the interpreter keeps its own buffer, and the
// text must not wait for it.
void print_load_failure() {
    const char *reason = ::dlerror();
    std::fputs(reason != nullptr ? reason : "", stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace

int init_qvlib() {
    // Bare file names: the loader searches the module's run path ($ORIGIN,
    // the module's own directory) after LD_LIBRARY_PATH and before the system
    // directories, so a module finds the library installed beside it.
    library = ::dlopen("libquorvel32alt.so", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) library = ::dlopen("libquorvel32.so", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        print_load_failure();
        return 0;
    }

    bind("_ds_Open", qvlib.ds_Open);
    bind("_ds_Close", qvlib.ds_Close);
    bind("_ds_Read", qvlib.ds_Read);
    bind("_ds_Write", qvlib.ds_Write);
    bind("_ds_Peek", qvlib.ds_Peek);
    bind("_ds_ReadPtr", qvlib.ds_ReadPtr);
    bind("_ds_PeekPtr", qvlib.ds_PeekPtr);
    bind("_ds_TailIs", qvlib.ds_TailIs);
    bind("_ds_ResetTail", qvlib.ds_ResetTail);
    bind("_ds_NodesToRead", qvlib.ds_NodesToRead);
    bind("_ds_TailPos", qvlib.ds_TailPos);
    bind("_ds_HeadPos", qvlib.ds_HeadPos);
    bind("_ds_GetItemsize", qvlib.ds_GetItemsize);
    bind("_ds_XMLHeader", qvlib.ds_XMLHeader);
    bind("_ds_XMLSetDatasize", qvlib.ds_XMLSetDatasize);
    bind("_ds_XMLSetSamplerate", qvlib.ds_XMLSetSamplerate);
    bind("_ds_XMLFillOffsets", qvlib.ds_XMLFillOffsets);
    bind("_ds_TimestampMs", qvlib.ds_TimestampMs);
    bind("_ds_TimestampAdjust", qvlib.ds_TimestampAdjust);

    // An empty entry is never called: a library without one of these cannot
    // carry the marker stream, even though it loaded.
    const bool complete = qvlib.ds_Open != nullptr && qvlib.ds_Close != nullptr && qvlib.ds_Write != nullptr &&
                          qvlib.ds_XMLSetDatasize != nullptr && qvlib.ds_XMLSetSamplerate != nullptr &&
                          qvlib.ds_TimestampMs != nullptr;
    return complete ? 1 : 0;
}
