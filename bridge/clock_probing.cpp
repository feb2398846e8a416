#include "clock_probing.h"

#include <algorithm>

#include "request_client.h"

namespace quorvel::bridge {

namespace {

constexpr std::chrono::milliseconds PROBE_TIMEOUT{500};
constexpr int64_t MS_NS = 1'000'000;

}  // namespace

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
    if (reply->run_id != run) return probe_outcome::other_run;
    if (!estimator_.add({asked.t0_ns, reply->t1_ns, reply->t2_ns, t3})) {
        rejected_.fetch_add(1, std::memory_order_relaxed);
        return probe_outcome::unusable;
    }
    return probe_outcome::usable;
}

probe_outcome clock_prober::first_estimate(request_client& requests, uint64_t run, const std::atomic<bool>& stop) {
    estimator_.clear();
    for (int i = 0; i < 4 * probes_per_round_ && !stop.load(std::memory_order_relaxed); ++i) {
        const probe_request asked{next_probe_id_++, monotonic_ns()};
        write_probe_request(request_, asked);
        int64_t t3 = 0;
        const auto reply = requests.ask(request_, PROBE, PROBE_TIMEOUT, stop, t3);
        if (reply && check(*reply, asked, t3, run) == probe_outcome::other_run) return probe_outcome::other_run;
    }
    if (estimator_.size() == 0) return probe_outcome::not_ours;
    const int64_t now = monotonic_ns();
    update(now);
    next_round_ns_ = now + interval_.count() * MS_NS;
    probe_id_ = 0;
    probes_left_ = 0;
    return probe_outcome::usable;
}

void clock_prober::keep_probing(request_client& requests, int64_t now) {
    if (probe_id_ != 0 && now - probe_t0_ > PROBE_TIMEOUT.count() * MS_NS) {
        probe_id_ = 0;  // unanswered: the next one of the round
        --probes_left_;
    }
    if (probe_id_ == 0 && probes_left_ <= 0 && now >= next_round_ns_) {
        probes_left_ = probes_per_round_;
        next_round_ns_ = now + interval_.count() * MS_NS;
    }
    if (probe_id_ != 0 || probes_left_ <= 0) return;
    probe_id_ = next_probe_id_++;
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
    if (outcome == probe_outcome::not_ours) return outcome;
    probe_id_ = 0;
    --probes_left_;
    if (outcome == probe_outcome::usable) update(arrived);
    return outcome;
}

int64_t clock_prober::next_due_ns(int64_t now) const {
    return probe_id_ != 0 ? probe_t0_ + PROBE_TIMEOUT.count() * MS_NS : std::max(next_round_ns_, now);
}

const std::optional<offset_estimate>& clock_prober::update(int64_t now) {
    offset_ = estimator_.estimate(now);
    return offset_;
}

}  // namespace quorvel::bridge
