// The subscriber's probing of the publisher's clock: probes until the first
// answer, which gives a provisional estimate, then the rest of a first round
// four times the usual spread over one interval while data flows, then a
// round of a few probes every interval, one in flight at a time; their
// answers fed to the offset estimator, and its estimate to the offset the
// stamps get (slewed within an epoch).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include "clock_offset.h"
#include "stamp_mapping.h"
#include "messages.h"

namespace quorvel::bridge {

class request_client;

enum class probe_outcome { not_ours, usable, unusable, other_run };

class clock_prober {
public:
    // A round of PROBES_PER_ROUND probes every INTERVAL (the first burst
    // has four times as many). REJECTED counts unusable answers.
    clock_prober(std::chrono::milliseconds interval, int probes_per_round, std::atomic<uint64_t>& rejected);

    // Probes publisher run RUN until one answer is usable (forgetting the
    // probes of another run first, unless both runs named the same CLOCK, the
    // publisher machine's boot id: a publisher restarted on one boot keeps
    // its clock, and a jump in it shows as one); other_run when a probe's
    // answer came from another run, usable when an estimate is there,
    // not_ours when none is after a first round's worth of probes.
    probe_outcome first_estimate(request_client& requests, uint64_t run, const std::string& clock,
                                 const std::atomic<bool>& stop);

    // Sends the next probe when one is due (none in flight).
    void keep_probing(request_client& requests, int64_t now_ns);
    // A reply on the request socket while probing: other_run when the
    // publisher restarted, usable when the estimate changed.
    probe_outcome take_reply(const frames& message, int64_t arrived_ns, uint64_t run);
    // When keep_probing next has something to do.
    int64_t next_due_ns(int64_t now_ns) const;

    // The estimate as of NOW, and the offset applied to stamps from it,
    // kept until the next call.
    const std::optional<offset_estimate>& update(int64_t now_ns);
    const std::optional<offset_estimate>& offset() const { return offset_; }
    // Valid once offset() is; stepped when this update started an epoch.
    const applied_offset& applied() const { return applied_; }
    // The offset for a sample the publisher stamped at ORIGIN_NS of its
    // clock and sent at SENT_NS (slewed_offset::at_origin).
    applied_offset applied_at_origin(int64_t origin_ns, int64_t sent_ns) const;
    int64_t updated_at_ns() const { return updated_at_ns_; }

private:
    probe_outcome check(const frames& message, const probe_request& asked, int64_t t3, uint64_t run);

    std::chrono::milliseconds interval_;
    int probes_per_round_;
    std::atomic<uint64_t>& rejected_;
    offset_estimator estimator_;
    uint64_t estimated_run_ = 0;   // the run the estimator's probes are of
    std::string estimated_clock_;  // and the clock they are of; empty: unknown
    std::optional<offset_estimate> offset_;
    slewed_offset slew_;
    applied_offset applied_;
    int64_t updated_at_ns_ = 0;
    frames request_;
    // The probe in flight, if any, and the round it belongs to.
    uint64_t next_probe_id_ = 1;
    uint64_t probe_id_ = 0;
    int64_t probe_t0_ = 0;
    int probes_left_ = 0;
    int64_t next_round_ns_ = 0;
    int64_t next_probe_ns_ = 0;  // the first round spreads its probes
    int64_t probe_gap_ns_ = 0;
};

}  // namespace quorvel::bridge
