// How the quorvel tool shows a stream snapshot: as text safe for a terminal
// here, as JSON (`info --json`, `list --json`) by the inspection library's
// document, which the Python package receives as well.
#pragma once

#include <string>

#include "snapshot_document.h"
#include "stream_snapshot.h"

namespace quorvel::tool {

using inspect::header_snapshot;
using inspect::ring_position;
using inspect::slot_snapshot;
using inspect::stream_snapshot;

// TEXT with control bytes written as \xNN, safe to print on a terminal.
std::string printable(const std::string& text);

}  // namespace quorvel::tool
