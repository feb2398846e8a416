/*
 * Measures how far a publisher's clock is from ours by sending it probes and feeding the replies
 * to an offset estimator. first_estimate comes first: it asks and waits until a probe is usable,
 * then sets the schedule that keep_probing works from. After that, keep_probing sends without
 * waiting for the answer, and take_reply matches what arrives to the one probe outstanding. Both
 * paths judge replies in check and refresh the offset and its slewed correction in update, which
 * applied_at_origin reads for each sample.
 */
#include "clock_probing.h"

#include <algorithm>

#include "request_client.h"

namespace quorvel::bridge {

namespace {

constexpr std::chrono::milliseconds PROBE_TIMEOUT{500};
constexpr int64_t MS_NS = 1'000'000;

}  // namespace

// At least one probe a round, whatever is asked for: first_estimate divides by a multiple of this
// number.
clock_prober::clock_prober(std::chrono::milliseconds interval, int probes_per_round, std::atomic<uint64_t>& rejected)
    : interval_(interval), probes_per_round_(std::max(probes_per_round, 1)), rejected_(rejected) {}

probe_outcome clock_prober::check(const frames& message, const probe_request& asked, int64_t t3, uint64_t run) {
    std::string_view why;
    const auto reply = read_probe_reply(message, why);
    if (!reply) {
        rejected_.fetch_add(1, std::memory_order_relaxed);
        return probe_outcome::not_ours;
    }
    // A late answer to an earlier probe, or one that is not ours.
    if (reply->probe_id != asked.probe_id || reply->t0_ns != asked.t0_ns) return probe_outcome::not_ours;
    // Compared before the estimator sees the times, so that another run's clock never enters this
    // window.
    if (reply->run_id != run) return probe_outcome::other_run;
    if (estimator_.add({asked.t0_ns, reply->t1_ns, reply->t2_ns, t3}) == probe_taken::refused) {
        rejected_.fetch_add(1, std::memory_order_relaxed);
        return probe_outcome::unusable;
    }
    return probe_outcome::usable;
}

probe_outcome clock_prober::first_estimate(request_client& requests, uint64_t run, const std::string& clock,
                                           const std::atomic<bool>& stop) {
    // Another run may be another clock: a new epoch, unless both said the same one.
    if (run != estimated_run_ && (clock.empty() || clock != estimated_clock_)) estimator_.clear();
    estimated_run_ = run;
    estimated_clock_ = clock;
    // No sample waits more than the round trip of the first usable probe.
    const int first_round = 4 * probes_per_round_;
    int tried = 0;
    probe_outcome outcome = probe_outcome::not_ours;
    while (tried < first_round && outcome != probe_outcome::usable && !stop.load(std::memory_order_relaxed)) {
        const probe_request asked{next_probe_id_++, monotonic_ns()};
        write_probe_request(request_, asked);
        int64_t t3 = 0;
        const auto reply = requests.ask(request_, PROBE, PROBE_TIMEOUT, stop, t3);
        ++tried;
        if (reply) outcome = check(*reply, asked, t3, run);
        if (outcome == probe_outcome::other_run) return outcome;
    }
    // Probes kept from the same clock are enough: the result is then usable even if none was
    // answered this time.
    if (estimator_.size() == 0) return probe_outcome::not_ours;
    const int64_t now = monotonic_ns();
    update(now);
    next_round_ns_ = now + interval_.count() * MS_NS;
    probe_id_ = 0;
    // The rest of the first round, spread over the interval: by the next
    // round the estimate knows the rate.
    probes_left_ = first_round - tried;
    // With 5 probes a round and an interval of 1000 ms, the first round is 20 probes, 50 ms apart;
    // if the second try was usable, 18 are left.
    probe_gap_ns_ = interval_.count() * MS_NS / first_round;
    next_probe_ns_ = now;
    return probe_outcome::usable;
}

void clock_prober::keep_probing(request_client& requests, int64_t now) {
    if (probe_id_ != 0 && now - probe_t0_ > PROBE_TIMEOUT.count() * MS_NS) {
        probe_id_ = 0;  // unanswered: the next one of the round
        // A lost probe uses up its place, so a silent publisher cannot keep a round open for ever.
        --probes_left_;
    }
    if (probe_id_ == 0 && probes_left_ <= 0 && now >= next_round_ns_) {
        probes_left_ = probes_per_round_;
        next_round_ns_ = now + interval_.count() * MS_NS;
        // No gap in later rounds: each probe may go as soon as the one before is settled.
        probe_gap_ns_ = 0;
    }
    if (probe_id_ != 0 || probes_left_ <= 0 || now < next_probe_ns_) return;
    next_probe_ns_ = now + probe_gap_ns_;
    probe_id_ = next_probe_id_++;
    // Read afresh, not taken from NOW: time passed since then would count as round trip and widen
    // the bound.
    probe_t0_ = monotonic_ns();
    write_probe_request(request_, {probe_id_, probe_t0_});
    if (!requests.send(request_)) {
        probe_id_ = 0;  // no connection: this round is over
        probes_left_ = 0;
    }
}

probe_outcome clock_prober::take_reply(const frames& message, int64_t arrived, uint64_t run) {
    if (message.empty() || message[0] != PROBE || probe_id_ == 0) return probe_outcome::not_ours;  // late answers
    const probe_outcome outcome = check(message, {probe_id_, probe_t0_}, arrived, run);
    // The probe stays outstanding, so its real answer can still be matched until the timeout.
    if (outcome == probe_outcome::not_ours) return outcome;
    probe_id_ = 0;
    --probes_left_;
    if (outcome == probe_outcome::usable) update(arrived);
    return outcome;
}

applied_offset clock_prober::applied_at_origin(int64_t origin, int64_t sent) const {
    return offset_ ? slew_.at_origin(estimator_, *offset_, origin, sent) : applied_;
}

int64_t clock_prober::next_due_ns(int64_t now) const {
    if (probe_id_ != 0) return probe_t0_ + PROBE_TIMEOUT.count() * MS_NS;
    return std::max(probes_left_ > 0 ? next_probe_ns_ : next_round_ns_, now);
}

const std::optional<offset_estimate>& clock_prober::update(int64_t now) {
    offset_ = estimator_.estimate(now);
    // Without an estimate, the correction last applied stays in force.
    if (offset_) {
        applied_ = slew_.follow(*offset_, now);
        updated_at_ns_ = now;
    }
    return offset_;
}

}  // namespace quorvel::bridge
