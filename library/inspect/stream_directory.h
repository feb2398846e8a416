// The streams whose backing files lie in one directory, as `quorvel list`
// and the Python package's streams() find them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "stream_snapshot.h"

namespace quorvel::inspect {

// The stream names (path without ".#") of the backing files NAME.# in
// DIRECTORY, sorted; files a creator is still building are left out. Throws
// std::system_error when the directory cannot be read.
std::vector<std::string> streams_in(const std::string& directory);

// One stream of a directory: its snapshot, or why its file was refused.
struct directory_entry {
    std::string stream;
    std::optional<stream_snapshot> snapshot;
    std::string refused;  // region_error's what(), when there is no snapshot
};

// A snapshot of every stream in DIRECTORY, in the order of streams_in.
// Throws std::system_error as streams_in does.
std::vector<directory_entry> inspect_directory(const std::string& directory);

}  // namespace quorvel::inspect
