// The subscriber's probing of the publisher's clock: a first burst of probes
// one after another before any sample is written, then a round of a few
// probes every so often, one in flight at a time, their answers fed to the
// offset estimator.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include "clock_offset.h"
#include "messages.h"

namespace quorvel::bridge {

class request_client;

enum class probe_outcome { not_ours, usable, unusable, other_run };

class clock_prober {
public:
    // A round of PROBES_PER_ROUND probes every INTERVAL (the first burst
    // has four times as many). REJECTED counts unusable answers.
    clock_prober(std::chrono::milliseconds interval, int probes_per_round, std::atomic<uint64_t>& rejected);

    // Forgets every probe and probes publisher run RUN until the burst is
    // done; other_run when a probe's answer came from another run, usable
    // when an estimate is there, not_ours when none is.
    probe_outcome first_estimate(request_client& requests, uint64_t run, const std::atomic<bool>& stop);

    // Sends the next probe when one is due (none in flight).
    void keep_probing(request_client& requests, int64_t now_ns);
    // A reply on the request socket while probing: other_run when the
    // publisher restarted, usable when the estimate changed.
    probe_outcome take_reply(const frames& message, int64_t arrived_ns, uint64_t run);
    // When keep_probing next has something to do.
    int64_t next_due_ns(int64_t now_ns) const;

    // The estimate as of NOW, kept until the next call.
    const std::optional<offset_estimate>& update(int64_t now_ns);
    const std::optional<offset_estimate>& offset() const { return offset_; }

private:
    probe_outcome check(const frames& message, const probe_request& asked, int64_t t3, uint64_t run);

    std::chrono::milliseconds interval_;
    int probes_per_round_;
    std::atomic<uint64_t>& rejected_;
    offset_estimator estimator_;
    std::optional<offset_estimate> offset_;
    frames request_;
    // The probe in flight, if any, and the round it belongs to.
    uint64_t next_probe_id_ = 1;
    uint64_t probe_id_ = 0;
    int64_t probe_t0_ = 0;
    int probes_left_ = 0;
    int64_t next_round_ns_ = 0;
};

}  // namespace quorvel::bridge
