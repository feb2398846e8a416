// The publisher's replays: a peer that asks to resume a stream from a
// sample number gets, from a reader beside the stream's own (sharing its
// ring, holding no slot), what the ring still holds from there, while its
// live samples of that stream are held back; once the replay has caught up
// with what went out live, the peer takes the live samples again. The
// numbers the ring no longer holds are the peer's to count as lost.
//
// Bounded whatever peers send: at most MAX_REPLAYS at once, one per peer
// and stream (a new request replaces it), at most RESUMES_PER_WINDOW
// started per peer and stream in RESUME_WINDOW_NS, and each at most
// RESUME_MOST_RINGS rings of samples more than the publisher keeps in
// memory. Each is paced, at most half a ring of samples per PACE_NS, so
// that the readers of the subscriber's local stream (a ring of the same
// size) can keep up with it.
//
// A replay never holds a peer's live samples back for long: one that the
// stream outruns (it writes faster than the pace, over OUTRUN_WINDOW_NS) or
// that gets no nearer to the stream's newest sample while it sends
// STALL_PACES paces of samples, over STALL_WINDOW_NS at least (a publisher
// that cannot send as fast as the stream goes; a data thread held up for a
// while sends little, and is no reason), ends there, its peer taking the
// live samples again; what it had not brought yet is the peer's to count
// as lost. The data thread's alone.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "messages.h"
#include "uadrtl.h"

namespace quorvel::bridge {

struct replay {
    std::string peer;   // its routing id on the data socket
    size_t source = 0;  // the published stream's index
    uint32_t resume_id = 0;
    std::unique_ptr<TMMFHANDLE> reader;  // beside the stream's own, placed on the number asked for;
                                         // null: from the samples kept in memory, from next_number
    uint64_t next_number = 0;            // from memory: the next sample wanted
    int64_t pace_window_ns = 0;          // when its pace window began
    uint64_t paced = 0;                  // samples sent in it
    uint64_t next_sequence = 1;          // of the next sample replayed
    uint64_t rows_left = 0;              // samples it may still send
    // Where it stood against the stream at the start of its windows.
    int64_t outrun_window_ns = 0, stall_window_ns = 0;
    uint64_t outrun_latest = 0;  // the stream's newest sample sent live then
    uint64_t stall_behind = 0;   // samples it was behind that then
    uint64_t stall_sent = 0;     // samples it sent since
};

// Whether replay R, wanting R.next_number next, with the stream's newest
// sample LATEST at NOW_NS and at most PACE samples a PACE_NS: true when the
// stream outran it or it got no nearer (its windows start again when not).
bool replay_outrun(replay& r, uint64_t latest, uint64_t pace, int64_t now_ns);

class replay_table {
public:
    // At most this many peers' starts are remembered (older ones are
    // forgotten first); beyond it, a new peer is refused.
    static constexpr size_t REMEMBERED_PEERS = 256;
    static constexpr int64_t PACE_NS = 5'000'000;
    static constexpr int64_t OUTRUN_WINDOW_NS = 100'000'000;
    static constexpr int64_t STALL_WINDOW_NS = 2'000'000'000;
    static constexpr uint64_t STALL_PACES = 64;

    enum class admission { started, too_many };
    // PEER asks at NOW_NS for the stream at SOURCE from sample NEXT_NUMBER
    // on (from the placed READER, or from memory when it is null), for at
    // most ROWS samples, the stream's newest sent live being LATEST: a new
    // replay, in place of one it has of that stream; too_many (nothing kept)
    // beyond the bounds above.
    admission start(std::string_view peer, size_t source, uint32_t resume_id, std::unique_ptr<TMMFHANDLE> reader,
                    uint64_t next_number, uint64_t rows, uint64_t latest, int64_t now_ns);
    // Whether PEER's live samples of SOURCE are held back for a replay.
    bool holds(std::string_view peer, size_t source) const;
    // The replays running, oldest first; end() drops one.
    std::vector<replay>& running() { return running_; }
    void end(size_t index);

    // PEERS, the subscribers of the stream at SOURCE, but those being
    // replayed to: PEERS itself when there are none.
    const std::vector<std::string>& live_peers(size_t source, const std::vector<std::string>& peers);

    // Where the replays' samples are read into, one batch at a time, and
    // the message they go out in.
    std::vector<uint8_t> buffer;
    std::vector<sample_read> rows;
    batch_writer batch;

private:
    std::vector<replay> running_;
    std::vector<std::string> live_;
    // When each peer started its replays of each stream, within the window.
    std::map<std::string, std::map<size_t, std::deque<int64_t>>, std::less<>> starts_;
};

}  // namespace quorvel::bridge
