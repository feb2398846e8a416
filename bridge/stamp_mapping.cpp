/*
 * Works out the offset that moves a publisher's stamps into our clock, then the stamps themselves.
 * follow() advances the offset state; at_origin() only reads it, so it needs a follow() with the
 * same estimate first. map() keeps separate state for one stream and takes the offset it is given.
 */
#include "stamp_mapping.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace quorvel::bridge {

applied_offset slewed_offset::follow(const offset_estimate& e, int64_t now_ns) {
    applied_offset a;
    a.epoch = e.epoch;
    if (!started_ || e.epoch != epoch_) {
        a.stepped = true;
        a.step_ns = started_ ? e.offset_ns - offset_ns_ : 0;
        started_ = true;
        epoch_ = e.epoch;
        offset_ns_ = e.offset_ns;
        fraction_ns_ = 0;
    } else {
        const double elapsed = static_cast<double>(std::max<int64_t>(0, now_ns - at_ns_));
        // Along the estimated rate, then toward the estimate by at most the slew.
        const double predicted = static_cast<double>(offset_ns_) + fraction_ns_ + e.rate * elapsed;
        // After one second this is 500000 ns, so at zero rate an estimate 2 ms away takes four
        // such calls. With no time elapsed the offset stays put.
        const double room = MAX_SLEW * elapsed;
        const double target = static_cast<double>(e.offset_ns);
        const double next = std::clamp(target, predicted - room, predicted + room);
        // Floor keeps the fraction in [0, 1) for negative offsets too: -2.25 becomes -3 and 0.75.
        const double whole = std::floor(next);
        offset_ns_ = static_cast<int64_t>(whole);
        fraction_ns_ = next - whole;
    }
    at_ns_ = now_ns;
    a.offset_ns = offset_ns_;
    a.uncertainty_ns = e.uncertainty_ns + std::llabs(e.offset_ns - offset_ns_) + 1;
    return a;
}

applied_offset slewed_offset::at_origin(const offset_estimator& estimator, const offset_estimate& now,
                                        int64_t origin_ns, int64_t sent_ns) const {
    int64_t then_ns = origin_ns - now.offset_ns;
    if (then_ns < estimator.window_start_ns()) then_ns = sent_ns - now.offset_ns;
    const std::optional<offset_estimate> then = estimator.estimate(then_ns);
    applied_offset a;
    a.epoch = epoch_;
    const int64_t held_back = offset_ns_ - now.offset_ns;
    // With 700 applied against an estimate of 1000, held_back is -300, so 900 at the origin gives
    // 600.
    a.offset_ns = (then ? then->offset_ns : now.offset_ns) + held_back;
    a.uncertainty_ns = (then ? then->uncertainty_ns : now.uncertainty_ns) + std::llabs(held_back) + 1;
    return a;
}

uint32_t stream_stamps::map(uint32_t remote_ms, int64_t offset_ns) noexcept {
    uint32_t local_ms = map_to_local_ms(remote_ms, offset_ns);
    // Differences in the wrapping arithmetic of the stamps.
    const bool origin_forward = static_cast<int32_t>(remote_ms - last_remote_ms_) >= 0;
    // The signed difference survives the wrap: 0xFFFFFFFF to 0 is one forward.
    const bool mapped_back = static_cast<int32_t>(local_ms - last_local_ms_) < 0;
    if (started_ && origin_forward && mapped_back) local_ms = last_local_ms_;
    started_ = true;
    last_remote_ms_ = remote_ms;
    last_local_ms_ = local_ms;
    return local_ms;
}

}  // namespace quorvel::bridge
