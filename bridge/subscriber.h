// quorvel::bridge::subscriber: rebuilds a publisher's streams on this
// machine. It fetches each stream's header, creates or opens the local
// stream with it, estimates the offset between the publisher's clock and
// ours before it writes the first sample and keeps it current, and writes
// every sample it receives with TIMESTAMPORIG moved into our clock and
// TIMESTAMPRECV the moment it arrived here.
//
// Gaps in the sample numbers (ZeroMQ dropping at its high-water mark, an
// outage, a restart, a late join) are asked for again from the publisher's
// ring ("resume", on the data socket), from the sample after the last one
// written: after a gap, after an outage, and at the start of a run from the
// position the local stream keeps (of the same publisher run, or of a later
// run on the same file; checked against the publisher's newest number
// before it is gone by). A replay that ends short of the live samples (its
// stream outran it) leaves the rest counted lost at its marker. What the
// ring no longer holds is counted lost; a late join counts the samples
// written before it (unless from_now). Numbers that jump further than the
// publisher could have gone start a new epoch instead. A publisher that
// restarts has a new run id: the subscriber fetches the headers again and
// asks for each stream from where it had got to when the stream is the same
// file (boot id, device, inode) as before, which the new run replays from
// its ring; another file's numbering starts afresh. The offset is estimated
// again, keeping the probes of the earlier run when the publisher's machine
// has not rebooted; ZeroMQ reconnects on its own either way.
//
// Everything runs on the thread that calls run(); stats() may be called
// from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <optional>
#include <vector>

#include "curve_keys.h"

#include "clock_offset.h"
#include "sample_sink.h"

namespace quorvel::bridge {

struct subscribed_stream {
    std::string remote_name;
    std::string local_name;
    uint64_t written = 0;            // samples written into the local stream
    uint64_t lost = 0;               // samples missed: gaps in the stream's numbers (or sequence)
    uint64_t lost_in_transport = 0;  // of these, dropped between the two sockets
    uint64_t replays = 0;            // replays the publisher began from its ring for this stream
};

struct subscriber_stats {
    std::vector<subscribed_stream> streams;
    uint64_t run_id = 0;    // the publisher's current run; 0 before the first
    uint64_t runs = 0;      // publisher runs seen
    uint64_t rejected = 0;  // messages refused as malformed or foreign, and
                            // samples refused in a message (repeats, copies;
                            // not those up to where a stream went on from)
    bool offset_known = false;
    int64_t offset_ns = 0;       // publisher's clock minus ours
    int64_t uncertainty_ns = 0;  // bound on the error of offset_ns
    int64_t round_trip_ns = 0;   // the least of the probes the offset comes from
    int64_t offset_at_ns = 0;    // our CLOCK_MONOTONIC when the offset was this
    // The estimate behind it: rate, epoch, whether still provisional. The
    // offset above is the one applied to the stamps, which follows the
    // estimate slewed, never stepped, within an epoch.
    offset_estimate estimate;
};

// One estimate of the publisher's clock, as a recorder stores it beside
// the publisher's own stamps: a sample stamped S in the publisher's clock
// was taken at S - offset_ns in ours, within uncertainty_ns (plus the
// drift of rate over the time between AT_NS and S, within rate_uncertainty).
struct clock_report {
    uint64_t run_id = 0;       // the publisher run whose clock this is
    int64_t at_ns = 0;         // our CLOCK_MONOTONIC: when the probe's answer arrived
    offset_estimate estimate;  // offset, uncertainty, rate, round trip, epoch, provisional, as of AT_NS
};

struct subscriber_options {
    // The publisher's request endpoint, e.g. "tcp://192.168.1.20:7640".
    std::string endpoint;
    // The stream to take; empty: every stream the publisher publishes.
    std::string stream;
    // The local stream's name (--as); needs a single stream. Empty: the
    // remote name's base name (if safe) after LOCAL_PREFIX (a prefix without
    // a slash goes in LOCAL_DIRECTORY), or in LOCAL_DIRECTORY. Nothing the
    // publisher sends chooses a path.
    std::string local_name;
    std::string local_prefix;
    std::string local_directory = "/tmp";
    // CURVE: this subscriber's key pair and the publisher's public key
    // (Z85); both sockets then speak CURVE. Unset: plain.
    std::optional<curve_key_pair> curve;
    std::string server_key;
    int receive_high_water_mark = 10000;
    // A stream joined late starts from the samples that come next, without
    // counting those written before as lost (--from-now); and an earlier
    // feed's position kept in a local stream is not resumed from.
    bool from_now = false;
    // A round of probes this often, and how many probes a round has (the
    // first round, before any sample is written, has four times as many).
    std::chrono::milliseconds probe_interval{2000};
    int probes_per_round = 8;
    // Each notable event as one line of English (connected, new run, ...).
    std::function<void(const std::string&)> on_event;
    // Called from run() about once a second.
    std::function<void(const subscriber_stats&)> on_second;
    // Called from run() with the estimate each usable probe gives (the
    // first one, provisional, before any sample is written; then about
    // four a second). The one source of a recording's clock offsets.
    std::function<void(const clock_report&)> on_clock;
    // Makes the sink of each stream taken; unset: a local stream
    // (local_stream.h) of the local name chosen above.
    sink_maker make_sink;
};

class subscriber {
public:
    explicit subscriber(subscriber_options options);
    ~subscriber();
    subscriber(const subscriber&) = delete;
    subscriber& operator=(const subscriber&) = delete;

    // Runs until STOP is set, waiting for the publisher as long as it takes.
    // Throws bridge_error when what was asked cannot be done: no such stream,
    // a stream that would feed itself, a local stream that cannot be opened
    // or has a feed already (when it is the only one; else that stream is
    // dropped and said so). Nothing else a publisher sends ends it: what
    // cannot be used is counted in rejected and, where it matters, said.
    void run(const std::atomic<bool>& stop);

    subscriber_stats stats() const;

    struct state;

private:
    std::unique_ptr<state> state_;
};

}  // namespace quorvel::bridge
