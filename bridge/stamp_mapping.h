// Moving a publisher's timestamps into our clock without steps.
//
// The offset applied to the stamps follows the estimate's rate, and a
// change of the estimate (a better probe, a refined rate) is slewed in at
// no more than MAX_SLEW (0.5 ms a second) instead of stepped: a stream's
// mapped stamps then advance at least 0.9995 as fast as its origin stamps,
// never backwards. While the applied offset still differs from the
// estimate, its uncertainty is the estimate's plus the difference, so that
// the bound keeps holding for the stamps actually written. Only a new epoch
// of the estimate (the clock jumped, a new publisher run) steps it, and
// says so.
#pragma once

#include <cstdint>

#include "clock_offset.h"

namespace quorvel::bridge {

struct applied_offset {
    int64_t offset_ns = 0;       // subtracted from the publisher's stamps
    int64_t uncertainty_ns = 0;  // bound on its error
    uint64_t epoch = 0;          // the estimate's
    bool stepped = false;        // this call started an epoch: stamps may jump
    int64_t step_ns = 0;         // by how much, when an earlier epoch had an offset
};

class slewed_offset {
public:
    static constexpr double MAX_SLEW = 0.5e-3;  // ns of change per ns of our clock

    // The offset to apply at NOW (our clock) for the estimate E made for NOW.
    applied_offset follow(const offset_estimate& e, int64_t now_ns);
    // The offset for a sample its publisher stamped at ORIGIN_NS of its
    // clock, and sent at SENT_NS: the estimate of ESTIMATOR for the moment
    // it was stamped, moved by what the slew still holds back of NOW, the
    // estimate of the last follow(). (Clocks that drift 100 ppm apart move
    // 6 ms in a minute a sample spent queued.) A stamp older than every
    // probe of the window is no stamp of this clock as we know it: the
    // moment it was sent stands for it.
    applied_offset at_origin(const offset_estimator& estimator, const offset_estimate& now, int64_t origin_ns,
                             int64_t sent_ns) const;
    bool started() const { return started_; }

private:
    bool started_ = false;
    uint64_t epoch_ = 0;
    int64_t offset_ns_ = 0;
    double fraction_ns_ = 0;  // below a nanosecond, carried between calls
    int64_t at_ns_ = 0;
};

// One stream's stamps as written: TIMESTAMPORIG moved by the applied
// offset and never below the last one written while the origin stamps did
// not go back (the rounding to whole milliseconds alone would otherwise
// step back a millisecond when the offset crosses a half).
class stream_stamps {
public:
    uint32_t map(uint32_t remote_ms, int64_t offset_ns) noexcept;
    // A new epoch or run: the next stamp is taken as it maps.
    void restart() noexcept { started_ = false; }

private:
    bool started_ = false;
    uint32_t last_remote_ms_ = 0;
    uint32_t last_local_ms_ = 0;
};

}  // namespace quorvel::bridge
