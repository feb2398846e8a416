// What the page lists of a stream, from the inspection library's read-only
// look at it (a snapshot: no byte changed, no slot claimed), taken every
// second and so without finding the processes behind the slots.
#pragma once

#include <string>
#include <vector>

#include "view_server.h"

namespace quorvel::viewer {

// The listing of STREAM; a stream that cannot be looked at is listed with
// the reason in `error`.
stream_listing look_at(const std::string& stream);

// The listings of STREAMS, or, when STREAMS is empty, of every stream in
// DIRECTORY as it is now (none while it cannot be read).
std::vector<stream_listing> look_at_streams(const std::vector<std::string>& streams, const std::string& directory);

}  // namespace quorvel::viewer
