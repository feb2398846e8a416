// What the library does when a process loads it: make sure "/tmp/" exists,
// where stream names such as "/tmp/MarkerStream" put their backing files.
// It starts no thread, and does nothing when unloaded.
#include <sys/stat.h>

namespace {

__attribute__((constructor)) void create_stream_directory() {
    // Sticky and world-writable like the system's own /tmp; the mode is set
    // again because mkdir applies the umask. Failure is ignored.
    if (::mkdir("/tmp/", 01777) == 0) ::chmod("/tmp/", 01777);
}

}  // namespace
