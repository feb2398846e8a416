// The recorder: reads local streams, each on a thread of its own, into a
// memory queue, and writes them as XDF from one writer thread, with chunks
// that survive the recorder being killed (xdf_writer.h), a sync at least
// every sync interval and a Boundary chunk at least every 10 s.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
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
};

// A recording that stopped before it was asked to: the file could not be
// written (code() is its errno: ENOSPC when the disk is full) or a source
// failed (EIO: a publisher that does not publish the stream asked for). The
// file holds every chunk written before; recorded() is what that comes to.
class recording_stopped : public std::runtime_error {
public:
    recording_stopped(const std::string& why, int code, record_result recorded)
        : std::runtime_error(why), code_(code), recorded_(std::make_shared<const record_result>(std::move(recorded))) {}
    int code() const { return code_; }
    const record_result& recorded() const { return *recorded_; }

private:
    int code_;
    std::shared_ptr<const record_result> recorded_;  // shared: copying the exception cannot throw
};

// Records until STOP turns true or the duration has passed. Throws
// recording_stopped when the file cannot be written or a source fails; every
// stream is then finished with its footer and its reader slot given back as
// well. Throws (std::runtime_error and its kinds) before anything is
// recorded: an existing file without replace, a stream that does not exist
// (unless wait_for_streams) or has no free reader slot, a remote source where
// the build has no bridge. Whatever else leaves it (an exception of the
// progress callback) leaves it once every source's thread has ended, their
// reader slots given back and the file whole up to its last chunk.
record_result record(const record_options& options, const std::atomic<bool>& stop);

// Boundary chunks at least this often.
inline constexpr double BOUNDARY_INTERVAL = 10.0;

}  // namespace quorvel::recorder
