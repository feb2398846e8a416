// Writing one data message's samples into the sink of their stream, once
// the subscriber has settled that the message is to be written now: each
// sample is counted against the stream's gaps, stamped with the clock's
// offset at its origin and handed to the sink.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "clock_probing.h"
#include "gap_count.h"
#include "messages.h"
#include "sample_sink.h"

namespace quorvel::bridge {

// What the samples of one message came to.
struct delivery_counts {
    uint64_t refused = 0;  // samples a sound publisher would not have sent
    uint64_t lost = 0;
    uint64_t lost_in_transport = 0;
    uint64_t written = 0;
};

// The stream a message's samples go to.
struct delivery_target {
    const std::string& remote_name;
    gap_counter& gaps;
    sample_sink& sink;
    uint64_t file_key = 0;  // stream_key of the publisher's file they are of; 0: unknown
};

// Writes the samples of BATCH, which arrived at ARRIVED_NS (ARRIVED_MS as
// a ds_TimestampMs), into TO. AFTER_RESTART: samples of an earlier
// publisher run were written. SAY tells of a new epoch of numbering, once
// a message.
delivery_counts deliver_batch(const data_message& batch, const delivery_target& to, const clock_prober& clock,
                              bool after_restart, uint32_t arrived_ms, int64_t arrived_ns,
                              const std::function<void(const std::string&)>& say);

}  // namespace quorvel::bridge
