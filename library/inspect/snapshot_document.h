// A stream snapshot as one document: what `quorvel info --json` and
// `list --json` print and what the Python package's info() and streams()
// return, built here once so that the two cannot drift apart. Strings hold
// the region's bytes as they are (no promise of UTF-8); whoever prints or
// converts the document decides how to show bytes that are not.
#pragma once

#include <nlohmann/json.hpp>

#include "stream_snapshot.h"

namespace quorvel::inspect {

// Every field of the snapshot: file, geometry, head, writer lock, slots,
// header and its offset record.
nlohmann::ordered_json snapshot_document(const stream_snapshot& snapshot);
// The one-line summary a listing shows: name, slots, head and header.
nlohmann::ordered_json summary_document(const stream_snapshot& snapshot);

}  // namespace quorvel::inspect
