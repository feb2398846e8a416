// Which file a stream lives in, told apart across machines: the machine's
// boot id with the backing file's device and inode. A subscriber compares
// the publisher's with its own local stream's and refuses to feed a stream
// into itself.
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

// This boot of this machine (/proc/sys/kernel/random/boot_id), or "".
std::string this_boot_id();

// The identity of the open descriptor FD of a backing file.
stream_identity identity_of(int fd);

}  // namespace quorvel::bridge
