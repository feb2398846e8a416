// One local stream being recorded: a reader slot of its own, batch reads on a
// thread of its own, and the chunks of its XDF streams pushed to the queue.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "recorded_source.h"
#include "stream_segment.h"

namespace quorvel {
struct TMMFHANDLE;
}

namespace quorvel::recorder {

class local_source final : public recorded_source {
public:
    // Opens STREAM and claims a reader slot; throws, holding nothing, when
    // the stream does not exist or has no free slot.
    local_source(const std::string& stream, recording_context& context);
    ~local_source() override;
    local_source(const local_source&) = delete;
    local_source& operator=(const local_source&) = delete;

    void run() noexcept override;
    void progress(std::vector<stream_progress>& out) const override;
    const std::string& stream() const { return stream_; }

private:
    void read_loop();
    std::unique_ptr<stream_segment> new_segment(source_layout layout);

    std::string stream_;
    recording_context& context_;
    std::unique_ptr<TMMFHANDLE> handle_;
    stream_counters counters_;
    uint64_t lost_at_start_ = 0, torn_at_start_ = 0;  // of the current segment
};

}  // namespace quorvel::recorder
