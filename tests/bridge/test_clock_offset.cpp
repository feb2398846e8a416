// The clock offset between publisher and subscriber: an hour of simulated
// probes and samples through drifting clocks, jittery links, outages, a rate
// that changes and a clock that jumps; every sample's applied offset must
// lie within the uncertainty stated for it, the stamps written must never
// go back, and the first sample waits one round trip at most.
#include <gtest/gtest.h>

#include <cstdio>

#include "clock_offset.h"
#include "clock_simulation.h"
#include "stamp_mapping.h"

namespace quorvel::bridge {
namespace {

using test::clock_result;
using test::clock_scenario;
using test::link_model;

const link_model LAN{0.02, 0.01, 0.05, 0.2};
const link_model FIVE_MS{5, 2, 0.05, 2};
const link_model FIFTY_MS{50, 20, 0.05, 10};

void print(const clock_scenario& s, const clock_result& r) {
    std::printf(
        "%-40s samples %zu outside %zu max error %.4f ms (settled %.4f) median uncertainty %.4f ms "
        "worst error/uncertainty %.3f after outage %.4f of %.4f ms epochs %llu\n",
        s.name.c_str(), r.samples, r.outside, r.max_error_ms, r.max_error_settled_ms, r.median_uncertainty_ms,
        r.max_ratio, r.max_error_after_outage_ms, r.uncertainty_after_outage_ms,
        static_cast<unsigned long long>(r.epochs));
}

// The bound holds for every sample, not only for most: it follows from the
// round trips, which no delay can make lie.
TEST(ClockOffset, TheStatedUncertaintyCoversEverySampleForAnHour) {
    const clock_scenario cases[] = {
        {"LAN, same rate, 60 s outage", 0, LAN, 3600, 1800, 60},
        {"LAN, 50 ppm, 60 s outage", 50, LAN, 3600, 1800, 60},
        {"LAN, 100 ppm, 60 s outage", 100, LAN, 3600, 1800, 60},
        {"LAN, -100 ppm", -100, LAN, 3600},
        {"5 +- 2 ms, 50 ppm, 60 s outage", 50, FIVE_MS, 3600, 1200, 60},
        {"50 +- 20 ms, 100 ppm, 60 s outage", 100, FIFTY_MS, 3600, 1200, 60},
        {"LAN, warming up: 20 ppm to 35 ppm in 30 min", 20, LAN, 3600, -1, 0, 600, 35, 1800},
        {"5 +- 2 ms one way 1 ms longer, 50 ppm", 50, {5, 2, 0.05, 2, 1.0}, 1800},
    };
    for (const clock_scenario& s : cases) {
        const clock_result r = test::simulate(s);
        print(s, r);
        ASSERT_GT(r.samples, 1000u) << s.name;
        EXPECT_EQ(r.outside, 0u) << s.name;
        EXPECT_EQ(r.outside_estimate, 0u) << s.name;
        EXPECT_LE(r.most_stamp_error_ms, 0) << s.name << ": a stamp outside its bound";
        EXPECT_GE(r.least_advance_ms, 0) << s.name << ": a stamp went back";
        EXPECT_EQ(r.epochs, 1u) << s.name;
        EXPECT_TRUE(r.settled_at_end) << s.name;
    }
}

TEST(ClockOffset, OnALanTheErrorStaysWithinATenthOfAMillisecond) {
    for (const double ppm : {0.0, 50.0, 100.0}) {
        const clock_scenario s{"LAN " + std::to_string(ppm) + " ppm, 60 s outage", ppm, LAN, 900, 300, 60};
        const clock_result r = test::simulate(s);
        print(s, r);
        EXPECT_LE(r.max_error_settled_ms, 0.1) << s.name;
        EXPECT_LE(r.max_error_after_outage_ms, 0.1) << s.name;
        // Drift alone would have carried it 6 ms (100 ppm for 60 s).
        EXPECT_LE(r.uncertainty_after_outage_ms, 1.0) << s.name;
    }
}

// A rate that steps at once (a time daemon's correction) bends the line more
// than oscillators wander: the samples until the next probes can be outside,
// then the window drops what the old rate says and holds again.
TEST(ClockOffset, ARateThatStepsIsFollowedWithinARound) {
    clock_scenario s{"LAN, 20 ppm stepping to 35 ppm", 20, LAN, 1800, -1, 0, 900, 35};
    const clock_result r = test::simulate(s);
    print(s, r);
    EXPECT_LE(r.outside, static_cast<size_t>(2 * s.probe_interval_s * 1000 / s.sample_interval_ms)) << s.name;
    EXPECT_LE(r.max_error_settled_ms, 0.1);
    EXPECT_GE(r.least_advance_ms, 0);
}

// No sample waits for a full round of probes: the first probe's answer
// gives a provisional estimate, wide for the unknown rate.
TEST(ClockOffset, TheFirstProbeGivesAProvisionalEstimate) {
    const clock_scenario s{"50 +- 20 ms, 100 ppm, a minute", 100, FIFTY_MS, 60};
    const clock_result r = test::simulate(s);
    print(s, r);
    EXPECT_TRUE(r.provisional_first);
    EXPECT_LT(r.first_wait_ms, 200.0);  // one round trip of this link, its tail included
    EXPECT_EQ(r.outside, 0u);
    EXPECT_TRUE(r.settled_at_end);

    offset_estimator estimator;
    ASSERT_EQ(estimator.add({1'000, 3'000 + 5'000'000, 3'500 + 5'000'000, 6'000}), probe_taken::new_epoch);
    const auto e = estimator.estimate(6'000);
    ASSERT_TRUE(e.has_value());
    EXPECT_TRUE(e->provisional);
    EXPECT_EQ(e->probes, 1u);
    EXPECT_EQ(e->epoch, 1u);
    EXPECT_EQ(e->round_trip_ns, 4'500);
    EXPECT_NEAR(static_cast<double>(e->offset_ns), 5'000'000 - 250, 1);
    EXPECT_GE(e->uncertainty_ns, 2'250);
    // A second later, nothing but the rates two clocks may have bounds it.
    const auto later = estimator.estimate(1'000'006'000);
    EXPECT_GE(later->uncertainty_ns, 500'000);
}

// A clock that jumps by more than the bound allows starts a new epoch, and
// the applied offset steps once, with the step stated; within an epoch a
// better estimate is slewed in.
TEST(ClockOffset, AJumpOfTheClockIsANewEpochAndSteppedOnce) {
    clock_scenario s{"LAN, 50 ppm, the clock jumps 2 s ahead", 50, LAN, 600};
    s.jump_at_s = 300;
    s.jump_ms = 2000;
    const clock_result r = test::simulate(s);
    print(s, r);
    EXPECT_EQ(r.epochs, 2u);
    // Only the samples between the jump and the next probe can be outside:
    // nothing told the subscriber yet.
    EXPECT_LE(r.outside, static_cast<size_t>(s.probe_interval_s * 1000 / s.sample_interval_ms) + 1);

    offset_estimator estimator;
    slewed_offset slew;
    ASSERT_EQ(estimator.add({0, 1'000'000, 1'000'000, 100}), probe_taken::new_epoch);
    const applied_offset first = slew.follow(*estimator.estimate(200), 200);
    EXPECT_TRUE(first.stepped);
    ASSERT_EQ(estimator.add({1'000'000'000, 1'001'000'000 + 7'000'000, 1'001'000'000 + 7'000'000, 1'000'000'100}),
              probe_taken::new_epoch);
    const applied_offset second = slew.follow(*estimator.estimate(1'000'000'200), 1'000'000'200);
    EXPECT_TRUE(second.stepped);
    EXPECT_EQ(second.epoch, 2u);
    EXPECT_NEAR(static_cast<double>(second.step_ns), 7'000'000, 1'000);
}

TEST(ClockOffset, ADifferentEstimateIsSlewedInAtHalfAMillisecondASecond) {
    offset_estimate e;
    e.epoch = 1;
    e.offset_ns = 0;
    e.uncertainty_ns = 10'000'000;
    slewed_offset slew;
    EXPECT_TRUE(slew.follow(e, 0).stepped);
    e.offset_ns = 3'000'000;  // 3 ms better known: takes six seconds to reach
    e.uncertainty_ns = 100'000;
    const applied_offset after_one = slew.follow(e, 1'000'000'000);
    EXPECT_FALSE(after_one.stepped);
    EXPECT_NEAR(static_cast<double>(after_one.offset_ns), 500'000, 2);
    // Its bound covers the estimate's truth: the estimate's bound plus the distance.
    EXPECT_GE(after_one.uncertainty_ns, 100'000 + 2'500'000);
    EXPECT_NEAR(static_cast<double>(slew.follow(e, 7'000'000'000).offset_ns), 3'000'000, 2);
    // A rate is followed, not slewed: 100 ppm for 10 s moves it 1 ms at once.
    e.rate = 100e-6;
    e.offset_ns = 4'000'000;
    EXPECT_NEAR(static_cast<double>(slew.follow(e, 17'000'000'000).offset_ns), 4'000'000, 2);
}

// Stamps rounded to whole milliseconds step back when the offset crosses a
// half; the stream's stamps hold at the last one instead.
TEST(ClockOffset, MappedStampsNeverGoBackWhileTheOriginStampsDoNot) {
    stream_stamps stamps;
    EXPECT_EQ(stamps.map(1000, 12'400'000), 988u);
    EXPECT_EQ(stamps.map(1000, 12'600'000), 988u);  // same origin, offset crossed 12.5 ms
    EXPECT_EQ(stamps.map(1001, 12'600'000), 988u);
    EXPECT_EQ(stamps.map(1002, 12'600'000), 989u);
    // Across the wrap of 2^32 ms alike.
    stream_stamps wrapping;
    EXPECT_EQ(wrapping.map(0xFFFFFFFFu, -400'000), 0xFFFFFFFFu);
    EXPECT_EQ(wrapping.map(0, 600'000), 0xFFFFFFFFu);
    EXPECT_EQ(wrapping.map(2, 600'000), 1u);
    // Origin stamps that go back are the writer's own: kept as they map.
    EXPECT_EQ(wrapping.map(1, 0), 1u);
    EXPECT_EQ(wrapping.map(0, 0), 0u);
    // A restart takes the next stamp as it maps.
    stamps.restart();
    EXPECT_EQ(stamps.map(500, 0), 500u);
}

TEST(ClockOffset, ImpossibleProbesAreRefused) {
    offset_estimator estimator;
    const clock_probe impossible[] = {
        {100, 50, 60, 90},                            // reply before the probe
        {100, 60, 50, 200},                           // publisher replied before it was asked
        {100, 0, 500, 200},                           // publisher busy longer than the round trip
        {-1, 0, 0, 10},                               // negative time
        {0, int64_t{1} << 62, int64_t{1} << 62, 10},  // beyond any uptime
    };
    for (const clock_probe& p : impossible) EXPECT_EQ(estimator.add(p), probe_taken::refused);
    EXPECT_EQ(estimator.size(), 0u);
    EXPECT_FALSE(estimator.estimate(0).has_value());
    // One from before the newest probe is refused too: probes come in order.
    ASSERT_EQ(estimator.add({1'000, 2'000, 2'000, 3'000}), probe_taken::new_epoch);
    EXPECT_EQ(estimator.add({500, 600, 600, 900}), probe_taken::refused);
    EXPECT_EQ(estimator.size(), 1u);
}

// Whatever the delays, the window keeps its span and its best probes.
TEST(ClockOffset, TheWindowKeepsItsShortestRoundTrips) {
    estimator_settings settings;
    settings.window = 16;
    offset_estimator estimator(settings);
    // One exact probe first, then many slow ones.
    ASSERT_EQ(estimator.add({0, 1'000, 1'000, 10}), probe_taken::new_epoch);
    for (int i = 1; i <= 100; ++i) {
        const int64_t t0 = i * 10'000'000LL;
        ASSERT_EQ(estimator.add({t0, t0 + 1'000'000, t0 + 1'000'000, t0 + 2'000'000}), probe_taken::taken) << i;
    }
    EXPECT_EQ(estimator.size(), 16u);
    EXPECT_EQ(estimator.estimate(1'010'000'000)->round_trip_ns, 10);
}

}  // namespace
}  // namespace quorvel::bridge
