// What a recording is asked to do: the streams and publishers it reads, its
// file and its intervals, and what it reports as it goes. The recorder's
// sources and segments read these; the engine (recording.h) runs them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::recorder {

// What one recorded stream has come to, for progress lines and the summary.
struct stream_progress {
    std::string stream;    // the local stream name
    uint64_t samples = 0;  // stored in the file (or queued for it)
    uint64_t lost = 0;     // lapped plus torn
    uint64_t keep_alives_skipped = 0;
    uint64_t events = 0;        // non-zero event codes stored
    uint64_t other_layout = 0;  // records of another layout than the header's, not stored as samples
};

// A publisher of quorvel publish to record from, and the stream of it.
struct remote_address {
    std::string endpoint;  // its request endpoint, tcp://HOST:PORT
    std::string stream;    // the stream as it publishes it, /dir/NAME; empty: every one it publishes
    bool operator==(const remote_address&) const = default;
};

// SOURCE as a remote source, tcp://HOST:PORT[/STREAM] (a STREAM without a
// slash lives in /tmp, as everywhere: tcp://h:7640/EEG is /tmp/EEG,
// tcp://h:7640/data/EEG is /data/EEG); nothing when SOURCE names no
// remote source (no "://"). Throws std::invalid_argument for one that is no
// such address.
std::optional<remote_address> remote_address_of(const std::string& source);

struct record_options {
    std::string path;
    std::vector<std::string> streams;  // local stream names, /dir/NAME
    // Publishers' streams, recorded in the publisher's clock with the
    // clock's offsets beside them.
    std::vector<remote_address> remotes;
    // Records every stream of this directory, also those that appear later.
    std::optional<std::string> all_directory;
    double duration = 0;       // seconds; 0: until stopped
    double sync_interval = 1;  // seconds between fdatasyncs, at most
    // Seconds between a stream's ClockOffset chunks, at most (the first
    // goes with its first samples).
    double offset_interval = 5;
    // Every stream header's session_id: the session the recording is of,
    // which scripts group files by (empty: none given).
    std::string session;
    uint64_t buffer_bytes = 256ull << 20;
    bool keep_alives = false;
    bool replace = false;  // an existing PATH is replaced, not refused
    // A named local stream that does not exist yet is waited for, and
    // recorded from its first sample once a writer makes it (false: refused).
    bool wait_for_streams = false;
    // PATH is an existing recording (one a killed recorder left, or a
    // finished one) to go on with: cut back to its last whole chunk, each
    // of its streams of a local stream recorded again goes on under its
    // stream id from the sample after its last recorded one (what the ring
    // no longer holds counted as a gap), and its other streams get their
    // footers. Without streams named, the local streams it holds.
    bool append = false;
    // Called from the writer thread about once a second, and not at all
    // when empty.
    std::function<void(const std::vector<stream_progress>&, uint64_t file_bytes, double seconds)> progress;
    // Each notable event of a remote source (connected, a new publisher
    // run, a stream it does not publish) as one line of English, from the
    // source's thread; not at all when empty.
    std::function<void(const std::string&)> on_event;
};

}  // namespace quorvel::recorder
