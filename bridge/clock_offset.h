// The offset between a publisher's clock and ours, and the rate at which the
// two clocks run apart, with a bound on the error that holds.
//
// A probe: we read our clock (t0) and send; the publisher reads its clock
// when the probe arrives (t1) and when the reply leaves (t2); we read ours
// when the reply arrives (t3). With forward delay d1 and return delay d2,
// both >= 0, and the true offset theta (publisher minus local):
//   offset      = ((t1 - t0) + (t2 - t3)) / 2  = theta + (d1 - d2) / 2
//   round trip  = (t3 - t0) - (t2 - t1)        = d1 + d2
// so |offset - theta| <= round trip / 2 whatever the delays were. Two clocks
// also run at different rates (crystals differ by tens of ppm), so theta is
// a line in time, theta(t) = a + b (t - t_ref), bent a little by the
// oscillators' wander.
//
// Each probe of the window says the line passes within half its round trip
// (plus the wander since) of the probe's offset: a strip in the plane of
// (a, b). The lines every probe allows are the intersection of these strips
// with the rates any two computers can have, a convex polygon. The estimate
// at time t is the middle of the values those lines take at t, and its
// uncertainty half their spread: the line that minimises the largest
// residual relative to each probe's own bound, with a bound that follows
// from the round trips alone. Probes with short round trips make narrow
// strips and decide the fit; long ones barely cut the polygon. Between
// probes, and through an outage, the bound grows with the time since the
// last probe times the spread of the rates still allowed, and with the
// wander.
//
// A window that fits no line within the usual range of rates but one within
// WIDE_RATE is a clock that runs that far off: the range is widened and the
// estimate says so (beyond_range), rather than mistaking it for jumps.
// A probe that no line of the polygon allows, by more than the uncertainty
// stated for its moment, means the clock jumped (a publisher restarted on
// another clock, a clock reset, a machine that slept): the window starts
// afresh from that probe as a new epoch. A smaller disagreement means the
// rate changed: the oldest probes go until the rest agree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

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
    int64_t offset_ns = 0;        // publisher's clock minus ours, at the time asked for
    int64_t uncertainty_ns = 0;   // bound on the error of offset_ns
    double rate = 0;              // how much faster the publisher's clock runs: 50e-6 is 50 ppm
    double rate_uncertainty = 0;  // bound on the error of rate
    int64_t round_trip_ns = 0;    // the least of the window's probes
    int64_t probe_age_ns = 0;     // since the newest probe's reply arrived
    size_t probes = 0;            // in the window
    // The probes span less than a settled window: the rate is still mostly
    // the prior's, and the bound wide for it.
    bool provisional = true;
    uint64_t epoch = 0;  // 1 for the first; one more at each jump of the clock
    // The clocks run further apart than estimator_settings::max_rate: the
    // estimate goes on within WIDE_RATE, which its bounds allow for.
    bool beyond_range = false;
};

struct estimator_settings {
    // Probes kept; when full, the one with the longest round trip among
    // the older three quarters goes.
    size_t window = 256;
    // No probe older than this is kept.
    int64_t window_ns = int64_t{900} * 1'000'000'000;
    // Fastest two computers' clocks may run apart (oscillator tolerance
    // and a time daemon's slewing of CLOCK_MONOTONIC, on both sides).
    double max_rate = 500e-6;
    // How fast that rate may itself change, per second: the oscillators'
    // wander (a crystal warming by 20 degrees in ten minutes moves about
    // 15 ppm) and a time daemon's gradual frequency corrections.
    double max_wander_per_second = 1e-8;
    // The probes must span this long for the estimate to be settled.
    int64_t settled_span_ns = int64_t{4} * 1'000'000'000;
};

enum class probe_taken {
    refused,  // times that cannot be (a reply before its probe, ...): nothing kept
    taken,
    new_epoch,  // the clock jumped: the window restarted from this probe
};

class offset_estimator {
public:
    // A window that no line within max_rate fits, but one within this does,
    // is a clock that runs that far from ours (broken oscillators, a
    // misconfigured time daemon), not a jump: the range is widened to it
    // for as long as the clock lasts, and the estimate says so. It takes
    // three probes at least (a small jump between two may pass for a rate:
    // the range is then wider than need be, and the bound wider with it,
    // until the window spans long enough for the rate to be known).
    static constexpr double WIDE_RATE = 5000e-6;
    static constexpr size_t WIDEN_MIN_PROBES = 3;

    explicit offset_estimator(estimator_settings settings = {});

    probe_taken add(const clock_probe& probe);
    // The estimate at time NOW (our clock), or nothing before the first probe.
    std::optional<offset_estimate> estimate(int64_t now_ns) const;
    // Forgets every probe: the next one starts a new epoch.
    void clear();
    size_t size() const { return probes_.size(); }
    // Our clock at the oldest probe of the window; 0 before the first.
    int64_t window_start_ns() const { return probes_.empty() ? 0 : probes_.front().at_ns; }
    uint64_t epoch() const { return epoch_; }

    struct probe_line {
        int64_t at_ns;       // our clock, the middle of the probe
        int64_t arrived_ns;  // our clock, when its reply arrived
        int64_t offset_ns;   // the probe's offset
        int64_t bound_ns;    // half its round trip, and the drift during it
        int64_t round_trip_ns;
    };
    // A vertex of the polygon of allowed lines: offset at the reference
    // time (the newest probe's), relative to its offset, and rate in ns/s.
    struct vertex {
        double offset;
        double rate;
    };

private:
    // Rebuilds the polygon from the window; false when it is empty.
    bool fit();
    void restart_from(const probe_line& line);
    // Tries the window at WIDE_RATE; true when a line fits it there.
    bool widen();

    estimator_settings settings_;
    std::deque<probe_line> probes_;
    std::vector<vertex> polygon_;
    uint64_t epoch_ = 0;
    bool restart_ = true;     // the next probe starts an epoch
    double narrow_rate_ = 0;  // settings' max_rate as given
    bool widened_ = false;    // max_rate is WIDE_RATE now
};

// A publisher's millisecond timestamp moved into our clock: REMOTE_MS minus
// the offset rounded to whole milliseconds, in the 32-bit wrapping
// arithmetic of ds_TimestampMs. A timestamp truncated from the publisher's
// clock maps to the one our clock would have given, give or take the
// estimate's error rounded to the nearest millisecond.
uint32_t map_to_local_ms(uint32_t remote_ms, int64_t offset_ns) noexcept;

}  // namespace quorvel::bridge
