// How the quorvel tool shows a stream snapshot: as JSON (`info --json`,
// `list --json`) and as text safe for a terminal.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "stream_snapshot.h"

namespace quorvel::tool {

using inspect::header_snapshot;
using inspect::ring_position;
using inspect::slot_snapshot;
using inspect::stream_snapshot;

// TEXT with control bytes written as \xNN, safe to print on a terminal.
std::string printable(const std::string& text);

nlohmann::ordered_json to_json(const stream_snapshot& snapshot);
// The one-line summary `list` shows: name, slots, head and header.
nlohmann::ordered_json summary_json(const stream_snapshot& snapshot);

}  // namespace quorvel::tool
