// The streams of one publisher of quorvel publish, recorded through the
// bridge's subscriber in this process, on a thread of its own.
//
// Their Samples carry the publisher's own stamps: TIMESTAMPORIG in seconds
// of the publisher's CLOCK_MONOTONIC, made whole past 2^32 ms with the
// envelope's send time, which is that clock's full value (a record too short
// to hold a stamp gets the send time itself, to the nanosecond). Beside
// them go ClockOffset chunks from the subscriber's clock estimates, the one
// source of its offsets: at a collection time of the stream's own clock
// (the recorder's time of the estimate minus the offset, as the field's
// readers take it), the offset that takes a stamp of the stream to the
// recorder's time, unrounded (nanoseconds as seconds), with its uncertainty
// in the footer. One when a stream's first samples come, one at least every
// offset interval of the options and whenever the bound has narrowed to half
// of the last one written, and the newest when the stream ends. A jump of
// the publisher's clock (a new clock epoch) starts a new stream id, so that
// each stream's stamps are of one clock; so does an edit of the header's
// layout, and a new publisher run of another file. A run restarted on the
// same file (and boot) goes on in the same stream: the subscriber resumes it
// from where the last run left.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "recorded_source.h"
#include "stream_segment.h"
#include "subscriber.h"

namespace quorvel::recorder {

class remote_source final : public recorded_source {
public:
    // Throws std::invalid_argument for options the subscriber refuses.
    remote_source(remote_address address, recording_context& context);
    ~remote_source() override;
    remote_source(const remote_source&) = delete;
    remote_source& operator=(const remote_source&) = delete;

    void run() noexcept override;
    void progress(std::vector<stream_progress>& out) const override;

    struct stream;  // one remote stream, recorded
    class sink;     // its sample sink, which the subscriber owns

private:
    std::unique_ptr<bridge::sample_sink> make_sink(const std::string& remote_name);
    void take_clock(const bridge::clock_report& report);
    // Seconds after the last offset written that the next one is.
    double offset_due_after() const;

    remote_address address_;
    recording_context& context_;
    std::unique_ptr<bridge::subscriber> subscriber_;
    std::optional<bridge::clock_report> clock_;  // the newest estimate (the subscriber's thread only)
    // Guards streams_, which grows on the subscriber's thread, against
    // progress() on the writer thread.
    mutable std::mutex streams_mutex_;
    std::vector<std::shared_ptr<stream>> streams_;
};

}  // namespace quorvel::recorder
