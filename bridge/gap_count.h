// Counting what a subscriber missed of one stream: gaps in the stream's own
// sample numbers, and in the publisher's sequence of messages (what was
// dropped between the two sockets). The subscriber's one place for it.
#pragma once

#include <cstdint>

namespace quorvel::bridge {

struct gap_verdict {
    bool write = false;              // a sample not written before: write it
    uint64_t lost = 0;               // samples missed just before this one
    uint64_t lost_in_transport = 0;  // of these, messages dropped between the sockets
};

class gap_counter {
public:
    // The next sample is the first of a publisher run.
    void new_run() { run_started_ = false; }

    // The sample of message SEQUENCE numbered NUMBER (0: its writer keeps
    // no numbers). AFTER_RESTART: samples of an earlier publisher run were
    // written, so a gap between that run's last number and this one counts.
    gap_verdict count(uint64_t sequence, uint64_t number, bool after_restart);

private:
    bool run_started_ = false;  // a sample of the current run has been written
    uint64_t last_sequence_ = 0;
    uint64_t last_number_ = 0;  // of the last sample written; 0: none or unknown
};

}  // namespace quorvel::bridge
