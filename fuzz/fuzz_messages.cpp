// Arbitrary messages from a publisher, as a subscriber takes them: data
// messages through the reader and the gap count, and every reply through
// its reader.
//
// Input: frames, each a little-endian u16 length and that many bytes (a
// length past the end takes what is left). The first byte picks which
// reader sees them; data messages go on through gap counting, as a run of
// one publisher would.
//
// Properties: no reader crashes, reads past a frame or accepts what its
// layout refuses; what read_data accepts has a record no bigger than a
// sample and a payload no bigger than its record; the gap count never counts
// more lost than the numbers and sequences allow, and never counts any
// sample lost when it starts a new epoch.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t choice = data[0];
    const frames message = split(data + 1, size - 1);
    std::string_view why;
    switch (choice % 6) {
        case 0: {
            // Several data messages in a row, as one run would send them.
            gap_counter gaps;
            gaps.set_ring(static_cast<int64_t>(choice) * 64);
            int64_t arrived = 0;
            for (size_t i = 0; i + 3 <= message.size(); i += 3) {
                const frames one{message[i], message[i + 1], message[i + 2]};
                const auto got = read_data(one, why);
                if (!got) continue;
                require(got->envelope.record_size <= MAX_RECORD_BYTES);
                require(got->payload.size() <= got->envelope.record_size);
                require(got->envelope.sample_number == 0 || static_cast<uint32_t>(got->envelope.sample_number) != 0);
                arrived += 1'000'000;
                const gap_verdict v = gaps.count(got->envelope, arrived, i > 0);
                require(v.lost_in_transport <= v.lost || got->envelope.sample_number != 0);
                if (v.new_epoch) require(v.lost == 0 && v.lost_in_transport == 0);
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
        case 4:
            (void)read_request(message, why);
            break;
        default: {
            // What a writer makes, its reader takes.
            frames out;
            if (message.size() >= 1) {
                write_describe_request(out, message[0]);
                const auto asked = read_request(out, why);
                require(asked && asked->kind == request_kind::describe && asked->name == message[0]);
            }
            break;
        }
    }
    return 0;
}
