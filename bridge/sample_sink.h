// Where a subscriber puts the samples of one remote stream it takes: a local
// stream that it rebuilds (local_stream.h), or anything else that wants the
// samples as they came, such as a recorder that stores them in the
// publisher's own clock beside the clock's estimates.
//
// A subscriber calls a sink from the thread that runs it only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "messages.h"
#include "stamp_mapping.h"

namespace quorvel::bridge {

// One sample as it arrived, and what the subscriber knows of it.
struct received_sample {
    std::string_view payload;    // the record's used bytes, as they came (valid during the call)
    uint32_t record_size = 0;    // bytes of the record as its writer wrote it
    uint64_t run_id = 0;         // the publisher run that sent it
    uint64_t sample_number = 0;  // the stream's own number; 0: its writer keeps none
    uint64_t lost_before = 0;    // samples missed just before this one (gaps in the numbers)
    int64_t sent_ns = 0;         // the publisher's CLOCK_MONOTONIC when it sent the sample
    int64_t origin_ns = 0;       // when it was stamped, ns of the publisher's clock (record_bytes.h)
    applied_offset offset;       // what moves its stamps into our clock (slewed), and its epoch
    uint32_t received_ms = 0;    // our ds_TimestampMs when it arrived
    uint64_t file_key = 0;       // stream_key of the publisher's file it came from; 0: unknown
};

// Where an earlier feed of a sink left off: the publisher run, the stream_key
// of the publisher's file (0: unknown) and the remote number of the last
// sample it wrote.
struct kept_position {
    uint64_t run_id = 0;
    uint64_t last_number = 0;
    uint64_t file_key = 0;
};

class sample_sink {
public:
    virtual ~sample_sink() = default;

    // The name the subscriber's stats and messages give it.
    virtual const std::string& name() const = 0;
    // Whether it takes samples: once a description made it ready.
    virtual bool is_open() const = 0;
    // The publisher's description of REMOTE_NAME, at first and after each
    // change of its header. Throws bridge_error when the stream cannot be
    // taken at all; SAY tells of anything else worth a line.
    virtual void take_description(const std::string& remote_name, const describe_answer& answer,
                                  const std::function<void(const std::string&)>& say) = 0;
    virtual void write(const received_sample& sample) = 0;
    // A new clock epoch: stamps may jump from here on.
    virtual void restart_stamps() = 0;
    // Where the sink's earlier feed (another process, maybe) left off, as
    // the sink keeps it with its data, from its first description on;
    // nothing when it keeps none. State another process left: the caller
    // checks it against what the publisher says before it goes by it.
    virtual std::optional<kept_position> kept() const { return std::nullopt; }
};

// Makes the sink of REMOTE_NAME, to be called LOCAL_NAME (the subscriber's
// choice, never the publisher's), whose data come from ORIGIN (the
// publisher's endpoint as given).
using sink_maker = std::function<std::unique_ptr<sample_sink>(
    const std::string& remote_name, const std::string& local_name, const std::string& origin)>;

}  // namespace quorvel::bridge
