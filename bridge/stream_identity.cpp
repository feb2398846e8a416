/*
 * Derives from an open file a key that stays the same for one device and inode within one boot,
 * with 0 kept for an unknown identity.
 */
#include "stream_identity.h"

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <fstream>

namespace quorvel::bridge {

std::string this_boot_id() {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(in, id);
    return id;
}

uint64_t stream_key(const stream_identity& identity) {
    if (identity.boot_id.empty()) return 0;
    // 64-bit FNV-1a; the order and widths of the mixed fields shape the key, so changing either
    // changes every key.
    uint64_t hash = 0xcbf29ce484222325u;
    const auto mix = [&](const void* bytes, size_t size) {
        for (size_t i = 0; i < size; ++i) hash = (hash ^ static_cast<const uint8_t*>(bytes)[i]) * 0x100000001b3u;
    };
    mix(identity.boot_id.data(), identity.boot_id.size());
    mix(&identity.device, sizeof identity.device);
    mix(&identity.inode, sizeof identity.inode);
    // A hash that happens to be 0 becomes 1, since 0 means unknown.
    return hash != 0 ? hash : 1;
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
