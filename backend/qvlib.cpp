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

    // An empty entry is never called: a library without one of the entries
    // the streamer calls cannot carry the marker stream, even though it loaded.
    bool complete = true;
#define QVLIB_BIND_ENTRY(entry, type, needed) \
    bind("_" #entry, qvlib.entry);            \
    if (needed && qvlib.entry == nullptr) complete = false;
    QVLIB_ENTRIES(QVLIB_BIND_ENTRY)
#undef QVLIB_BIND_ENTRY
    return complete ? 1 : 0;
}
