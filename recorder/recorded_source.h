// What the recording engine runs, one thread each: a local stream, or the
// streams of one publisher. Each feeds its streams' chunks to the queue.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "record_options.h"

namespace quorvel::recorder {

class recorded_source {
public:
    virtual ~recorded_source() = default;

    // The thread's work: records until the context's stop, then what is
    // left, then pushes the footers. Records a failure instead of throwing.
    virtual void run() noexcept = 0;
    // Appends what each of its streams has come to.
    virtual void progress(std::vector<stream_progress>& out) const = 0;

    // Whether it stopped for a failure; failure() then says why.
    bool failed() const { return failed_.load(std::memory_order_acquire); }
    const std::string& failure() const { return failure_; }

protected:
    void fail(std::string why) {
        failure_ = std::move(why);
        failed_.store(true, std::memory_order_release);
    }

private:
    std::string failure_;
    // Release in fail() / acquire in failed(): failure_ is whole once it reads true.
    std::atomic<bool> failed_{false};
};

}  // namespace quorvel::recorder
