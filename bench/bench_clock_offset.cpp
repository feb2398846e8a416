// The subscriber's clock offset against the bound it states, over an hour of
// simulated probes and samples per row: publisher clocks 0, 50 and 100 ppm
// fast, links of a LAN, 5 +- 2 ms and 50 +- 20 ms each way, a 60 s outage
// half-way. Beside each row, in the same run on the same probes, the
// estimator this one replaced: the probe of the window with the shortest
// round trip, its bound aged by an assumed 15 ppm. Prints a markdown section.
//
//     bench_clock_offset [--seconds S] [--reps N] [--lib-dir DIR]
//
// The simulated hour does not depend on --seconds; --seconds below 0.1 (the
// quick run of the tests) shortens it to a minute.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <vector>
#include <string>

#include "clock_simulation.h"

namespace {

using namespace quorvel;
using test::clock_result;
using test::clock_scenario;
using test::link_model;

// The replaced estimator, fed the same probes: how often its bound failed.
struct shortest_probe_estimator {
    std::deque<bridge::clock_probe> window;
    std::optional<std::pair<int64_t, int64_t>> estimate(int64_t now) const {
        std::optional<std::pair<int64_t, int64_t>> best;
        for (const auto& p : window) {
            const int64_t rtt = (p.t3_ns - p.t0_ns) - (p.t2_ns - p.t1_ns);
            const int64_t offset = ((p.t1_ns - p.t0_ns) + (p.t2_ns - p.t3_ns)) / 2;
            const int64_t bound = (rtt + 1) / 2 + 1 + static_cast<int64_t>(15e-6 * static_cast<double>(now - p.t3_ns));
            if (!best || bound < best->second) best = {{offset, bound}};
        }
        return best;
    }
};

void row(const clock_scenario& s, const clock_result& r) {
    std::printf("| %s | %zu | %.3f %% | %.4f | %.4f | %.4f | %.2f | %.4f of %.4f |\n", s.name.c_str(), r.samples,
                100.0 * static_cast<double>(r.outside) / static_cast<double>(r.samples), r.max_error_ms,
                r.max_error_settled_ms, r.median_uncertainty_ms, r.max_ratio, r.max_error_after_outage_ms,
                r.uncertainty_after_outage_ms);
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 0.5;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
    const double hour = seconds < 0.1 ? 60 : 3600;
    const double outage_at = hour / 2;

    const link_model lan{0.02, 0.01, 0.05, 0.2};
    const link_model five{5, 2, 0.05, 2};
    const link_model fifty{50, 20, 0.05, 10};
    struct named_link {
        const char* name;
        link_model link;
    };
    const named_link links[] = {{"LAN 0.02 +- 0.01 ms", lan}, {"5 +- 2 ms", five}, {"50 +- 20 ms", fifty}};

    std::printf("## Stream bridge: clock offset against its stated bound (simulated hours)\n\n");
    std::printf(
        "`bench_clock_offset`: the subscriber's estimator and stamp mapping (`bridge/clock_offset.*`, "
        "`bridge/stamp_mapping.*`)\nfed %.0f s of simulated probes per row (rounds of 8 every 2 s, the "
        "first of 32 spread over 2 s) and a\nsample every 20 ms; each way of the link its delay +- a "
        "uniform jitter, 5 %% of messages queued for an\nexponential extra (mean 0.2, 2 and 10 ms); a "
        "60 s outage without answers at %.0f s. Error: the offset applied\nto a sample against the true "
        "one at its origin; \"outside\": samples whose error exceeds the uncertainty\nstated for them "
        "(goal: <= 1 %%); \"after outage\": the worst error in the 5 s after the outage, and the\n"
        "uncertainty stated with it. Below it, the replaced estimator (the shortest round trip of the last\n"
        "64 probes, its bound aged by 15 ppm) on the same probes: its share outside.\n\n",
        hour, outage_at);
    std::printf(
        "| scenario | samples | outside | max error ms | max error after 10 s ms | median uncertainty ms | "
        "worst error / uncertainty | after outage: error of uncertainty ms |\n");
    std::printf("|---|---:|---:|---:|---:|---:|---:|---:|\n");
    std::vector<std::pair<std::string, double>> replaced;
    for (const named_link& l : links) {
        for (const double ppm : {0.0, 50.0, 100.0}) {
            clock_scenario s;
            s.name = std::string(l.name) + ", " + std::to_string(static_cast<int>(ppm)) + " ppm";
            s.ppm = ppm;
            s.link = l.link;
            s.seconds = hour;
            s.outage_at_s = outage_at;
            s.outage_s = 60;
            s.seed = 7;
            const clock_result r = test::simulate(s);
            row(s, r);
            // The same probes through the replaced estimator.
            size_t outside = 0, samples = 0;
            shortest_probe_estimator old;
            test::simulate(
                s,
                [&](const bridge::clock_probe& p) {
                    old.window.push_back(p);
                    if (old.window.size() > 64) old.window.pop_front();
                },
                [&](int64_t now, double truth) {
                    const auto e = old.estimate(now);
                    if (!e) return;
                    ++samples;
                    if (std::abs(static_cast<double>(e->first) - truth) > static_cast<double>(e->second)) ++outside;
                });
            replaced.push_back(
                {s.name, samples ? 100.0 * static_cast<double>(outside) / static_cast<double>(samples) : 0});
        }
    }
    std::printf("\nThe replaced estimator on the same probes, share of samples outside its bound:\n\n");
    std::printf("| scenario | outside |\n|---|---:|\n");
    for (const auto& [name, share] : replaced) std::printf("| %s | %.1f %% |\n", name.c_str(), share);
    return 0;
}
