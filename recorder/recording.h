// The recorder: reads local streams, each on a thread of its own, into a
// memory queue, and writes them as XDF from one writer thread, with chunks
// that survive the recorder being killed (xdf_writer.h), a sync at least
// every sync interval and a Boundary chunk at least every 10 s.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::recorder {

// What one recorded stream has come to, for progress lines and the summary.
struct stream_progress {
    std::string stream;     // the local stream name
    uint64_t samples = 0;   // stored in the file (or queued for it)
    uint64_t lost = 0;      // lapped plus torn
    uint64_t keep_alives_skipped = 0;
    uint64_t events = 0;    // non-zero event codes stored
};

struct record_options {
    std::string path;
    std::vector<std::string> streams;  // local stream names, /dir/NAME
    // Records every stream of this directory, also those that appear later.
    std::optional<std::string> all_directory;
    double duration = 0;       // seconds; 0: until stopped
    double sync_interval = 1;  // seconds between fdatasyncs, at most
    uint64_t buffer_bytes = 256ull << 20;
    bool keep_alives = false;
    bool replace = false;  // an existing PATH is replaced, not refused
    // Called from the writer thread about once a second, and not at all
    // when empty.
    std::function<void(const std::vector<stream_progress>&, uint64_t file_bytes, double seconds)> progress;
};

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

// Records until STOP turns true, the duration has passed or the file cannot
// be written. Throws (std::runtime_error and its kinds) before anything is
// recorded: an existing file without replace, a stream that does not exist
// or has no free reader slot. Every stream is finished with its footer and
// its reader slot given back, also on failure.
record_result record(const record_options& options, const std::atomic<bool>& stop);

// Boundary chunks at least this often.
inline constexpr double BOUNDARY_INTERVAL = 10.0;

}  // namespace quorvel::recorder
