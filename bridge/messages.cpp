/*
 * Turns values into message frames ready to send, and received frames back into checked values.
 * Fixed layouts travel as raw struct bytes: bytes_of views them for a writer, and read_fixed
 * copies them back once the frame size matches. Most writers go through put, while batch_writer
 * keeps one data message across calls and needs begin, then add for each sample, then finish. A
 * reader tests the frame count before it indexes a frame and the size before it looks at fields,
 * so the order of its checks matters. Refusal reasons are string literals, so a why stays valid
 * after the frames are gone.
 */
#include "messages.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "dataformat.h"
#include "regionlayout.h"

namespace quorvel::bridge {

// The layout header states the record limit as a plain number. A change in the size of the local
// sample struct stops the build here, before records could outgrow what peers accept.
static_assert(MAX_RECORD_BYTES == sizeof(TSTREAMSAMPLE) && MAX_RECORD_BYTES == MAX_SAMPLE_BYTES);

namespace {

// T must be trivially copyable and free of padding, as the layout structs are. No byte order is
// converted, so the little-endian wire format relies on a little-endian host.
template <class T>
bool read_fixed(const std::string& frame, T& out) {
    // Longer frames are refused as well as shorter ones, and out is left untouched. Callers can
    // therefore chain field checks after this call with ||, and those run only on loaded values.
    if (frame.size() != sizeof(T)) return false;
    // Copied rather than cast, because a string's bytes need not be aligned for T.
    std::memcpy(&out, frame.data(), sizeof(T));
    return true;
}

// The first frame names the reply; only that reply with exactly the frames it has.
bool reply_named(const frames& message, std::string_view name, size_t frame_count, std::string_view& why) {
    // An "error" reply ends here too, so a caller that wants its text must look at the frames
    // itself. frame_count includes this naming frame.
    if (message.empty() || message[0] != name) {
        why = "not the reply asked for";
        return false;
    }
    if (message.size() != frame_count) {
        why = "wrong number of frames";
        return false;
    }
    return true;
}

// Assigning into the existing strings reuses their room. No part may view a string of out, since
// the resize or an earlier assign could destroy it before it is copied.
void put(frames& out, std::initializer_list<std::string_view> parts) {
    out.resize(parts.size());
    size_t i = 0;
    for (std::string_view part : parts) out[i++].assign(part);
}

}  // namespace

bool acceptable_name(std::string_view name) {
    return !name.empty() && name.size() <= MAX_NAME_BYTES && name.find('\0') == std::string_view::npos;
}

void batch_writer::begin(uint64_t topic, uint32_t header_generation, uint64_t run_id, uint64_t first_sequence,
                         int64_t taken_ns) {
    // Resets count to 0, so next_sequence() starts at first_sequence. Frame 1 keeps its old bytes
    // until finish, because count and sent_ns are not known before then.
    envelope_ = {};
    envelope_.version = WIRE_VERSION;
    envelope_.header_generation = header_generation;
    envelope_.run_id = run_id;
    envelope_.first_sequence = first_sequence;
    envelope_.taken_ns = taken_ns;
    frames_.resize(3);
    frames_[0].assign(bytes_of(topic));
    frames_[2].clear();
}

// The caller must keep record_size within 1 to MAX_RECORD_BYTES and used no longer than
// record_size: both are narrowed to 16 bits here, and read_data refuses a message that breaks
// either rule. A sample within these limits always fits an empty message.
bool batch_writer::add(uint64_t sample_number, uint32_t record_size, std::string_view used) {
    // Whichever limit is met first closes the message. Samples of 2604 used bytes take 2620 each
    // with their entry: five make 13100 bytes, and a sixth would make 15720, over 15360. Samples
    // without used bytes take 16 each and stop at 256.
    if (envelope_.count == MAX_BATCH_SAMPLES ||
        frames_[2].size() + sizeof(sample_entry) + used.size() > MAX_BATCH_BYTES)
        return false;
    sample_entry entry{};
    entry.record_size = static_cast<uint16_t>(record_size);
    entry.used_bytes = static_cast<uint16_t>(used.size());
    entry.sample_number = sample_number;
    frames_[2].append(bytes_of(entry)).append(used);
    ++envelope_.count;
    return true;
}

// The result refers to the writer's own frames, which the next begin overwrites, so it must be
// sent or copied before that.
const frames& batch_writer::finish(int64_t sent_ns) {
    envelope_.sent_ns = sent_ns;
    frames_[1].assign(bytes_of(envelope_));
    // Cleared only after the envelope was copied into its frame. From here next_sequence() gives
    // first_sequence again, so the following message's start must be read before finish. The
    // samples frame still holds its bytes, so add must not be called again before begin.
    envelope_.count = 0;
    return frames_;
}

// The payloads in out are views into message[2], so message must stay alive and unchanged while
// they are used. Use out only after true: a refusal empties the samples, but the envelope and
// topic may already have been overwritten.
bool read_data(const frames& message, data_message& out, std::string_view& why) {
    out.samples.clear();
    // Nothing of a refused message is handed out.
    const auto refuse = [&](std::string_view reason) {
        why = reason;
        out.samples.clear();
        return false;
    };
    if (message.size() != 3) return refuse("a data message has three frames");
    if (!read_fixed(message[1], out.envelope)) return refuse("envelope of the wrong size");
    const batch_envelope& e = out.envelope;
    // Checked before the other fields, whose places and meanings hold for this version only.
    if (e.version != WIRE_VERSION) return refuse("envelope of another version");
    if (e.run_id == 0 || e.first_sequence == 0 || e.header_generation == 0)
        return refuse("envelope with a zero run id, sequence or header generation");
    if (e.count == 0 || e.count > MAX_BATCH_SAMPLES) return refuse("a data message carries 1 to 256 samples");
    // Taken before it was sent, and the last sample's sequence one a sender can reach.
    if (e.taken_ns > e.sent_ns) return refuse("samples taken after they were sent");
    // The last sequence is first_sequence + count - 1. With count 3 the highest first sequence
    // accepted is UINT64_MAX - 2. The subtraction cannot wrap, because a count of 0 was refused
    // above.
    if (e.first_sequence > UINT64_MAX - (e.count - 1u)) return refuse("sequence beyond the last one");
    if (!read_fixed(message[0], out.topic)) return refuse("topic of the wrong size");
    const std::string& bytes = message[2];
    if (bytes.size() > MAX_BATCH_BYTES) return refuse("samples beyond the bound of a message");
    // at never passes the end of the frame, since it advances only after the remaining bytes were
    // checked. That keeps the unsigned bytes.size() - at below from wrapping.
    size_t at = 0;
    for (uint16_t i = 0; i < e.count; ++i) {
        batch_item item{};
        if (bytes.size() - at < sizeof item.entry) return refuse("fewer samples than the envelope counts");
        std::memcpy(&item.entry, bytes.data() + at, sizeof item.entry);
        at += sizeof item.entry;
        const sample_entry& s = item.entry;
        if (s.record_size == 0 || s.record_size > MAX_RECORD_BYTES || s.used_bytes > s.record_size)
            return refuse("record larger than a sample");
        if (s.zero32 != 0) return refuse("sample entry with a nonzero reserved field");
        // A writer never uses a number whose low half is 0 (it is the node's
        // "being written" mark); counting gaps relies on that.
        if (s.sample_number != 0 && static_cast<uint32_t>(s.sample_number) == 0)
            return refuse("sample number no writer uses");
        if (bytes.size() - at < s.used_bytes) return refuse("sample bytes beyond the frame");
        item.payload = std::string_view(bytes).substr(at, s.used_bytes);
        at += s.used_bytes;
        out.samples.push_back(item);
    }
    // The entries must use up the frame exactly. Two samples with 10 and 0 used bytes move at
    // through 16, 26 and 42, so the frame must be 42 bytes long.
    if (at != bytes.size()) return refuse("bytes after the last sample");
    return true;
}

// An empty topics list gives a lone command frame, which read_subscription refuses, so callers
// need at least one topic and at most MAX_STREAMS.
void write_subscription(frames& out, bool subscribe, const std::vector<uint64_t>& topics) {
    out.resize(1 + topics.size());
    out[0].assign(subscribe ? SUBSCRIBE : UNSUBSCRIBE);
    for (size_t i = 0; i < topics.size(); ++i) out[1 + i].assign(bytes_of(topics[i]));
}

std::optional<subscription_message> read_subscription(const frames& message, std::string_view& why) {
    subscription_message m;
    if (message.empty() || (message[0] != SUBSCRIBE && message[0] != UNSUBSCRIBE)) {
        why = "not a subscription";
        return std::nullopt;
    }
    if (message.size() < 2 || message.size() > 1 + MAX_STREAMS) {
        why = "a subscription names 1 to 64 topics";
        return std::nullopt;
    }
    m.subscribe = message[0] == SUBSCRIBE;
    for (size_t i = 1; i < message.size(); ++i) {
        uint64_t topic = 0;
        if (!read_fixed(message[i], topic)) {
            why = "a topic is 8 bytes";
            return std::nullopt;
        }
        // Topics keep their order and repeats; whether one is published is for the caller to
        // decide.
        m.topics.push_back(topic);
    }
    return m;
}

// Taken by value so that the fixed fields can be set without touching the caller's copy. The run
// id and next number stay the caller's to fill in.
void write_resume_request(frames& out, resume_request request) {
    request.version = WIRE_VERSION;
    request.zero16 = 0;
    put(out, {RESUME, bytes_of(request)});
}

std::optional<resume_request> read_resume_request(const frames& message, std::string_view& why) {
    resume_request r{};
    if (message.size() != 2 || message[0] != RESUME || !read_fixed(message[1], r)) {
        why = "a resume is one frame of 40 bytes";
        return std::nullopt;
    }
    if (r.version != WIRE_VERSION || r.zero16 != 0 || r.run_id == 0) {
        why = "malformed resume request";
        return std::nullopt;
    }
    // A number a writer uses, as a sample's own is.
    if (static_cast<uint32_t>(r.next_number) == 0) {
        why = "resume from a sample number no writer uses";
        return std::nullopt;
    }
    return r;
}

void write_resume_marker(frames& out, resume_marker marker) {
    marker.version = WIRE_VERSION;
    put(out, {RESUMED, bytes_of(marker)});
}

std::optional<resume_marker> read_resume_marker(const frames& message, std::string_view& why) {
    if (!reply_named(message, RESUMED, 2, why)) return std::nullopt;
    resume_marker m{};
    // A next sequence of 0 is refused whatever the status, so a marker that refuses a resume must
    // still carry a real one. A next number or resume id of 0 passes, since both have a meaning. A
    // status added to the enum needs RESUME_STATUS_COUNT raised, or it is refused here.
    if (!read_fixed(message[1], m) || m.version != WIRE_VERSION || m.status >= RESUME_STATUS_COUNT || m.run_id == 0 ||
        m.next_sequence == 0) {
        why = "malformed resume marker";
        return std::nullopt;
    }
    return m;
}

void write_probe_request(frames& out, const probe_request& probe) { put(out, {PROBE, bytes_of(probe)}); }
void write_describe_request(frames& out, std::string_view name) { put(out, {DESCRIBE, name}); }
void write_streams_request(frames& out) { put(out, {STREAMS}); }

std::optional<request> read_request(const frames& message, std::string_view& why) {
    request r{};
    if (!message.empty() && message[0] == PROBE) {
        // A misshapen probe gets its own reason, whereas a describe or streams request with the
        // wrong number of frames falls through to "unknown request".
        if (message.size() != 2 || !read_fixed(message[1], r.probe)) {
            why = "a probe is one frame of 16 bytes";
            return std::nullopt;
        }
        r.kind = request_kind::probe;
        return r;
    }
    if (!message.empty() && message[0] == DESCRIBE && message.size() == 2) {
        r.kind = request_kind::describe;
        // A view into message[1], so the request must not outlive the frames it was read from.
        r.name = message[1];
        return r;
    }
    if (!message.empty() && message[0] == STREAMS && message.size() == 1) {
        r.kind = request_kind::streams;
        return r;
    }
    why = "unknown request";
    return std::nullopt;
}

void write_probe_reply(frames& out, probe_reply reply) {
    reply.version = WIRE_VERSION;
    reply.zero16 = 0;
    reply.zero32 = 0;
    put(out, {PROBE, bytes_of(reply)});
}

std::optional<probe_reply> read_probe_reply(const frames& message, std::string_view& why) {
    if (!reply_named(message, PROBE, 2, why)) return std::nullopt;
    probe_reply reply{};
    if (!read_fixed(message[1], reply) || reply.version != WIRE_VERSION || reply.zero16 != 0 || reply.zero32 != 0 ||
        reply.run_id == 0) {
        why = "malformed probe reply";
        return std::nullopt;
    }
    return reply;
}

// Status and header generation are sent as the caller set them; a found stream needs a generation
// other than 0, or the reader refuses the reply.
void write_describe_reply(frames& out, describe_reply fixed, std::string_view name, std::string_view header,
                          std::string_view data_endpoint, std::string_view boot_id) {
    fixed.version = WIRE_VERSION;
    fixed.zero32 = 0;
    fixed.zero64 = 0;
    put(out, {DESCRIBE, bytes_of(fixed), name, header, data_endpoint, boot_id});
}

std::optional<describe_answer> read_describe_reply(const frames& message, std::string_view& why) {
    if (!reply_named(message, DESCRIBE, 6, why)) return std::nullopt;
    describe_answer answer{};
    // Refers to answer.fixed, so the checks after read_fixed see the loaded values.
    const describe_reply& f = answer.fixed;
    if (!read_fixed(message[1], answer.fixed) || f.version != WIRE_VERSION || f.zero32 != 0 || f.zero64 != 0 ||
        f.run_id == 0) {
        why = "malformed describe reply";
        return std::nullopt;
    }
    if (f.status != static_cast<uint16_t>(describe_status::found) &&
        f.status != static_cast<uint16_t>(describe_status::unknown_stream)) {
        why = "describe reply with an unknown status";
        return std::nullopt;
    }
    // Required for either status, so a reply about an unknown stream must also carry a valid name.
    if (!acceptable_name(message[2])) {
        why = "describe reply names no stream";
        return std::nullopt;
    }
    // The header must fit an XML area with its zero byte, and hold none.
    if (message[3].size() >= XML_AREA_SIZE || message[3].find('\0') != std::string::npos) {
        why = "header text that no stream can hold";
        return std::nullopt;
    }
    if (message[4].size() > MAX_NAME_BYTES || message[5].size() > MAX_NAME_BYTES) {
        why = "describe reply with an overlong endpoint or boot id";
        return std::nullopt;
    }
    // Generation 0 is accepted with unknown_stream, where there is no header to count changes of.
    if (f.status == static_cast<uint16_t>(describe_status::found) && f.header_generation == 0) {
        why = "describe reply with header generation 0";
        return std::nullopt;
    }
    answer.name = message[2];
    answer.header = message[3];
    answer.data_endpoint = message[4];
    answer.boot_id = message[5];
    return answer;
}

void write_streams_reply(frames& out, uint64_t run_id, const std::vector<std::string_view>& names) {
    streams_reply fixed{};
    fixed.version = WIRE_VERSION;
    fixed.stream_count = static_cast<uint16_t>(names.size());
    fixed.run_id = run_id;
    // put comes first because it cuts out down to two frames, dropping the names of an earlier
    // message before the new ones are appended.
    put(out, {STREAMS, bytes_of(fixed)});
    out.insert(out.end(), names.begin(), names.end());
}

std::optional<streams_answer> read_streams_reply(const frames& message, std::string_view& why) {
    // reply_named does not fit here, as the frame count depends on stream_count, which can be read
    // only once a second frame is known to exist.
    if (message.empty() || message[0] != STREAMS || message.size() < 2) {
        why = "not a streams reply";
        return std::nullopt;
    }
    streams_reply fixed{};
    // The count must match the frames received: 3 names make 5 frames, and a publisher without
    // streams sends just 2.
    if (!read_fixed(message[1], fixed) || fixed.version != WIRE_VERSION || fixed.zero32 != 0 || fixed.run_id == 0 ||
        fixed.stream_count > MAX_STREAMS || message.size() != 2u + fixed.stream_count) {
        why = "malformed streams reply";
        return std::nullopt;
    }
    streams_answer answer;
    answer.run_id = fixed.run_id;
    for (size_t i = 2; i < message.size(); ++i) {
        if (!acceptable_name(message[i])) {
            why = "streams reply with a frame that is no stream name";
            return std::nullopt;
        }
        answer.names.push_back(message[i]);
    }
    return answer;
}

void write_error_reply(frames& out, std::string_view why) { put(out, {ERROR_REPLY, why}); }

// Requests share these first words except "error", so this does not tell a reply from a request.
// "resumed" is left out: markers arrive on the data socket among the data messages.
bool names_a_reply(std::string_view first_frame) {
    return first_frame == PROBE || first_frame == DESCRIBE || first_frame == STREAMS || first_frame == ERROR_REPLY;
}

}  // namespace quorvel::bridge
