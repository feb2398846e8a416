// Which file a path names, so that a writer can tell when the stream's backing
// file it writes is no longer the one that readers opening the stream find.
#pragma once

#include <sys/types.h>

#include <optional>

struct file_identity {
    dev_t device;
    ino_t inode;
    bool operator==(const file_identity &) const = default;
};

// The file that path itself names (a symbolic link is not followed), or none
// when nothing is there.
std::optional<file_identity> identity_of(const char *path) noexcept;
