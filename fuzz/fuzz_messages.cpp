// Arbitrary messages from a publisher, as a subscriber takes them: data
// messages through the reader and the gap count, resume markers among them,
// every reply through its reader, and resume requests as a publisher takes
// them.
//
// Input: frames, each a little-endian u16 length and that many bytes (a
// length past the end takes what is left). The first byte picks which
// reader sees them; data messages go on through gap counting, as a run of
// one publisher would.
//
// Properties: no reader crashes, reads past a frame or accepts what its
// layout refuses; what read_data accepts has as many samples as its
// envelope counts, each a record no bigger than a sample, its bytes no more
// than its record's and inside the samples frame, the entries and bytes
// making up the whole frame; the gap count never counts more lost than the
// numbers and sequences allow, and never counts any sample lost when it
// starts a new epoch; a batch the writer makes of any bytes reads back as
// written.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "gap_count.h"
#include "messages.h"

using namespace quorvel::bridge;

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

frames split(const uint8_t* data, size_t size) {
    frames message;
    while (size >= 2 && message.size() < MAX_FRAMES) {
        const size_t length = std::min<size_t>(data[0] | (data[1] << 8), size - 2);
        message.emplace_back(reinterpret_cast<const char*>(data + 2), length);
        data += 2 + length;
        size -= 2 + length;
    }
    return message;
}

// A number a writer could use for the K-th sample.
uint64_t next_number(size_t k) { return (uint64_t{k} << 32) | (k + 1); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t choice = data[0];
    const frames message = split(data + 1, size - 1);
    std::string_view why;
    switch (choice % 8) {
        case 0: {
            // Several data messages in a row, as one run would send them.
            gap_counter gaps;
            gaps.set_ring(static_cast<int64_t>(choice) * 64);
            int64_t arrived = 0;
            data_message got;
            for (size_t i = 0; i + 3 <= message.size(); i += 3) {
                const frames one{message[i], message[i + 1], message[i + 2]};
                if (!read_data(one, got, why)) {
                    require(got.samples.empty());
                    continue;
                }
                const std::string& bytes = one[2];
                require(got.samples.size() == got.envelope.count && got.envelope.count <= MAX_BATCH_SAMPLES);
                require(bytes.size() <= MAX_BATCH_BYTES && got.envelope.taken_ns <= got.envelope.sent_ns);
                size_t total = 0;
                arrived += 1'000'000;
                for (size_t k = 0; k < got.samples.size(); ++k) {
                    const batch_item& item = got.samples[k];
                    require(item.entry.record_size >= 1 && item.entry.record_size <= MAX_RECORD_BYTES);
                    require(item.payload.size() == item.entry.used_bytes &&
                            item.payload.size() <= item.entry.record_size);
                    require(item.payload.data() >= bytes.data() &&
                            item.payload.data() + item.payload.size() <= bytes.data() + bytes.size());
                    require(item.entry.sample_number == 0 || static_cast<uint32_t>(item.entry.sample_number) != 0);
                    total += sizeof(sample_entry) + item.payload.size();
                    const sample_mark mark{got.envelope.first_sequence + k, item.entry.sample_number,
                                           got.envelope.sent_ns, got.envelope.header_generation, got.envelope.taken_ns};
                    require(mark.sequence >= got.envelope.first_sequence);
                    const gap_verdict v = gaps.count(mark, arrived, i > 0);
                    require(v.lost_in_transport <= v.lost || mark.sample_number != 0);
                    if (v.new_epoch) require(v.lost == 0 && v.lost_in_transport == 0);
                }
                require(total == bytes.size());
            }
            break;
        }
        case 1:
            if (const auto r = read_probe_reply(message, why)) require(r->run_id != 0);
            break;
        case 2:
            if (const auto r = read_describe_reply(message, why)) {
                require(acceptable_name(r->name));
                require(r->header.size() < 8064 && r->header.find('\0') == std::string::npos);
            }
            break;
        case 3:
            if (const auto r = read_streams_reply(message, why)) {
                require(r->names.size() <= MAX_STREAMS);
                for (const auto& name : r->names) require(acceptable_name(name));
            }
            break;
        case 4: (void)read_request(message, why); break;
        case 5:
            if (const auto r = read_resume_request(message, why)) {
                require(r->run_id != 0 && static_cast<uint32_t>(r->next_number) != 0);
                frames again;
                write_resume_request(again, *r);
                require(again == message);
            }
            break;
        case 6: {
            // Data and markers in a row, as a resuming subscriber takes
            // them: a marker's sequence is where the count goes on from.
            gap_counter gaps;
            gaps.set_ring(static_cast<int64_t>(choice) * 64);
            gaps.continue_from(choice);
            int64_t arrived = 0;
            data_message got;
            for (size_t i = 0; i < message.size(); ++i) {
                if (message[i] == RESUMED && i + 1 < message.size()) {
                    const auto m = read_resume_marker({message[i], message[i + 1]}, why);
                    if (m) {
                        require(m->status < RESUME_STATUS_COUNT && m->next_sequence != 0);
                        gaps.rebase_sequence(m->next_sequence);
                    }
                    ++i;
                    continue;
                }
                if (i + 3 > message.size()) break;
                const bool taken = read_data({message[i], message[i + 1], message[i + 2]}, got, why);
                i += 2;
                if (!taken) continue;
                arrived += 1'000'000;
                for (size_t k = 0; k < got.samples.size(); ++k) {
                    const sample_mark mark{got.envelope.first_sequence + k, got.samples[k].entry.sample_number,
                                           got.envelope.sent_ns, got.envelope.header_generation, got.envelope.taken_ns};
                    const gap_verdict v = gaps.count(mark, arrived, false);
                    require(v.lost_in_transport <= v.lost);
                    if (v.new_epoch) require(v.lost == 0 && v.lost_in_transport == 0);
                }
            }
            break;
        }
        default: {
            // What a writer makes, its reader takes.
            frames out;
            if (message.size() >= 1) {
                write_describe_request(out, message[0]);
                const auto asked = read_request(out, why);
                require(asked && asked->kind == request_kind::describe && asked->name == message[0]);
            }
            // Each frame a sample's used bytes (cut to a record), until the
            // message is full; the first byte of each chooses its record size.
            batch_writer writer;
            writer.begin(topic_of("/tmp/fuzz"), 1, 5, 1, -2);
            size_t added = 0;
            for (const std::string& frame : message) {
                const std::string_view used = std::string_view(frame).substr(0, MAX_RECORD_BYTES);
                const uint32_t chosen = frame.empty() ? 1 : static_cast<uint8_t>(frame[0]) * 11 % MAX_RECORD_BYTES;
                const uint32_t record_size = std::max({static_cast<uint32_t>(used.size()), chosen, 1u});
                if (!writer.add(next_number(added), record_size, used)) break;
                ++added;
            }
            if (added == 0) break;
            data_message got;
            require(read_data(writer.finish(-1), got, why));
            require(got.samples.size() == added);
            for (size_t k = 0; k < added; ++k) {
                require(got.samples[k].payload == std::string_view(message[k]).substr(0, MAX_RECORD_BYTES));
                require(got.samples[k].entry.sample_number == next_number(k));
            }
            break;
        }
    }
    return 0;
}
