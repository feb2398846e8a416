// Counting what a subscriber missed of one stream: gaps in the stream's own
// sample numbers, and in the publisher's sequence of the samples it took
// (what was dropped between the two sockets). The subscriber's one place
// for it.
//
// Numbers and sequences are a peer's input: a jump further than the
// publisher could have gone since the last sample (more samples than its
// ring holds plus what the fastest writer writes in the time between the
// two sends) is no loss but a new epoch of numbering, counted from there;
// so are numbers that begin again under a new header generation (the
// publisher's stream was removed and made anew).
#pragma once

#include <cstdint>

#include "message_layout.h"

namespace quorvel::bridge {

// Where one received sample stands: its place in the publisher's sequence
// of the topic's samples, its number, when its message was sent, the
// header generation it was sent under, and the publisher's time before it
// took the message's first sample (TAKEN_NS at or before SENT_NS).
struct sample_mark {
    uint64_t sequence = 0;
    uint64_t sample_number = 0;
    int64_t sent_ns = 0;
    uint32_t header_generation = 1;
    int64_t taken_ns = sent_ns;
};

struct gap_verdict {
    bool write = false;              // a sample not written before: write it
    bool before_position = false;    // not written: at or before the position gone on from
    bool new_epoch = false;          // its numbers start afresh: nothing counted lost
    bool numbered_anew = false;      // of a new epoch: numbers begun again under a new header
    uint64_t lost = 0;               // samples missed just before this one
    uint64_t lost_in_transport = 0;  // of these, dropped between the sockets
};

class gap_counter {
public:
    // Samples per second no writer exceeds, for telling a jump from a loss.
    static constexpr uint64_t FASTEST_WRITER_PER_S = 100'000'000;

    // The publisher's ring holds NODES samples (from its description).
    void set_ring(int64_t nodes) { ring_nodes_ = nodes > 0 ? static_cast<uint64_t>(nodes) : 0; }
    // The next sample is the first of a publisher run.
    void new_run() { run_started_ = false; }
    // The stream holds the samples of this run up to LAST_NUMBER (written
    // by an earlier process, or counted missed from a late join): the next
    // sample counts from there; its sequence starts the count of messages.
    // Samples at or below it that come before the next one written are no
    // fault of the publisher's: it may not have sent as far as the stream's
    // newest yet when the position was taken (before_position).
    void continue_from(uint64_t last_number);
    // A resume marker: the samples that follow carry sequences from
    // NEXT_SEQUENCE on.
    void rebase_sequence(uint64_t next_sequence);
    // A marker at ARRIVED_NS says the samples up to LAST_NUMBER went out
    // before it, and those not written by now never come: they are taken
    // as missed, and the count of them returned (0 when nothing is known
    // to go by, or the number lies further than the publisher could have
    // gone: the samples that follow tell).
    uint64_t pass_to(uint64_t last_number, int64_t arrived_ns);
    // The number the next sample should have; 0 when unknown.
    uint64_t next_number() const;

    // The sample E, received at ARRIVED_NS (our monotonic
    // clock). AFTER_RESTART: samples of an earlier publisher run were
    // written, so a gap between that run's last number and this one counts.
    gap_verdict count(const sample_mark& e, int64_t arrived_ns, bool after_restart);

private:
    // The furthest the publisher's numbers or sequence could have moved
    // since the last sample: from before it took the last sample's message
    // to E's sending, by its clock, and no longer than our clock allows.
    uint64_t plausible_jump(const sample_mark& e, int64_t arrived_ns) const;
    void take(const sample_mark& e, int64_t arrived_ns);

    uint64_t ring_nodes_ = 0;
    bool run_started_ = false;  // a sample of the current run has been written
    bool any_ = false;          // a sample has been written at all
    bool at_position_ = false;  // gone on from a position, nothing written since
    uint64_t last_sequence_ = 0;
    bool sequence_known_ = true;    // false: the next sample's sequence is a new start
    uint64_t last_number_ = 0;      // of the last sample written; 0: none or unknown
    uint32_t last_generation_ = 0;  // its header generation
    int64_t last_taken_ns_ = 0;     // of the last sample's message
    int64_t last_arrived_ns_ = 0;
};

}  // namespace quorvel::bridge
