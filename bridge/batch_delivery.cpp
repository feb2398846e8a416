#include "batch_delivery.h"

#include "record_bytes.h"

namespace quorvel::bridge {

delivery_counts deliver_batch(const data_message& batch, const delivery_target& to, const clock_prober& clock,
                              bool after_restart, uint32_t arrived_ms, int64_t arrived_ns,
                              const std::function<void(const std::string&)>& say) {
    const batch_envelope& e = batch.envelope;
    delivery_counts counts;
    bool epoch_said = false;
    bool mapped = false;
    int64_t mapped_origin = 0;
    applied_offset a;
    for (size_t i = 0; i < batch.samples.size(); ++i) {
        const batch_item& item = batch.samples[i];
        const sample_mark mark{e.first_sequence + i, item.entry.sample_number, e.sent_ns, e.header_generation,
                               e.taken_ns};
        const gap_verdict verdict = to.gaps.count(mark, arrived_ns, after_restart);
        if (!verdict.write) {
            // What the position was taken after is a sound publisher's
            // (it sends from where it had got to): skipped, not refused.
            if (!verdict.before_position) ++counts.refused;
            continue;
        }
        // Said once a message, however many of its samples start one.
        if (verdict.new_epoch && !epoch_said) {
            epoch_said = true;
            if (verdict.numbered_anew)
                say("the numbers of " + to.remote_name + " began again under a new header generation (to " +
                    std::to_string(mark.sample_number) +
                    "): the stream was made anew on the publisher; counted from there as a new epoch");
            else
                say("the numbers of " + to.remote_name + " jumped further than its publisher could have gone (to " +
                    std::to_string(mark.sample_number) + ", sample " + std::to_string(mark.sequence) +
                    " of the run): counted from there as a new epoch");
        }
        counts.lost += verdict.lost;
        counts.lost_in_transport += verdict.lost_in_transport;
        const int64_t origin = origin_ns(item.payload, e.sent_ns);
        // Samples stamped in one millisecond share an origin: its offset is worked out once.
        if (!mapped || origin != mapped_origin) {
            a = clock.applied_at_origin(origin, e.sent_ns);
            mapped_origin = origin;
            mapped = true;
        }
        to.sink.write({item.payload, item.entry.record_size, e.run_id, mark.sample_number, verdict.lost, e.sent_ns,
                       origin, a, arrived_ms, to.file_key});
        ++counts.written;
    }
    return counts;
}

}  // namespace quorvel::bridge
