// Writing and reading the bridge's messages (layouts in message_layout.h). Every
// reader here takes the frames of a message from the network as hostile:
// it checks the frame count, each frame's size, the version and the zero
// fields before it hands out a value, and says in a few words why it refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "message_layout.h"

namespace quorvel::bridge {

// The frames of one message, as received.
using frames = std::vector<std::string>;

// One sample of a data message: its entry, and a view of its used bytes in
// the frame it was read from.
struct batch_item {
    sample_entry entry;
    std::string_view payload;  // entry.used_bytes long
};

// A data message as read: its envelope and its samples, in order.
struct data_message {
    uint64_t topic = 0;
    batch_envelope envelope{};
    std::vector<batch_item> samples;  // envelope.count of them
};

// Builds the data messages of one stream, sample by sample. The frames keep
// their room from one message to the next.
class batch_writer {
public:
    // A new message of the samples taken under HEADER_GENERATION in run
    // RUN_ID, its first sample the FIRST_SEQUENCE-th of the topic, all of
    // them taken from the ring after TAKEN_NS.
    void begin(uint64_t topic, uint32_t header_generation, uint64_t run_id, uint64_t first_sequence, int64_t taken_ns);
    // Adds a sample of RECORD_SIZE bytes (1 to MAX_RECORD_BYTES), USED its
    // first bytes; false, nothing added, when the message is full.
    bool add(uint64_t sample_number, uint32_t record_size, std::string_view used);
    // Samples in the message; 0 once it is finished.
    uint16_t count() const { return envelope_.count; }
    uint64_t next_sequence() const { return envelope_.first_sequence + envelope_.count; }
    uint32_t header_generation() const { return envelope_.header_generation; }
    int64_t taken_ns() const { return envelope_.taken_ns; }
    // The message to send, stamped SENT_NS (at or after TAKEN_NS); begin()
    // starts the next.
    const frames& finish(int64_t sent_ns);

private:
    frames frames_{3};
    batch_envelope envelope_{};
};

struct describe_answer {
    describe_reply fixed;
    std::string name;
    std::string header;
    std::string data_endpoint;
    std::string boot_id;
};

struct streams_answer {
    uint64_t run_id = 0;
    std::vector<std::string> names;
};

// Requests, as the publisher's ROUTER socket receives them (its peer's
// identity frame taken off first).
enum class request_kind { probe, describe, streams };
struct request {
    request_kind kind;
    probe_request probe{};  // kind == probe
    std::string_view name;  // kind == describe: the stream asked about
};

// Each message's writer beside its reader. A writer fills OUT (its strings'
// room kept for the next message) with the frames to send, setting the
// version and zero fields; a reader returns nothing and sets WHY when the
// frames are no such message.

// Fills OUT (its room for samples kept) with the data message of MESSAGE:
// every count and size checked against the frames before a byte is used.
bool read_data(const frames& message, data_message& out, std::string_view& why);

// A subscription on the data socket (peer identity taken off first).
struct subscription_message {
    bool subscribe = true;  // false: unsubscribe
    std::vector<uint64_t> topics;
};
void write_subscription(frames& out, bool subscribe, const std::vector<uint64_t>& topics);
std::optional<subscription_message> read_subscription(const frames& message, std::string_view& why);

// Resuming on the data socket: the request (peer identity taken off first)
// and the markers that answer it.
void write_resume_request(frames& out, resume_request request);
std::optional<resume_request> read_resume_request(const frames& message, std::string_view& why);
void write_resume_marker(frames& out, resume_marker marker);
std::optional<resume_marker> read_resume_marker(const frames& message, std::string_view& why);

void write_probe_request(frames& out, const probe_request& probe);
void write_describe_request(frames& out, std::string_view name);
void write_streams_request(frames& out);
// Any of the three requests above; WHY is then the error reply's text.
std::optional<request> read_request(const frames& message, std::string_view& why);

void write_probe_reply(frames& out, probe_reply reply);
std::optional<probe_reply> read_probe_reply(const frames& message, std::string_view& why);

void write_describe_reply(frames& out, describe_reply fixed, std::string_view name, std::string_view header,
                          std::string_view data_endpoint, std::string_view boot_id);
std::optional<describe_answer> read_describe_reply(const frames& message, std::string_view& why);

void write_streams_reply(frames& out, uint64_t run_id, const std::vector<std::string_view>& names);
std::optional<streams_answer> read_streams_reply(const frames& message, std::string_view& why);

void write_error_reply(frames& out, std::string_view why);
// True for the first frame of any reply a publisher sends.
bool names_a_reply(std::string_view first_frame);

// A stream name as a peer may send it: 1 to 255 bytes, no zero byte.
bool acceptable_name(std::string_view name);

// The bytes of a fixed-layout part.
template <class T>
std::string_view bytes_of(const T& fixed) {
    return {reinterpret_cast<const char*>(&fixed), sizeof fixed};
}

}  // namespace quorvel::bridge
