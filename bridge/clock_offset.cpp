#include "clock_offset.h"

#include <time.h>

#include <cmath>

namespace quorvel::bridge {

namespace {
constexpr int64_t MAX_PROBE_TIME_NS = int64_t{1} << 62;
}

int64_t monotonic_ns() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

offset_estimator::offset_estimator(size_t window, double drift_per_second)
    : window_(window == 0 ? 1 : window), drift_per_second_(drift_per_second) {}

bool offset_estimator::add(const clock_probe& probe) {
    // Times from the far side are anything it sent: keep them where the
    // sums below cannot overflow (2^62 ns is 146 years of uptime).
    for (int64_t t : {probe.t0_ns, probe.t1_ns, probe.t2_ns, probe.t3_ns})
        if (t < 0 || t >= MAX_PROBE_TIME_NS) return false;
    if (probe.t3_ns < probe.t0_ns || probe.t2_ns < probe.t1_ns) return false;
    // The publisher cannot have spent longer on the probe than we waited.
    if (probe.t2_ns - probe.t1_ns > probe.t3_ns - probe.t0_ns) return false;
    probes_.push_back(probe);
    while (probes_.size() > window_) probes_.pop_front();
    return true;
}

std::optional<offset_estimate> offset_estimator::estimate(int64_t now_ns) const {
    std::optional<offset_estimate> best;
    for (const clock_probe& p : probes_) {
        offset_estimate e;
        e.round_trip_ns = (p.t3_ns - p.t0_ns) - (p.t2_ns - p.t1_ns);
        // Halves rounded outwards: the bound must not shrink by rounding.
        const int64_t sum = (p.t1_ns - p.t0_ns) + (p.t2_ns - p.t3_ns);
        e.offset_ns = sum / 2;
        e.probe_age_ns = now_ns > p.t3_ns ? now_ns - p.t3_ns : 0;
        const auto drift = static_cast<int64_t>(std::ceil(static_cast<double>(e.probe_age_ns) * drift_per_second_));
        e.uncertainty_ns = (e.round_trip_ns + 1) / 2 + (sum % 2 != 0 ? 1 : 0) + drift;
        if (!best || e.uncertainty_ns < best->uncertainty_ns) best = e;
    }
    return best;
}

uint32_t map_to_local_ms(uint32_t remote_ms, int64_t offset_ns) noexcept {
    // Round half away from zero, on either side of zero alike.
    const int64_t magnitude = (offset_ns < 0 ? -offset_ns : offset_ns) + 500'000;
    const int64_t whole_ms = offset_ns < 0 ? -(magnitude / 1'000'000) : magnitude / 1'000'000;
    return remote_ms - static_cast<uint32_t>(whole_ms);
}

}  // namespace quorvel::bridge
