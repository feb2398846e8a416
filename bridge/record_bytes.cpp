/*
 * Works out how much of a TSTREAMSAMPLE is worth sending, dates a sample by its own stamp, and
 * lays received bytes out as a record again. Fields are read and written by memcpy at their
 * offsets, after a check that the bytes at hand reach far enough, so a payload may be short or
 * unaligned. rebuild_prefix copies, zeroes and restamps the front of the record; rebuild_record
 * adds the zeros behind it. The only state carried from one record to the next is the caller's
 * stream_stamps.
 */
#include "record_bytes.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace quorvel::bridge {

namespace {

// Checks no bounds: the caller first makes sure that the payload holds four bytes at this offset.
int32_t s32_at(const void* payload, size_t offset) {
    int32_t value = 0;
    std::memcpy(&value, static_cast<const uint8_t*>(payload) + offset, sizeof value);
    return value;
}

template <class T>
constexpr size_t end_of(size_t offset) {
    return offset + sizeof(T);
}

}  // namespace

uint32_t used_bytes(const void* payload, uint32_t size, int64_t header_bytes) noexcept {
    if (size < SZSTREAMSAMPLE || s32_at(payload, offsetof(TSTREAMSAMPLE, NSTREAMS)) != 1) return size;
    const int64_t items = s32_at(payload, offsetof(TSTREAMSAMPLE, NITEMS));
    const int64_t item_size = s32_at(payload, offsetof(TSTREAMSAMPLE, BUF.ITEM_SIZE));
    if (items < 0 || item_size < 0) return size;
    // Taken in 64 bits, where the product of two 32-bit fields cannot overflow. 100 items of 4
    // bytes declare 44 + 400 = 444 bytes of a 1000-byte sample.
    const int64_t declared = std::max<int64_t>(SZSTREAMSAMPLE + items * item_size, header_bytes);
    return static_cast<uint32_t>(std::min<int64_t>(declared, size));
}

int64_t origin_ns(std::string_view payload, int64_t sent_ns) noexcept {
    constexpr size_t orig = offsetof(TSTREAMSAMPLE, TIMESTAMPORIG);
    if (payload.size() < end_of<int32_t>(orig) || sent_ns < 0) return sent_ns;
    const auto stamp = static_cast<uint32_t>(s32_at(payload.data(), orig));
    const int64_t sent_ms = sent_ns / 1'000'000;
    // Sent at 2^32 + 5 ms with a stamp of 2^32 - 6, this gives 5 - (2^32 - 6) = 11 ms.
    const uint32_t before = static_cast<uint32_t>(sent_ms) - stamp;  // ms from the stamp to the sending, wrapping
    // A difference in the upper half is a stamp later than the sending; one above sent_ms would
    // fall before the clock's zero.
    if (before >= 0x8000'0000u || before > sent_ms) return sent_ns;
    return std::min((sent_ms - before) * 1'000'000 + 500'000, sent_ns);
}

void rebuild_record(std::string_view received, uint32_t record_size, stream_stamps& stamps, int64_t offset_ns,
                    uint32_t received_ms, TSTREAMSAMPLE& record) noexcept {
    record_size = std::min<uint32_t>(record_size, sizeof record);
    const uint32_t used = rebuild_prefix(received, record_size, stamps, offset_ns, received_ms, record);
    std::memset(reinterpret_cast<uint8_t*>(&record) + used, 0, record_size - used);
}

uint32_t rebuild_prefix(std::string_view received, uint32_t record_size, stream_stamps& stamps, int64_t offset_ns,
                        uint32_t received_ms, TSTREAMSAMPLE& record) noexcept {
    record_size = std::min<uint32_t>(record_size, sizeof record);
    const size_t copied = std::min<size_t>(received.size(), record_size);
    auto* bytes = reinterpret_cast<uint8_t*>(&record);
    std::memcpy(bytes, received.data(), copied);
    // The stamps lie in the first bytes of a record: zero up to their end
    // when fewer came.
    constexpr size_t stamps_end = std::max(end_of<int32_t>(offsetof(TSTREAMSAMPLE, TIMESTAMPORIG)),
                                           end_of<int32_t>(offsetof(TSTREAMSAMPLE, TIMESTAMPRECV)));
    const size_t used = std::max(copied, std::min<size_t>(stamps_end, record_size));
    // Has to precede the reading of the stamp: past the copied bytes the record may still hold an
    // earlier sample.
    std::memset(bytes + copied, 0, used - copied);
    constexpr size_t orig = offsetof(TSTREAMSAMPLE, TIMESTAMPORIG);
    if (record_size >= end_of<int32_t>(orig)) {
        uint32_t remote_ms = 0;
        std::memcpy(&remote_ms, bytes + orig, sizeof remote_ms);
        const uint32_t local_ms = stamps.map(remote_ms, offset_ns);
        std::memcpy(bytes + orig, &local_ms, sizeof local_ms);
    }
    constexpr size_t recv = offsetof(TSTREAMSAMPLE, TIMESTAMPRECV);
    if (record_size >= end_of<int32_t>(recv)) std::memcpy(bytes + recv, &received_ms, sizeof received_ms);
    return static_cast<uint32_t>(used);
}

}  // namespace quorvel::bridge
