/*
 * Identifies a path's own file by its device and inode numbers.
 */
#include "stream_file.h"

#include <sys/stat.h>

std::optional<file_identity> identity_of(const char *path) noexcept {
    struct stat st {};
    if (::lstat(path, &st) != 0) return std::nullopt;
    return file_identity{st.st_dev, st.st_ino};
}
