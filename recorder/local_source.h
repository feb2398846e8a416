// One local stream being recorded: a reader slot of its own, batch reads on a
// thread of its own, and the chunks of its XDF streams pushed to the queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "chunk_queue.h"
#include "recording.h"

namespace quorvel {
struct TMMFHANDLE;
}

namespace quorvel::recorder {

// Read once when the recording starts: the recorder's clock against UTC,
// and the host, for every stream's header.
struct recording_anchor {
    uint64_t monotonic_ms = 0;
    std::string utc;  // ISO 8601, milliseconds, Z
    std::string host;
    static recording_anchor now();
};

// What the sources share with the engine.
struct recording_context {
    chunk_queue& queue;
    std::atomic<uint32_t>& next_stream_id;
    const std::atomic<bool>& stop;  // finish: read what is there, then the footers
    const record_options& options;
    recording_anchor anchor;
};

// The recorder's clock, milliseconds of CLOCK_MONOTONIC (the writers' clock,
// whose low 32 bits they store).
uint64_t monotonic_ms();
// The stamp STAMP (the low 32 bits of a clock value) as the full value
// nearest NOW: stamps are unwrapped past 2^32 ms with the recorder's clock.
uint64_t unwrap_ms(uint32_t stamp, uint64_t now);

class local_source {
public:
    // Opens STREAM and claims a reader slot; throws, holding nothing, when
    // the stream does not exist or has no free slot.
    local_source(const std::string& stream, recording_context& context);
    ~local_source();
    local_source(const local_source&) = delete;
    local_source& operator=(const local_source&) = delete;

    // The thread's work: reads until the context's stop, then what is left,
    // then pushes the footers. Records a failure instead of throwing.
    void run() noexcept;
    stream_progress progress() const;
    const std::string& stream() const { return stream_; }
    const std::string& failure() const { return failure_; }

private:
    struct segment;
    void read_loop();
    std::string stream_;
    recording_context& context_;
    std::unique_ptr<TMMFHANDLE> handle_;
    std::string failure_;
    // Relaxed: counters for progress lines, each stored by this source's
    // thread only and read by the writer thread, nothing read on their
    // strength.
    std::atomic<uint64_t> samples_{0}, lost_{0}, keep_alives_{0}, events_{0};
};

}  // namespace quorvel::recorder
