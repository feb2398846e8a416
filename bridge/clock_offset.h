// The offset between a publisher's clock and ours, estimated as NTP does:
// of several round-trip probes, trust the one with the shortest round trip.
//
// A probe: we read our clock (t0) and send; the publisher reads its clock
// when the probe arrives (t1) and when the reply leaves (t2); we read ours
// when the reply arrives (t3). With forward delay d1 and return delay d2,
// both >= 0, and the true offset theta (publisher minus local):
//   offset      = ((t1 - t0) + (t2 - t3)) / 2  = theta + (d1 - d2) / 2
//   round trip  = (t3 - t0) - (t2 - t1)        = d1 + d2
// so |offset - theta| <= round trip / 2 whatever the delays were: half the
// round trip bounds the error. Two clocks on two machines also drift apart;
// a probe's bound grows by DRIFT_PER_SECOND for every second of its age.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

namespace quorvel::bridge {

// Nanoseconds of this machine's CLOCK_MONOTONIC, the clock behind
// ds_TimestampMs and the publisher's times on the wire.
int64_t monotonic_ns() noexcept;

struct clock_probe {
    int64_t t0_ns;  // ours, sent
    int64_t t1_ns;  // theirs, arrived
    int64_t t2_ns;  // theirs, replied
    int64_t t3_ns;  // ours, reply arrived
};

struct offset_estimate {
    int64_t offset_ns = 0;       // publisher's clock minus ours
    int64_t uncertainty_ns = 0;  // bound on the error of offset_ns
    int64_t round_trip_ns = 0;   // of the probe it comes from
    int64_t probe_age_ns = 0;    // how long ago that probe's reply arrived
};

class offset_estimator {
public:
    // Keeps the last WINDOW probes. DRIFT_PER_SECOND: how far two machines'
    // clocks may run apart, in seconds per second (NTP assumes 15 ppm).
    explicit offset_estimator(size_t window = 64, double drift_per_second = 15e-6);

    // False, keeping nothing, for a probe whose times cannot be (a reply
    // before its probe, a publisher that answered before it was asked).
    bool add(const clock_probe& probe);
    // The probe with the least bound at time NOW (our clock), or nothing
    // before the first probe.
    std::optional<offset_estimate> estimate(int64_t now_ns) const;
    void clear() { probes_.clear(); }
    size_t size() const { return probes_.size(); }

private:
    size_t window_;
    double drift_per_second_;
    std::deque<clock_probe> probes_;
};

// A publisher's millisecond timestamp moved into our clock: REMOTE_MS minus
// the offset rounded to whole milliseconds, in the 32-bit wrapping
// arithmetic of ds_TimestampMs. A timestamp truncated from the publisher's
// clock maps to the one our clock would have given, give or take the
// estimate's error rounded to the nearest millisecond.
uint32_t map_to_local_ms(uint32_t remote_ms, int64_t offset_ns) noexcept;

}  // namespace quorvel::bridge
