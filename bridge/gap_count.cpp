#include "gap_count.h"

#include <algorithm>
#include <limits>

#include "regionlayout.h"

namespace quorvel::bridge {

namespace {

// How much longer than our clock says the publisher's sends may lie apart:
// the earlier message may have waited in queues that long.
constexpr int64_t QUEUE_SLACK_NS = 10'000'000'000;

// Samples a writer pushed after LAST and before NUMBER (NUMBER > LAST, both
// numbers a writer uses): the library's count, which skips the numbers
// whose low half is 0.
uint64_t missed_between(uint64_t last, uint64_t number) { return samples_between(next_sample_number(last), number); }

}  // namespace

uint64_t gap_counter::plausible_jump(const sample_mark& e, int64_t arrived_ns) const {
    // Differences taken unsigned: a peer's times may lie anywhere in the range.
    const auto since = [](int64_t later, int64_t earlier) {
        return later >= earlier ? static_cast<uint64_t>(later) - static_cast<uint64_t>(earlier) : uint64_t{0};
    };
    const uint64_t by_our_clock = since(arrived_ns, last_arrived_ns_) + QUEUE_SLACK_NS;
    // A send time going backwards (a hostile or confused peer) allows no time at all.
    const uint64_t by_theirs = since(e.sent_ns, last_taken_ns_);
    const uint64_t elapsed = std::min(by_our_clock, by_theirs);
    // Whole seconds first, so that the product cannot overflow.
    const uint64_t written =
        elapsed / 1'000'000'000 * FASTEST_WRITER_PER_S + elapsed % 1'000'000'000 * FASTEST_WRITER_PER_S / 1'000'000'000;
    return written + ring_nodes_ + 1;
}

void gap_counter::continue_from(uint64_t last_number) {
    run_started_ = true;
    any_ = true;
    sequence_known_ = false;
    at_position_ = true;
    last_number_ = last_number;
}

void gap_counter::rebase_sequence(uint64_t next_sequence) {
    last_sequence_ = next_sequence - 1;
    sequence_known_ = true;
}

uint64_t gap_counter::pass_to(uint64_t last_number, int64_t arrived_ns) {
    if (last_number_ == 0 || last_number <= last_number_) return 0;
    // A marker carries no send time: as far as our clock allows.
    const sample_mark at{0, last_number, std::numeric_limits<int64_t>::max(), last_generation_, last_taken_ns_};
    if (last_number - last_number_ > plausible_jump(at, arrived_ns)) return 0;
    const uint64_t missed = samples_between(next_sample_number(last_number_), next_sample_number(last_number));
    last_number_ = last_number;
    last_arrived_ns_ = arrived_ns;
    return missed;
}

uint64_t gap_counter::next_number() const { return last_number_ != 0 ? next_sample_number(last_number_) : 0; }

void gap_counter::take(const sample_mark& e, int64_t arrived_ns) {
    run_started_ = true;
    sequence_known_ = true;
    any_ = true;
    at_position_ = false;
    last_sequence_ = e.sequence;
    last_number_ = e.sample_number;
    last_generation_ = e.header_generation;
    last_taken_ns_ = e.taken_ns;
    last_arrived_ns_ = arrived_ns;
}

gap_verdict gap_counter::count(const sample_mark& e, int64_t arrived_ns, bool after_restart) {
    gap_verdict verdict;
    const uint64_t number = e.sample_number;
    const bool numbered = number != 0 && last_number_ != 0;
    const bool counting = run_started_ || (after_restart && any_);
    if (counting) {
        const uint64_t limit = plausible_jump(e, arrived_ns);
        const bool sequence_jumped =
            run_started_ && sequence_known_ && e.sequence > last_sequence_ && e.sequence - last_sequence_ > limit;
        const bool number_jumped = numbered && number > last_number_ && number - last_number_ > limit;
        // Far below the last number: the stream's numbering started again.
        const bool number_restarted = numbered && number < last_number_ && last_number_ - number > ring_nodes_;
        // Not above the last under a new header generation of this run:
        // another file's numbers, begun again (the stream made anew).
        // (Going on from a kept position or a marker, the generation is
        // not known yet, nor, at first, the sequence.)
        verdict.numbered_anew = run_started_ && sequence_known_ && last_generation_ != 0 &&
                                e.sequence > last_sequence_ && numbered && number <= last_number_ &&
                                e.header_generation != last_generation_;
        if (sequence_jumped || number_jumped || number_restarted || verdict.numbered_anew) {
            verdict.new_epoch = true;
            verdict.write = true;
            take(e, arrived_ns);
            return verdict;
        }
    }
    if (run_started_) {
        // One connection keeps order: no repeats.
        if (sequence_known_ && e.sequence <= last_sequence_) return verdict;
        // A stream's numbers only grow: a sample numbered at or below the
        // last one written is a copy of one already written.
        if (numbered && number <= last_number_) {
            verdict.before_position = at_position_;
            last_sequence_ = e.sequence;
            sequence_known_ = true;
            return verdict;
        }
        verdict.lost_in_transport = sequence_known_ ? e.sequence - last_sequence_ - 1 : 0;
        verdict.lost = numbered ? missed_between(last_number_, number) : verdict.lost_in_transport;
        // What the numbers say is lost bounds what the sockets dropped.
        verdict.lost_in_transport = std::min(verdict.lost_in_transport, verdict.lost);
    } else if (after_restart) {
        // The first sample after a restart: what the stream wrote meanwhile,
        // when its numbers tell; else what this run sent before we heard it.
        if (numbered && number > last_number_)
            verdict.lost = missed_between(last_number_, number);
        else if (number == 0)
            verdict.lost = std::min(e.sequence - 1, plausible_jump(e, arrived_ns));
    }
    take(e, arrived_ns);
    verdict.write = true;
    return verdict;
}

}  // namespace quorvel::bridge
