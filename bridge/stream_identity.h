// Which file a stream lives in, told apart across machines: the machine's
// boot id with the backing file's device and inode. A subscriber compares
// the publisher's with its own local stream's and refuses to feed a stream
// into itself; and it resumes a stream by its file, whichever publisher run
// sends it (a restarted publisher reads the same ring, by the same clock).
#pragma once

#include <cstdint>
#include <string>

namespace quorvel::bridge {

struct stream_identity {
    std::string boot_id;  // empty when the machine does not say
    uint64_t device = 0;
    uint64_t inode = 0;

    bool same_file_as(const stream_identity& other) const {
        return !boot_id.empty() && boot_id == other.boot_id && device == other.device && inode == other.inode;
    }
};

// The file as one 64-bit key (FNV-1a of the three): what a resume names the
// stream by; 0 when the boot id is unknown, for then nothing tells the file.
uint64_t stream_key(const stream_identity& identity);

// This boot of this machine (/proc/sys/kernel/random/boot_id), or "".
std::string this_boot_id();

// The identity of the open descriptor FD of a backing file.
stream_identity identity_of(int fd);

}  // namespace quorvel::bridge
