// A publisher's clock and the link to it, simulated, fed through the
// subscriber's offset estimator and stamp mapping exactly as the subscriber
// does: rounds of probes (the first four times as long), samples arriving
// between them, the publisher's clock running RATE fast, the link's delays
// drawn each way, outages without answers, a rate that changes, a clock
// that jumps. What comes out is how far each sample's applied offset was
// from the truth, against the uncertainty stated for it. Used by the tests
// and by the benchmark.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "clock_offset.h"
#include "stamp_mapping.h"

namespace quorvel::test {

struct link_model {
    double delay_ms = 0.02;       // each way
    double jitter_ms = 0.01;      // uniform, +- around the delay
    double tail_share = 0.05;     // of messages queued behind other work...
    double tail_mean_ms = 0.2;    // ...for an exponential extra delay of this mean
    double forward_extra_ms = 0;  // a constant asymmetry (toward the publisher)
};

struct clock_scenario {
    std::string name;
    double ppm = 0;  // publisher's clock runs this much fast
    link_model link;
    double seconds = 3600;
    double outage_at_s = -1;  // no answers from here for OUTAGE_S
    double outage_s = 0;
    double ppm_change_at_s = -1;  // the rate moves to PPM_AFTER from here...
    double ppm_after = 0;
    double ppm_change_s = 0;  // ...evenly over this long (0: at once)
    double jump_at_s = -1;    // the publisher's clock jumps by JUMP_MS here
    double jump_ms = 0;
    double sample_interval_ms = 20;
    double probe_interval_s = 2;
    int probes_per_round = 8;
    uint64_t seed = 1;
};

struct clock_result {
    size_t samples = 0;
    size_t outside = 0;           // applied offset's error beyond its stated uncertainty
    size_t outside_estimate = 0;  // the estimate's own
    double max_error_ms = 0;
    double max_error_settled_ms = 0;  // after the first 10 s
    double median_uncertainty_ms = 0;
    double max_ratio = 0;                    // error / uncertainty, worst
    double max_error_after_outage_ms = 0;    // the first 5 s after an outage ends
    double uncertainty_after_outage_ms = 0;  // stated then, at the worst error
    double first_wait_ms = -1;               // from the first probe sent to the first estimate
    bool provisional_first = false;
    bool settled_at_end = false;
    int64_t least_advance_ms = 1 << 30;  // of the mapped stamps between two samples
    int64_t most_stamp_error_ms = 0;     // mapped stamp against the true local one, beyond the bound
    uint64_t epochs = 0;
};

// The publisher's clock at our time T (ns).
struct simulated_clock {
    const clock_scenario& s;
    int64_t start_ns;
    int64_t base_offset_ns;

    // Offset (publisher minus ours) at our time T, exactly.
    double offset_at(int64_t t) const {
        const double seconds = static_cast<double>(t - start_ns) / 1e9;
        // The integral of the rate: constant, a ramp, constant.
        double drift_ns = s.ppm * 1e3 * seconds;
        if (s.ppm_change_at_s >= 0 && seconds > s.ppm_change_at_s) {
            const double into = seconds - s.ppm_change_at_s;
            const double ramp = std::min(into, s.ppm_change_s);
            const double slope = s.ppm_change_s > 0 ? (s.ppm_after - s.ppm) / s.ppm_change_s : 0;
            drift_ns += 1e3 * (slope * ramp * ramp / 2 + (s.ppm_after - s.ppm) * (into - ramp));
        }
        const double jump = s.jump_at_s >= 0 && seconds >= s.jump_at_s ? s.jump_ms * 1e6 : 0;
        return static_cast<double>(base_offset_ns) + drift_ns + jump;
    }
    int64_t publisher_at(int64_t t) const { return t + static_cast<int64_t>(std::floor(offset_at(t))); }
};

// ON_PROBE sees every probe answered, ON_SAMPLE every sample's arrival
// time and the true offset at its origin: another estimator can be held
// against the same draws.
inline clock_result simulate(const clock_scenario& s,
                             const std::function<void(const bridge::clock_probe&)>& on_probe = {},
                             const std::function<void(int64_t, double)>& on_sample = {}) {
    using namespace quorvel::bridge;
    std::mt19937_64 random(s.seed);
    std::uniform_real_distribution<double> unit(0, 1);
    const auto one_way = [&](double extra_ms) {
        double ms = s.link.delay_ms + s.link.jitter_ms * (2 * unit(random) - 1) + extra_ms;
        if (unit(random) < s.link.tail_share) ms += -std::log(1 - unit(random)) * s.link.tail_mean_ms;
        return static_cast<int64_t>(std::max(ms, 0.002) * 1e6);
    };
    const simulated_clock clock{s, int64_t{1'000'000'000'000}, int64_t{12'345'000'000'000} + 777};
    const int64_t end = clock.start_ns + static_cast<int64_t>(s.seconds * 1e9);
    const int64_t outage_from = clock.start_ns + static_cast<int64_t>(s.outage_at_s * 1e9);
    const int64_t outage_to = outage_from + static_cast<int64_t>(s.outage_s * 1e9);
    const auto in_outage = [&](int64_t t) { return s.outage_at_s >= 0 && t >= outage_from && t < outage_to; };

    offset_estimator estimator;
    slewed_offset slew;
    stream_stamps stamps;
    clock_result r;
    std::vector<double> uncertainties;
    int64_t t = clock.start_ns;
    int64_t next_round = t;
    int64_t round_start = t;
    bool first_round = true;
    int64_t next_sample = t;
    int probes_left = 4 * s.probes_per_round;
    bool first = true;
    int64_t last_mapped = 0;
    bool have_mapped = false;
    int64_t last_origin = 0;
    std::vector<int64_t> queued;  // origins of the samples on their way
    while (t < end) {
        // A probe when one is due, else the next sample.
        if (next_round <= next_sample) {
            t = std::max(t, next_round);
            if (in_outage(t)) {
                // Unanswered: the probe times out and the round is over.
                round_start += static_cast<int64_t>(s.probe_interval_s * 1e9);
                next_round = std::max(round_start, t + 500'000'000);
                probes_left = s.probes_per_round;
                continue;
            }
            const int64_t t0 = t;
            const int64_t d1 = one_way(s.link.forward_extra_ms);
            const int64_t service = 5'000 + static_cast<int64_t>(unit(random) * 45'000);
            const int64_t d2 = one_way(0);
            const clock_probe p{t0, clock.publisher_at(t0 + d1), clock.publisher_at(t0 + d1 + service),
                                t0 + d1 + service + d2};
            if (estimator.add(p) == probe_taken::refused) std::abort();
            if (on_probe) on_probe(p);
            t = p.t3_ns;
            if (first) {
                r.first_wait_ms = static_cast<double>(t - t0) / 1e6;
                r.provisional_first = estimator.estimate(t)->provisional;
                first = false;
            }
            if (--probes_left > 0) {
                // The next probe of the round: the first round spreads its
                // probes over an interval, the others send them at once.
                next_round = first_round
                                 ? t0 + static_cast<int64_t>(s.probe_interval_s * 1e9) / (4 * s.probes_per_round)
                                 : t + 100'000;
            } else {
                first_round = false;
                round_start += static_cast<int64_t>(s.probe_interval_s * 1e9);
                next_round = std::max(round_start, t);
                probes_left = s.probes_per_round;
            }
            continue;
        }
        t = std::max(t, next_sample);
        next_sample = t + static_cast<int64_t>(s.sample_interval_ms * 1e6);
        if (first) continue;  // no sample before the first estimate: it waits for one round trip
        // A sample stamped at the publisher a one-way delay ago, in order as
        // the data socket keeps them; through an outage they queue, and
        // arrive when it ends.
        const int64_t origin = std::max(last_origin + 1, t - one_way(0));
        last_origin = origin;
        queued.push_back(origin);
        if (in_outage(t)) continue;
        const auto e = estimator.estimate(t);
        if (slew.follow(*e, t).stepped) stamps.restart(), have_mapped = false;
        for (const int64_t stamped : queued) {
            const int64_t publisher_stamp = clock.publisher_at(stamped);
            const applied_offset a = slew.at_origin(estimator, *e, publisher_stamp, publisher_stamp);
            const double truth_at_origin = clock.offset_at(stamped);
            if (on_sample) on_sample(t, truth_at_origin);
            const double error = std::abs(static_cast<double>(a.offset_ns) - truth_at_origin);
            const double estimate_error = std::abs(static_cast<double>(e->offset_ns) - clock.offset_at(t));
            ++r.samples;
            if (error > static_cast<double>(a.uncertainty_ns)) ++r.outside;
            if (estimate_error > static_cast<double>(e->uncertainty_ns)) ++r.outside_estimate;
            r.max_error_ms = std::max(r.max_error_ms, error / 1e6);
            if (t - clock.start_ns > 10'000'000'000)
                r.max_error_settled_ms = std::max(r.max_error_settled_ms, error / 1e6);
            r.max_ratio = std::max(r.max_ratio, error / static_cast<double>(a.uncertainty_ns));
            uncertainties.push_back(static_cast<double>(a.uncertainty_ns) / 1e6);
            if (s.outage_at_s >= 0 && t >= outage_to && t < outage_to + 5'000'000'000 &&
                error / 1e6 >= r.max_error_after_outage_ms) {
                r.max_error_after_outage_ms = error / 1e6;
                r.uncertainty_after_outage_ms = static_cast<double>(a.uncertainty_ns) / 1e6;
            }
            // The stamp as written, against the one our clock would have given.
            const auto remote_ms = static_cast<uint32_t>(publisher_stamp / 1'000'000);
            const uint32_t mapped = stamps.map(remote_ms, a.offset_ns);
            const auto ideal = static_cast<uint32_t>(stamped / 1'000'000);
            const int64_t off = static_cast<int32_t>(mapped - ideal);
            const int64_t allowed = (a.uncertainty_ns + 999'999) / 1'000'000 + 1;
            r.most_stamp_error_ms = std::max(r.most_stamp_error_ms, std::abs(off) - allowed);
            if (have_mapped)
                r.least_advance_ms = std::min<int64_t>(r.least_advance_ms, static_cast<int32_t>(mapped - last_mapped));
            last_mapped = mapped;
            have_mapped = true;
        }
        queued.clear();
    }
    if (!uncertainties.empty()) {
        std::nth_element(uncertainties.begin(), uncertainties.begin() + uncertainties.size() / 2, uncertainties.end());
        r.median_uncertainty_ms = uncertainties[uncertainties.size() / 2];
    }
    r.epochs = estimator.epoch();
    r.settled_at_end = !estimator.estimate(t)->provisional;
    return r;
}

}  // namespace quorvel::test
