// The recorder: reads local streams, each on a thread of its own, into a
// memory queue, and writes them as XDF from one writer thread, with chunks
// that survive the recorder being killed (xdf_writer.h), a sync at least
// every sync interval and a Boundary chunk at least every 10 s.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "record_options.h"

namespace quorvel::recorder {

struct record_result {
    std::vector<stream_progress> streams;
    uint64_t file_bytes = 0;
    double seconds = 0;
    // Streams of --all that could not be recorded, each with why.
    std::vector<std::string> skipped;
    // Empty when the recording ended as asked; else why it stopped early
    // (the file then holds every chunk written before).
    std::string failure;
    int failure_code = 0;  // its errno, when the file failed (ENOSPC: the disk is full)
};

// Records until STOP turns true, the duration has passed, the file cannot
// be written or a source fails (a publisher that does not publish the stream
// asked for). Throws (std::runtime_error and its kinds) before anything is
// recorded: an existing file without replace, a stream that does not exist
// (unless wait_for_streams) or has no free reader slot, a remote source where the build has no bridge. Every stream is finished with its footer and
// its reader slot given back, also on failure.
record_result record(const record_options& options, const std::atomic<bool>& stop);

// Boundary chunks at least this often.
inline constexpr double BOUNDARY_INTERVAL = 10.0;

}  // namespace quorvel::recorder
