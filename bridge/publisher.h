// quorvel::bridge::publisher: reads streams of this machine like any reader
// and sends every sample to the peers subscribed to its stream, from a
// ZeroMQ ROUTER socket (subscriptions are ours to keep and bound).
// A subscriber that lacks samples asks on the data socket to resume from a
// sample number: it then gets, alone, what the publisher still keeps from
// there, in memory for the retention (retention.h) or in the ring
// (replays.h), and the live samples again once it has caught up.
// Beside it a ROUTER socket answers "describe NAME" (header and geometry),
// "streams" and clock probes, so that subscribers on other machines can
// rebuild the streams there with timestamps in their own clock.
//
// Two threads of its own: one moves samples from the rings to the data
// socket, many to a message (a stream whose samples come less than 20 us
// apart fills a message for up to batch_hold; one that pauses, or a slower
// one, has each message sent at once), one answers requests.
// Both run from construction to stop() or destruction. Every start draws a
// new run id, by which subscribers know a restarted publisher; a resume is
// honoured for this run's samples and for those of the file it reads (by
// its stream_key), so that a subscriber of an earlier run of this stream
// gets what the ring still holds from where it had got to.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "curve_keys.h"
#include "subscription_table.h"

namespace quorvel::bridge {

struct publisher_options {
    // Stream names, e.g. "/tmp/MarkerStream". One that does not exist yet
    // is waited for, and published from its first sample once a writer
    // creates it; one removed and made anew is published again from its new
    // file, once every sample of the old one is sent.
    std::vector<std::string> streams;
    // Where requests are answered. The data socket binds on the same host:
    // for tcp:// a port the system picks (reported by describe), for other
    // transports this endpoint with ".data" appended. Binding anything but
    // the loopback address is the caller's explicit choice.
    std::string bind = "tcp://127.0.0.1:7640";
    // Where the data socket binds instead, e.g. "tcp://*:7641" for a fixed
    // port a firewall can let through; empty: as above.
    std::string data_bind;
    // Messages queued for a slow subscriber before ZeroMQ drops the newest.
    int send_high_water_mark = 10000;
    // CURVE: the publisher's key pair, and the public keys (Z85) of the
    // subscribers it lets in (through ZAP). Both sockets then take CURVE
    // connections only, encrypted and authenticated. Unset: plain, open to
    // anyone who reaches the ports.
    std::optional<curve_key_pair> curve;
    std::vector<std::string> allowed_keys;
    // Pause of the data thread when every ring is empty. (Yielding instead
    // costs far more on a busy machine: the processor goes to other work for
    // a whole time slice.)
    std::chrono::microseconds idle_pause{100};
    // How long a data message may wait for more samples of a stream whose
    // samples come less than 20 us apart, counted from the taking of its
    // first; a stream that pauses for 20 us, or one that comes slower, has
    // each message sent at once. 0: every message goes as soon as its
    // samples are taken.
    std::chrono::microseconds batch_hold{100};
    // How long each stream's samples are kept in memory for subscribers
    // back from an outage (retention.h), and the most memory all streams'
    // kept samples may take: beyond it the oldest go first, counted.
    // 0 seconds: nothing kept beyond the ring.
    std::chrono::seconds retain{360};
    size_t retain_bytes = size_t{256} << 20;
    // Told, in a line, of a stream waited for and of one opened late or
    // made anew; called from the constructor and the data thread. Unset:
    // nothing is said.
    std::function<void(const std::string&)> on_event;
};

struct published_stream {
    std::string name;
    uint64_t sent = 0;               // samples published
    uint64_t lost_before_sent = 0;   // samples the ring lost before this reader took them
    uint64_t retained = 0;           // samples kept in memory for replays
    uint64_t retention_dropped = 0;  // kept samples dropped for memory before their time, since the start
};

class replay_table;
class rate_limit;
struct resume_request;

class publisher {
public:
    // Opens every stream that exists as a reader (nothing is created; one
    // that does not exist yet is waited for, and said so through on_event),
    // binds both sockets and starts. Throws bridge_error, having started and
    // kept nothing, for a stream that exists and cannot be read.
    explicit publisher(publisher_options options);
    ~publisher();
    publisher(const publisher&) = delete;
    publisher& operator=(const publisher&) = delete;

    // Stops both threads; what was taken from the rings and not yet sent is
    // dropped. Idempotent.
    void stop();

    uint64_t run_id() const { return run_id_; }
    // The endpoints as bound, with the ports the system picked.
    const std::string& request_endpoint() const { return request_endpoint_; }
    const std::string& data_endpoint() const { return data_endpoint_; }
    std::vector<published_stream> stats() const;
    // Connections refused for a key not let in (CURVE only).
    uint64_t refused_keys() const;
    // Subscriptions refused: to no published stream's topic, from a peer
    // beyond the bounds of the table (subscription_table.h), malformed, or
    // beyond the rate a peer address may send at.
    uint64_t refused_subscriptions() const { return refused_.load(std::memory_order_relaxed); }

    struct source;  // one published stream

private:
    void move_samples();
    // Puts the first ROWS rows of S's buffer, as read_batch filled them after
    // TAKING_NS, into S's data message for PEERS under HEADER (generation,
    // declared bytes), in order, sending each message that fills up.
    // Returns the samples taken (rows already sent, or empty, are skipped).
    uint64_t take_rows(source& s, size_t rows, const std::vector<std::string>& peers,
                       std::pair<uint32_t, int64_t> header, int64_t taking_ns);
    // Sends S's data message, if it holds any sample, to PEERS.
    void send_batch(source& s, const std::vector<std::string>& peers);
    bool take_subscriptions();
    // PEER (whose message was taken last) subscribes to TOPIC, within the table's bounds.
    subscription_table::outcome subscribe_peer(const std::string& peer, uint64_t topic, int64_t now_ns);
    // A peer's request to resume a stream: a replay started, or refused; a
    // marker tells it which.
    void take_resume(const std::string& peer, const resume_request& request, int64_t now_ns);
    // One batch of each replay of the stream at INDEX, after its live batch;
    // true when any sample moved.
    bool move_replays(size_t index, std::pair<uint32_t, int64_t> header);
    // Ends replay K of the stream S at INDEX: the marker "live" to its peer.
    // False, the replay going on, when the marker found its queue full.
    bool end_replay(source& s, size_t index, size_t k);
    bool send_marker(const std::string& peer, uint16_t status, uint32_t resume_id, size_t index, uint64_t next_sequence,
                     uint64_t next_number);
    void answer_requests();
    // Drops kept samples past the retention, and the oldest beyond the
    // memory bound.
    void trim_retention(int64_t now_ns, bool for_memory);

    publisher_options options_;
    uint64_t run_id_;
    std::vector<std::unique_ptr<source>> sources_;
    struct sockets;
    std::unique_ptr<sockets> sockets_;
    std::unique_ptr<subscription_table> table_;  // data thread only
    std::unique_ptr<replay_table> replays_;      // data thread only
    std::unique_ptr<rate_limit> data_rate_;      // data thread only
    std::string peer_address_;                   // of the data message taken last; data thread only
    uint64_t displaced_seen_ = 0;                // data thread only
    bool said_displacing_ = false;               // data thread only
    std::string request_endpoint_;
    std::string data_endpoint_;
    bool keeping_ = false;  // whether samples are kept in memory at all
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> refused_{0};
    std::thread data_thread_;
    std::thread request_thread_;
};

}  // namespace quorvel::bridge
