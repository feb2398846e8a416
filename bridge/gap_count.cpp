#include "gap_count.h"

#include "regionlayout.h"

namespace quorvel::bridge {

namespace {

// Samples a writer pushed after LAST and before NUMBER (NUMBER > LAST, both
// numbers a writer uses): the library's count, which skips the numbers
// whose low half is 0.
uint64_t missed_between(uint64_t last, uint64_t number) { return samples_between(next_sample_number(last), number); }

}  // namespace

gap_verdict gap_counter::count(uint64_t sequence, uint64_t number, bool after_restart) {
    gap_verdict verdict;
    const bool numbered = number != 0 && last_number_ != 0;
    if (run_started_) {
        if (sequence <= last_sequence_) return verdict;  // PUB to SUB keeps order: no repeats
        // A stream's numbers only grow: a sample numbered at or below the
        // last one written is a copy of one already written.
        if (numbered && number <= last_number_) {
            last_sequence_ = sequence;
            return verdict;
        }
        verdict.lost_in_transport = sequence - last_sequence_ - 1;
        verdict.lost = numbered ? missed_between(last_number_, number) : verdict.lost_in_transport;
    } else if (after_restart) {
        // The first sample after a restart: what the stream wrote meanwhile,
        // when its numbers tell; else what this run sent before we heard it.
        if (numbered && number > last_number_)
            verdict.lost = missed_between(last_number_, number);
        else if (number == 0)
            verdict.lost = sequence - 1;
    }
    run_started_ = true;
    last_sequence_ = sequence;
    last_number_ = number;
    verdict.write = true;
    return verdict;
}

}  // namespace quorvel::bridge
