/*
 * Builds a stream's identity from the kernel's boot id and what fstat reports for its open
 * descriptor.
 */
#include "stream_identity.h"

#include <sys/stat.h>

#include <fstream>

namespace quorvel::bridge {

std::string this_boot_id() {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    // If the file did not open, id stays empty, which same_file_as() never matches.
    std::getline(in, id);
    return id;
}

stream_identity identity_of(int fd) {
    stream_identity identity;
    identity.boot_id = this_boot_id();
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
        identity.device = static_cast<uint64_t>(st.st_dev);
        identity.inode = static_cast<uint64_t>(st.st_ino);
    }
    return identity;
}

}  // namespace quorvel::bridge
