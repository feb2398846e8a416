/*
 * Turns the raw bytes of one stream record into typed items, following the stream's header. The
 * decoder's constructor settles offsets, item type and count once. decode() then compares the
 * count and size a record states with those, picks a layout and returns a sample_items that points
 * into the caller's buffer, whose values are converted only when value() or text() is called. The
 * UTF-8 functions work on their own and share one scanner, which steps through a text sequence by
 * sequence.
 */
#include "sample_items.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace quorvel {

namespace {

// Copies the bytes out because an offset taken from a header need not be aligned for T. It checks
// no bounds: callers compare the offset with the record size first.
template <class T>
T at(const uint8_t* bytes, size_t offset) {
    T value;
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
}

constexpr uint32_t RECORD_BYTES = sizeof(TSTREAMSAMPLE);
constexpr uint32_t DATA_AREA_BYTES = sizeof(TDATA::BUFC);

bool item_size_known(int32_t size) { return size == 1 || size == 2 || size == 4; }

}  // namespace

item_type item_type_of(item_format format, int32_t item_size) {
    switch (format) {
        case item_format::int8: return item_type::int8;
        case item_format::int16: return item_type::int16;
        case item_format::int32: return item_type::int32;
        case item_format::float32: return item_type::float32;
        case item_format::string: return item_type::text;
        case item_format::unknown: break;
    }
    // Reached only without a stated format. Size 4 and every unlisted size share the default,
    // int32.
    switch (item_size) {
        case 1: return item_type::uint8;
        case 2: return item_type::int16;
        default: return item_type::int32;
    }
}

const char* item_type_name(item_type type) {
    switch (type) {
        case item_type::uint8: return "uint8";
        case item_type::int8: return "int8";
        case item_type::int16: return "int16";
        case item_type::float32: return "float32";
        case item_type::text: return "string";
        case item_type::int32: break;
    }
    return "int32";
}

int32_t item_type_bytes(item_type type) {
    switch (type) {
        case item_type::uint8:
        case item_type::int8:
        case item_type::text: return 1;
        case item_type::int16: return 2;
        case item_type::int32:
        case item_type::float32: break;
    }
    return 4;
}

// The index is not checked against count, so callers must stay below it. The cast for int8
// restores the sign: byte 0xFF gives -1, where uint8 gives 255.
double sample_items::value(int32_t i) const {
    switch (type) {
        case item_type::uint8:
        case item_type::text: return data[i];
        case item_type::int8: return static_cast<int8_t>(data[i]);
        case item_type::int16: return at<int16_t>(data, 2 * static_cast<size_t>(i));
        case item_type::float32: return at<float>(data, 4 * static_cast<size_t>(i));
        case item_type::int32: break;
    }
    return at<int32_t>(data, 4 * static_cast<size_t>(i));
}

std::string_view sample_items::text() const {
    if (type != item_type::text || count <= 0) return {};
    const auto* chars = reinterpret_cast<const char*>(data);
    // The search stops at count, so a text that fills its items without a NUL is returned whole.
    // The view borrows the record's buffer and must not outlive it.
    const void* nul = std::memchr(chars, 0, static_cast<size_t>(count));
    return {chars,
            nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - chars) : static_cast<size_t>(count)};
}

namespace {

// The length of the well-formed UTF-8 sequence at TEXT[I], or 0 when none
// starts there. On 0, BAD is the length of the maximal subpart to replace.
size_t utf8_sequence(std::string_view text, size_t i, size_t& bad) {
    const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
    const uint8_t lead = byte(i);
    // At least the lead byte is given up on failure, so a caller that skips BAD bytes moves
    // forward.
    bad = 1;
    if (lead < 0x80) return 1;
    size_t length = 0;
    // Only the second byte has a narrowed range; later ones are checked against 0x80 to 0xBF.
    uint8_t low = 0x80, high = 0xBF;  // the second byte's range
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // no overlong form
        if (lead == 0xED) high = 0x9F;  // no surrogate
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
    } else {
        return 0;
    }
    for (size_t k = 1; k < length; ++k) {
        if (i + k >= text.size()) return 0;
        const uint8_t b = byte(i + k);
        if (k == 1 ? (b < low || b > high) : (b < 0x80 || b > 0xBF)) return 0;
        // Counts the bytes accepted so far. For E2 82 41 the third byte fails with BAD at 2, so
        // one U+FFFD replaces E2 82 and 41 is read afresh as a letter.
        bad = k + 1;
    }
    return length;
}

}  // namespace

bool utf8_valid(std::string_view text) {
    size_t bad = 0;
    for (size_t i = 0; i < text.size();) {
        const size_t n = utf8_sequence(text, i, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_repaired(std::string_view text) {
    if (utf8_valid(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    size_t bad = 0;
    for (size_t i = 0; i < text.size();) {
        const size_t n = utf8_sequence(text, i, bad);
        if (n != 0) {
            out.append(text.substr(i, n));
            i += n;
        } else {
            out.append("\xEF\xBF\xBD");  // U+FFFD
            i += bad;
        }
    }
    return out;
}

sample_decoder::sample_decoder()
    : event_(offsetof(TSTREAMSAMPLE, EVENT)),
      data_items_(offsetof(TSTREAMSAMPLE, NITEMS)),
      item_size_offset_(offsetof(TSTREAMSAMPLE, BUF.ITEM_SIZE)),
      data_(offsetof(TSTREAMSAMPLE, BUF.BUFC)),
      bytes_needed_(offsetof(TSTREAMSAMPLE, BUF.BUFC)) {}

sample_decoder::sample_decoder(const stream_description& d) : sample_decoder() {
    items_ = d.items.value_or(0);
    item_size_ = d.item_size.value_or(0);
    format_ = d.format();
    // The walk's offsets when each field lies within a record (a header
    // that lays the first stream out elsewhere is read where it says).
    if (d.offsets_code == 0) {
        const TSAMPLEOFFSETS& f = d.offsets._SAMPLE[0];
        const int32_t words[] = {f._EVENT, f._DATA_ITEMS, f._ITEM_TYPE};
        // The four offsets are taken together or not at all, so usual and stated positions never
        // mix. Data may start right at the record's end, which leaves room for no items.
        const bool inside =
            std::all_of(std::begin(words), std::end(words),
                        [](int32_t o) { return o >= 0 && static_cast<uint32_t>(o) + 4 <= RECORD_BYTES; }) &&
            f._DATA >= 0 && static_cast<uint32_t>(f._DATA) <= RECORD_BYTES;
        if (inside) {
            event_ = static_cast<uint32_t>(f._EVENT);
            data_items_ = static_cast<uint32_t>(f._DATA_ITEMS);
            item_size_offset_ = static_cast<uint32_t>(f._ITEM_TYPE);
            data_ = static_cast<uint32_t>(f._DATA);
        }
    }
    // Cannot wrap below zero, since data_ is at most RECORD_BYTES on either path.
    const uint32_t room = RECORD_BYTES - data_;
    readable_ = items_ >= 0 && (items_ == 0 || item_size_known(item_size_)) &&
                static_cast<uint64_t>(items_) * static_cast<uint64_t>(std::max(item_size_, 0)) <= room;
    // Items of a known size beyond the record: as many as it holds (what
    // a writer can send of them). Items of any other size: their bytes.
    const int32_t size = std::max(item_size_, 1);
    // Limits the header's items to what fits: 80 items of 2 bytes with 100 bytes of room give 50.
    // Raising size to at least 1 above avoids a division by zero.
    const int32_t fit =
        items_ <= 0
            ? 0
            : static_cast<int32_t>(std::min<uint64_t>(
                  uint64_t(items_), (item_size_known(size) ? room : std::min(room, DATA_AREA_BYTES)) / uint64_t(size)));
    // Kept in items, because count_ may turn into bytes below while a record states its count in
    // items.
    held_items_ = fit;
    if (items_ == 0 || item_size_known(item_size_)) {
        count_ = fit;
        type_ = item_type_of(format_, item_size_);
    } else {
        // Five items of 3 bytes, if they fit, become 15 uint8 values.
        count_ = fit * size;
        type_ = item_type::uint8;
    }
    // Takes the furthest end of any field, as a header may place them in any order.
    bytes_needed_ = std::max({event_ + 4, data_items_ + 4, item_size_offset_ + 4,
                              data_ + static_cast<uint32_t>(count_) * static_cast<uint32_t>(item_type_bytes(type_))});
}

int32_t sample_decoder::event_of(const void* record, uint32_t size) const {
    if (size < event_ + 4) return 0;
    return at<int32_t>(static_cast<const uint8_t*>(record), event_);
}

sample_items sample_decoder::decode(const void* record, uint32_t size) const {
    const auto* bytes = static_cast<const uint8_t*>(record);
    sample_items s;
    s.data = bytes + data_;
    s.count = count_;
    s.type = type_;
    // A record too short to hold its count and size says nothing of its layout.
    if (size < data_items_ + 4 || size < item_size_offset_ + 4) {
        s.own_count = items_;
        s.own_size = item_size_;
        return s;
    }
    s.own_count = at<int32_t>(bytes, data_items_);
    s.own_size = at<int32_t>(bytes, item_size_offset_);
    // Without items the size says nothing (the default header declares 0).
    if ((s.own_count == items_ || s.own_count == held_items_) && (s.own_count == 0 || s.own_size == item_size_))
        return s;
    // The size test comes before the read of the item. count is already 0 here, so a marker hands
    // out no items.
    if (items_ == 0 && s.own_count == 1 && s.own_size == 4 && size >= data_ + 4 && at<int32_t>(bytes, data_) == 0) {
        s.layout = record_layout::marker;
        return s;
    }
    // The negative count is ruled out before the casts, and the 64-bit sum cannot wrap. The limit
    // is the bytes received, not the buffer's length, so zero padding is never taken for items.
    const bool readable =
        s.own_count >= 0 && (s.own_count == 0 || item_size_known(s.own_size)) &&
        static_cast<uint64_t>(data_) + static_cast<uint64_t>(s.own_count) * uint64_t(s.own_size) <= size;
    if (!readable) {
        s.layout = record_layout::unreadable;
        s.count = 0;
        return s;
    }
    // From here the record's own count and size govern: 2-byte items in a float32 stream are read
    // as int16.
    s.layout = record_layout::other;
    s.count = s.own_count;
    // The described format still names the items when it has their size.
    s.type = item_type_of(format_bytes(format_) == s.own_size ? format_ : item_format::unknown, s.own_size);
    return s;
}

}  // namespace quorvel
