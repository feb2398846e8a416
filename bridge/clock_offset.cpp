#include "clock_offset.h"

#include <time.h>

#include <algorithm>
#include <cmath>

namespace quorvel::bridge {

namespace {

constexpr int64_t MAX_PROBE_TIME_NS = int64_t{1} << 62;
constexpr double NS_PER_S = 1e9;

using vertex = offset_estimator::vertex;

// Keeps the part of the convex POLYGON where p * offset + q * rate <= c
// (Sutherland-Hodgman, one edge).
void clip(std::vector<vertex>& polygon, double p, double q, double c, std::vector<vertex>& scratch) {
    scratch.clear();
    const size_t n = polygon.size();
    for (size_t i = 0; i < n; ++i) {
        const vertex& a = polygon[i];
        const vertex& b = polygon[(i + 1) % n];
        const double da = p * a.offset + q * a.rate - c;
        const double db = p * b.offset + q * b.rate - c;
        if (da <= 0) scratch.push_back(a);
        if ((da < 0 && db > 0) || (da > 0 && db < 0)) {
            const double f = da / (da - db);
            scratch.push_back({a.offset + f * (b.offset - a.offset), a.rate + f * (b.rate - a.rate)});
        }
    }
    polygon.swap(scratch);
}

// How far the wander can bend the line over TAU seconds, in ns.
double wander_ns(double max_wander_per_second, double tau_s) {
    return max_wander_per_second * tau_s * tau_s / 2 * NS_PER_S;
}

}  // namespace

int64_t monotonic_ns() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

offset_estimator::offset_estimator(estimator_settings settings) : settings_(settings) {
    if (settings_.window < 4) settings_.window = 4;
    settings_.max_rate = std::clamp(settings_.max_rate, 1e-9, 0.1);
    narrow_rate_ = settings_.max_rate;
    settings_.max_wander_per_second = std::max(settings_.max_wander_per_second, 0.0);
}

bool offset_estimator::widen() {
    if (widened_ || probes_.size() < WIDEN_MIN_PROBES) return false;
    const double narrow = settings_.max_rate;
    settings_.max_rate = std::max(narrow, WIDE_RATE);
    // The drift each probe allows while it was out, at the wider rate.
    std::deque<probe_line> before = probes_;
    for (probe_line& p : probes_) {
        const double waited = 2.0 * static_cast<double>(std::max<int64_t>(0, p.arrived_ns - p.at_ns));
        p.bound_ns += static_cast<int64_t>(std::ceil((settings_.max_rate - narrow) * waited)) + 1;
    }
    if (fit()) {
        widened_ = true;
        return true;
    }
    settings_.max_rate = narrow;
    probes_ = std::move(before);
    return false;
}

void offset_estimator::clear() {
    probes_.clear();
    polygon_.clear();
    restart_ = true;
    // Another clock, maybe: back to the usual range.
    if (widened_) settings_.max_rate = narrow_rate_;
    widened_ = false;
}

void offset_estimator::restart_from(const probe_line& line) {
    probes_.assign(1, line);
    ++epoch_;
    restart_ = false;
    fit();
}

probe_taken offset_estimator::add(const clock_probe& probe) {
    // Times from the far side are anything it sent: keep them where the
    // sums below cannot overflow (2^62 ns is 146 years of uptime).
    for (int64_t t : {probe.t0_ns, probe.t1_ns, probe.t2_ns, probe.t3_ns})
        if (t < 0 || t >= MAX_PROBE_TIME_NS) return probe_taken::refused;
    if (probe.t3_ns < probe.t0_ns || probe.t2_ns < probe.t1_ns) return probe_taken::refused;
    // The publisher cannot have spent longer on the probe than we waited.
    const int64_t waited = probe.t3_ns - probe.t0_ns;
    if (probe.t2_ns - probe.t1_ns > waited) return probe_taken::refused;

    probe_line line;
    line.round_trip_ns = waited - (probe.t2_ns - probe.t1_ns);
    line.at_ns = probe.t0_ns + waited / 2;
    line.arrived_ns = probe.t3_ns;
    const int64_t sum = (probe.t1_ns - probe.t0_ns) + (probe.t2_ns - probe.t3_ns);
    line.offset_ns = sum / 2;
    // Half the round trip rounded outwards, the halving of the sum, and
    // how far the clocks can have drifted while the probe was out (the
    // offset belongs to some moment of it, AT_NS to its middle).
    line.bound_ns = (line.round_trip_ns + 1) / 2 + 1 +
                    static_cast<int64_t>(std::ceil(settings_.max_rate * static_cast<double>(waited))) + 1;

    if (restart_ || probes_.empty()) {
        restart_from(line);
        return probe_taken::new_epoch;
    }
    if (line.at_ns < probes_.back().at_ns) return probe_taken::refused;  // older than what we have: out of order
    const std::optional<offset_estimate> expected = estimate(line.at_ns);

    probes_.push_back(line);
    while (probes_.front().at_ns < line.at_ns - settings_.window_ns) probes_.pop_front();
    if (probes_.size() > settings_.window) {
        // The window keeps its span and its short round trips: of the
        // older three quarters, the probe that says least goes.
        const auto older_end = probes_.end() - static_cast<std::ptrdiff_t>(settings_.window / 4);
        probes_.erase(std::max_element(probes_.begin(), older_end, [](const probe_line& a, const probe_line& b) {
            return a.round_trip_ns < b.round_trip_ns;
        }));
    }
    if (fit()) return probe_taken::taken;
    // A clock that runs further from ours than the usual range: one line
    // at a wider rate fits the whole window (a jump does not). Said, and
    // the estimate goes on within that range, its bound holding.
    if (widen()) return probe_taken::taken;

    // No line satisfies every probe. Far outside what was stated: a jump.
    const int64_t miss =
        expected ? std::llabs(line.offset_ns - expected->offset_ns) - line.bound_ns - expected->uncertainty_ns : 0;
    if (!expected || miss > expected->uncertainty_ns) {
        restart_from(line);
        return probe_taken::new_epoch;
    }
    // Near it: the rate has moved; the oldest probes describe a line that was.
    while (probes_.size() > 1 && !fit()) probes_.pop_front();
    return probe_taken::taken;
}

bool offset_estimator::fit() {
    const probe_line& ref = probes_.back();
    const double max_rate = settings_.max_rate * NS_PER_S;  // ns per second
    const double own = static_cast<double>(ref.bound_ns);
    polygon_ = {{-own, -max_rate}, {own, -max_rate}, {own, max_rate}, {-own, max_rate}};
    std::vector<vertex> scratch;
    for (size_t i = 0; i + 1 < probes_.size() && !polygon_.empty(); ++i) {
        const probe_line& p = probes_[i];
        const double tau = static_cast<double>(p.at_ns - ref.at_ns) / NS_PER_S;
        const double centre = static_cast<double>(p.offset_ns - ref.offset_ns);
        const double half = static_cast<double>(p.bound_ns) + wander_ns(settings_.max_wander_per_second, tau);
        clip(polygon_, 1, tau, centre + half, scratch);
        if (!polygon_.empty()) clip(polygon_, -1, -tau, half - centre, scratch);
    }
    return !polygon_.empty();
}

std::optional<offset_estimate> offset_estimator::estimate(int64_t now_ns) const {
    if (probes_.empty() || polygon_.empty()) return std::nullopt;
    const probe_line& ref = probes_.back();
    const double tau = static_cast<double>(now_ns - ref.at_ns) / NS_PER_S;
    double lo = HUGE_VAL, hi = -HUGE_VAL, slowest = HUGE_VAL, fastest = -HUGE_VAL;
    for (const vertex& v : polygon_) {
        const double at_now = v.offset + v.rate * tau;
        lo = std::min(lo, at_now);
        hi = std::max(hi, at_now);
        slowest = std::min(slowest, v.rate);
        fastest = std::max(fastest, v.rate);
    }
    offset_estimate e;
    const double middle = std::round((lo + hi) / 2);
    e.offset_ns = ref.offset_ns + static_cast<int64_t>(middle);
    // Half the spread, the rounding of the middle, the wander since the
    // reference, and a nanosecond for the arithmetic.
    e.uncertainty_ns =
        static_cast<int64_t>(std::ceil((hi - lo) / 2 + 0.5 + wander_ns(settings_.max_wander_per_second, tau))) + 1;
    e.rate = (slowest + fastest) / 2 / NS_PER_S;
    e.rate_uncertainty = (fastest - slowest) / 2 / NS_PER_S + settings_.max_wander_per_second * std::abs(tau);
    e.round_trip_ns = ref.round_trip_ns;
    for (const probe_line& p : probes_) e.round_trip_ns = std::min(e.round_trip_ns, p.round_trip_ns);
    e.probe_age_ns = std::max<int64_t>(0, now_ns - ref.arrived_ns);
    e.probes = probes_.size();
    e.provisional = ref.at_ns - probes_.front().at_ns < settings_.settled_span_ns;
    e.epoch = epoch_;
    e.beyond_range = widened_;
    return e;
}

uint32_t map_to_local_ms(uint32_t remote_ms, int64_t offset_ns) noexcept {
    // Round half away from zero, on either side of zero alike.
    const int64_t magnitude = (offset_ns < 0 ? -offset_ns : offset_ns) + 500'000;
    const int64_t whole_ms = offset_ns < 0 ? -(magnitude / 1'000'000) : magnitude / 1'000'000;
    return remote_ms - static_cast<uint32_t>(whole_ms);
}

}  // namespace quorvel::bridge
