// The streams whose backing files lie in one directory, as `quorvel list`
// and the Python package's streams() find them.
#pragma once

#include <string>
#include <vector>

namespace quorvel::tool {

// The stream names (path without ".#") of the backing files NAME.# in
// DIRECTORY, sorted; files a creator is still building are left out. Throws
// std::system_error when the directory cannot be read.
std::vector<std::string> streams_in(const std::string& directory);

}  // namespace quorvel::tool
