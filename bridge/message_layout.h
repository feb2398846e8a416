// The bridge's messages as they cross the network: the one place that knows
// their frames and byte layouts. Every peer, of any version, agrees on these;
// a receiver checks each message against them before it uses a byte of it.
//
// All integers little-endian, no padding.
//
// Data (ROUTER -> DEALER, to each peer subscribed to the topic), three
// frames, carrying 1 to MAX_BATCH_SAMPLES samples of one stream:
//   1 topic     8 bytes: topic_of(the stream name), u64
//   2 envelope  batch_envelope below, 40 bytes
//   3 samples   the envelope's count of entries back to back, no padding,
//               nothing after the last, at most MAX_BATCH_BYTES in all: each
//               a sample_entry (16 bytes) and then the sample's used bytes,
//               the first used_bytes of a sample of record_size bytes (the
//               rest of it was zero or unused)
// A publisher holds a message open only while its stream's samples come
// closely, for a bounded time (publisher.h); a slow stream's samples go one
// to a message, none held back.
//
// Subscriptions (DEALER -> ROUTER on the data socket), no reply:
//   "subscribe"   + one 8-byte topic frame per stream, 1 to MAX_STREAMS
//   "unsubscribe" + the same
// A publisher takes only the topics of streams it publishes, from a bounded
// number of peers (subscription_table.h); a subscriber renews its subscriptions every
// SUBSCRIPTION_RENEW_NS, and one not renewed for SUBSCRIPTION_LAPSE_NS lapses
// (so a peer that vanished costs nothing for long).
//
// Resuming (DEALER -> ROUTER on the data socket, so that what it asks for
// goes to the connection that asked):
//   "resume" + resume_request (40 bytes): subscribes to the topic, and asks
//              for its samples from a sample number on, out of what the
//              publisher's ring still holds: of the run the asker's samples
//              came from, or of the file they came from (a publisher
//              restarted on the same stream file honours it too)
// answered on the same connection, in order with the data, by markers:
//   "resumed" + resume_marker (40 bytes): the samples of the topic that
//              follow carry sequences from the marker's on; "replaying": the
//              ring's samples from the marker's number, then a marker
//              "live" and the live samples; "live" at once when there is
//              nothing to replay; a refusal leaves the peer as it was.
//              A marker of resume id 0 and status "not subscribed" answers
//              a subscription the publisher had no room for (publisher full).
// A replay goes to the asking peer only, holds its live samples back until
// it has caught up with them (or its stream outran it: it ends there, and
// the marker "live" tells the newest the live samples went past, so the
// peer counts what the replay did not bring as lost), and is at most what
// the publisher keeps plus what is written meanwhile (RESUME_MOST_RINGS
// rings); a replayed message's taken ns is at or before its first sample
// was first taken from the ring. A peer starts at most
// RESUMES_PER_WINDOW of them per stream per RESUME_WINDOW_NS, and at most
// MAX_REPLAYS run at once.
//
// Requests (DEALER -> ROUTER) and their replies, two or more frames, the
// first naming the request:
//   "probe"    + probe_request (16 bytes)  ->  "probe"    + probe_reply (48 bytes)
//   "describe" + stream name               ->  "describe" + describe_reply (64 bytes),
//                                              stream name, header text, data endpoint,
//                                              publisher's boot id
//   "streams"                              ->  "streams"  + streams_reply (16 bytes),
//                                              one frame per stream name
//   anything else                          ->  "error"    + a line of English
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quorvel::bridge {

// Raised with every change of a layout below; a peer refuses any other.
inline constexpr uint16_t WIRE_VERSION = 4;

// Largest frame a peer accepts. The longest legal ones are a data message's
// samples (MAX_BATCH_BYTES) and a header text (8063 bytes); anything bigger
// makes ZeroMQ drop the sender's connection.
inline constexpr int64_t MAX_FRAME_BYTES = 16384;
// Most frames a legal message has: "streams" with its names.
inline constexpr size_t MAX_STREAMS = 64;
inline constexpr size_t MAX_FRAMES = 2 + MAX_STREAMS;
// A stream name on the wire: what the library keeps of one (255 bytes).
inline constexpr size_t MAX_NAME_BYTES = 255;
// Largest sample record a message carries: what a reader ever copies out.
inline constexpr uint16_t MAX_RECORD_BYTES = 2604;

// The topic of a stream's data messages: the 64-bit FNV-1a hash of its
// name's bytes. A publisher refuses to publish two names of one topic.
inline constexpr size_t TOPIC_BYTES = 8;
constexpr uint64_t topic_of(std::string_view name) {
    uint64_t hash = 0xcbf29ce484222325u;
    for (const char c : name) hash = (hash ^ static_cast<uint8_t>(c)) * 0x100000001b3u;
    return hash;
}
static_assert(topic_of("") == 0xcbf29ce484222325u && topic_of("a") == 0xaf63dc4c8601ec8cu);

// Data envelope, 40 bytes:
//    0 u16 version           WIRE_VERSION
//    2 u16 count             samples in the message, 1 to MAX_BATCH_SAMPLES
//    4 u32 header generation 1 = the header as first described in this run;
//                            one more at each change the publisher notices
//    8 u64 run id            new at every start of a publisher, never 0
//   16 u64 first sequence    the first sample's place among the samples this
//                            publisher took of the topic in this run, 1 = the
//                            first; the message's others follow it one by one
//                            (a gap is what was lost on the way)
//   24 s64 taken ns          publisher's CLOCK_MONOTONIC before it took the
//                            first of these samples from its ring
//   32 s64 sent ns           publisher's CLOCK_MONOTONIC when it sent this, at
//                            or after taken ns: every sample of the message
//                            was taken from the ring between the two
struct batch_envelope {
    uint16_t version;
    uint16_t count;
    uint32_t header_generation;
    uint64_t run_id;
    uint64_t first_sequence;
    int64_t taken_ns;
    int64_t sent_ns;
};
static_assert(offsetof(batch_envelope, version) == 0);
static_assert(offsetof(batch_envelope, count) == 2);
static_assert(offsetof(batch_envelope, header_generation) == 4);
static_assert(offsetof(batch_envelope, run_id) == 8);
static_assert(offsetof(batch_envelope, first_sequence) == 16);
static_assert(offsetof(batch_envelope, taken_ns) == 24);
static_assert(offsetof(batch_envelope, sent_ns) == 32);
static_assert(sizeof(batch_envelope) == 40);

// One sample of a data message, 16 bytes, its used bytes after it:
//    0 u16 record size       bytes of the sample as its writer wrote it, 1 to 2604
//    2 u16 used bytes        of them, the ones that follow: 0 to record size
//    4 u32 zero
//    8 u64 sample number     the stream's own number; 0 = its writer keeps none
struct sample_entry {
    uint16_t record_size;
    uint16_t used_bytes;
    uint32_t zero32;
    uint64_t sample_number;
};
static_assert(offsetof(sample_entry, record_size) == 0);
static_assert(offsetof(sample_entry, used_bytes) == 2);
static_assert(offsetof(sample_entry, zero32) == 4);
static_assert(offsetof(sample_entry, sample_number) == 8);
static_assert(sizeof(sample_entry) == 16);

// Most samples, and most bytes of the samples frame, in one data message: a
// whole frame below MAX_FRAME_BYTES with room to spare, and room for at
// least five samples of the largest record.
inline constexpr uint16_t MAX_BATCH_SAMPLES = 256;
inline constexpr size_t MAX_BATCH_BYTES = 15360;
static_assert(MAX_BATCH_BYTES + 1024 <= MAX_FRAME_BYTES);
static_assert(5 * (sizeof(sample_entry) + MAX_RECORD_BYTES) <= MAX_BATCH_BYTES);
static_assert(MAX_BATCH_SAMPLES * sizeof(sample_entry) <= MAX_BATCH_BYTES);

// Probe request, 16 bytes: 0 u64 probe id, 8 s64 t0 (the asker's clock when
// it sent the probe; echoed, so the asker keeps no table of probes in flight).
struct probe_request {
    uint64_t probe_id;
    int64_t t0_ns;
};
static_assert(offsetof(probe_request, probe_id) == 0);
static_assert(offsetof(probe_request, t0_ns) == 8);
static_assert(sizeof(probe_request) == 16);

// Probe reply, 48 bytes:
//    0 u16 version   2 u16 zero   4 u32 zero
//    8 u64 run id    16 u64 probe id   24 s64 t0 (echoed)
//   32 s64 t1        publisher's CLOCK_MONOTONIC when the probe arrived
//   40 s64 t2        publisher's CLOCK_MONOTONIC when the reply left
struct probe_reply {
    uint16_t version;
    uint16_t zero16;
    uint32_t zero32;
    uint64_t run_id;
    uint64_t probe_id;
    int64_t t0_ns;
    int64_t t1_ns;
    int64_t t2_ns;
};
static_assert(offsetof(probe_reply, run_id) == 8);
static_assert(offsetof(probe_reply, probe_id) == 16);
static_assert(offsetof(probe_reply, t0_ns) == 24);
static_assert(offsetof(probe_reply, t1_ns) == 32);
static_assert(offsetof(probe_reply, t2_ns) == 40);
static_assert(sizeof(probe_reply) == 48);

// Describe reply, 64 bytes, then four frames: the stream name, its header
// text (no zero byte; empty when the stream has none), the endpoint of the
// data socket as bound, and the publisher's boot id.
//    0 u16 version   2 u16 status (describe_status)   4 u32 header generation
//    8 u64 run id
//   16 s32 node count   20 u32 node size   24 u32 payload capacity   28 u32 zero
//   32 u64 device       40 u64 inode      of the stream's backing file: with the
//                                          boot id, tells a subscriber it is
//                                          about to feed the stream into itself
//   48 u64 latest sample number (0: none or unknown)   56 u64 zero
struct describe_reply {
    uint16_t version;
    uint16_t status;
    uint32_t header_generation;
    uint64_t run_id;
    int32_t node_count;
    uint32_t node_size;
    uint32_t payload_capacity;
    uint32_t zero32;
    uint64_t device;
    uint64_t inode;
    uint64_t latest_number;
    uint64_t zero64;
};
static_assert(offsetof(describe_reply, status) == 2);
static_assert(offsetof(describe_reply, header_generation) == 4);
static_assert(offsetof(describe_reply, run_id) == 8);
static_assert(offsetof(describe_reply, node_count) == 16);
static_assert(offsetof(describe_reply, node_size) == 20);
static_assert(offsetof(describe_reply, payload_capacity) == 24);
static_assert(offsetof(describe_reply, device) == 32);
static_assert(offsetof(describe_reply, inode) == 40);
static_assert(offsetof(describe_reply, latest_number) == 48);
static_assert(sizeof(describe_reply) == 64);

enum class describe_status : uint16_t { found = 0, unknown_stream = 1 };

// Streams reply, 16 bytes, then one frame per published stream name:
//    0 u16 version   2 u16 stream count   4 u32 zero   8 u64 run id
struct streams_reply {
    uint16_t version;
    uint16_t stream_count;
    uint32_t zero32;
    uint64_t run_id;
};
static_assert(offsetof(streams_reply, stream_count) == 2);
static_assert(offsetof(streams_reply, run_id) == 8);
static_assert(sizeof(streams_reply) == 16);

// Resume request, 40 bytes:
//    0 u16 version   2 u16 zero   4 u32 resume id (the asker's, echoed in the markers)
//    8 u64 topic     16 u64 run id (the run the asker's samples came from)
//   24 u64 next number: the first sample wanted, a number a writer uses
//   32 u64 file key: stream_key (stream_identity.h) of the file the asker's
//          samples came from, as the publisher's describe reply told it;
//          0: unknown (then only the run counts)
struct resume_request {
    uint16_t version;
    uint16_t zero16;
    uint32_t resume_id;
    uint64_t topic;
    uint64_t run_id;
    uint64_t next_number;
    uint64_t file_key;
};
static_assert(offsetof(resume_request, resume_id) == 4);
static_assert(offsetof(resume_request, topic) == 8);
static_assert(offsetof(resume_request, run_id) == 16);
static_assert(offsetof(resume_request, next_number) == 24);
static_assert(offsetof(resume_request, file_key) == 32);
static_assert(sizeof(resume_request) == 40);

// Resume marker, 40 bytes:
//    0 u16 version   2 u16 status (resume_status)   4 u32 resume id (echoed)
//    8 u64 topic     16 u64 run id (the publisher's)
//   24 u64 next sequence: the sequence the topic's next sample to this peer carries
//   32 u64 next number: of the next sample replayed (replaying), or the
//          newest the live samples went past (the others); 0: unknown
struct resume_marker {
    uint16_t version;
    uint16_t status;
    uint32_t resume_id;
    uint64_t topic;
    uint64_t run_id;
    uint64_t next_sequence;
    uint64_t next_number;
};
static_assert(offsetof(resume_marker, status) == 2);
static_assert(offsetof(resume_marker, resume_id) == 4);
static_assert(offsetof(resume_marker, topic) == 8);
static_assert(offsetof(resume_marker, run_id) == 16);
static_assert(offsetof(resume_marker, next_sequence) == 24);
static_assert(offsetof(resume_marker, next_number) == 32);
static_assert(sizeof(resume_marker) == 40);

enum class resume_status : uint16_t {
    replaying = 0,       // the ring's samples follow, then a marker "live"
    live = 1,            // the live samples follow
    other_run = 2,       // refused: the samples asked for are of another run and file
    unnumbered = 3,      // refused: the stream's writer numbers no samples
    too_many = 4,        // refused: this peer asked too often, or too many replays run
    not_subscribed = 5,  // refused: no such topic, or no room for this peer
};
inline constexpr uint16_t RESUME_STATUS_COUNT = 6;

inline constexpr int RESUMES_PER_WINDOW = 8;
inline constexpr int64_t RESUME_WINDOW_NS = 10'000'000'000;
inline constexpr size_t MAX_REPLAYS = 16;
inline constexpr uint64_t RESUME_MOST_RINGS = 2;

inline constexpr int64_t SUBSCRIPTION_RENEW_NS = 1'000'000'000;
inline constexpr int64_t SUBSCRIPTION_LAPSE_NS = 5'000'000'000;

inline constexpr std::string_view SUBSCRIBE = "subscribe";
inline constexpr std::string_view UNSUBSCRIBE = "unsubscribe";
inline constexpr std::string_view RESUME = "resume";
inline constexpr std::string_view RESUMED = "resumed";
inline constexpr std::string_view PROBE = "probe";
inline constexpr std::string_view DESCRIBE = "describe";
inline constexpr std::string_view STREAMS = "streams";
inline constexpr std::string_view ERROR_REPLY = "error";

}  // namespace quorvel::bridge
