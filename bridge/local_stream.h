// The stream a subscriber writes on this machine: opened (created when
// missing) on the first description of its remote stream, refused when it
// is that remote stream itself or has a feed already, its header kept equal
// to the publisher's with a note of where it comes from, and every received
// sample written through the writer lock like any writer's.
//
// The feed's claim is a lock on the backing file's FEED_LOCK_BYTE, held
// while this object lives and released by the kernel when its process ends.
// A subscriber's sink unless it is given another.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "messages.h"
#include "sample_sink.h"
#include "stamp_mapping.h"

namespace quorvel {
struct TMMFHANDLE;
}

namespace quorvel::bridge {

class local_stream final : public sample_sink {
public:
    // NAME: the local stream; ORIGIN_HOST: where its data comes from (the
    // publisher's endpoint as given), noted in its header.
    local_stream(std::string name, std::string origin_host);
    ~local_stream();
    local_stream(const local_stream&) = delete;
    local_stream& operator=(const local_stream&) = delete;

    const std::string& name() const override { return name_; }
    bool is_open() const override { return handle_ != nullptr; }

    // Opens the stream on first use and gives it the header of ANSWER, the
    // description of REMOTE_NAME. Throws bridge_error when it cannot be
    // opened, is the published stream itself, is fed by another subscriber
    // or has nodes too small for a sample; SAY tells of a header set or refused.
    void take_description(const std::string& remote_name, const describe_answer& answer,
                          const std::function<void(const std::string&)>& say) override;

    // Writes the sample received as PAYLOAD, of RECORD_SIZE bytes as its
    // writer wrote it, TIMESTAMPORIG moved by OFFSET_NS (never below the
    // last one written, while the origin stamps do not go back),
    // TIMESTAMPRECV RECEIVED_MS.
    void write(std::string_view payload, uint32_t record_size, int64_t offset_ns, uint32_t received_ms);
    // The same, for SAMPLE: its offset's.
    void write(const received_sample& sample) override {
        write(sample.payload, sample.record_size, sample.offset.offset_ns, sample.received_ms);
    }
    // A new clock epoch: the next stamp is taken as it maps.
    void restart_stamps() override { stamps_.restart(); }

private:
    void claim_feed();
    std::string with_origin(const std::string& header, const std::string& remote_name, uint64_t run_id) const;

    std::string name_;
    std::string origin_host_;
    std::unique_ptr<TMMFHANDLE> handle_;
    stream_stamps stamps_;
    int feed_lock_ = -1;  // the descriptor holding the feed's lock
};

}  // namespace quorvel::bridge
