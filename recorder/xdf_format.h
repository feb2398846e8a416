// The XDF 1.0 file layout, in one place: what every chunk of a recording is
// made of, byte for byte. All numbers are little-endian.
//
//   file      "XDF:" then chunks, to the end of the file
//   chunk     [width 1][length: width bytes][tag 2][content: length - 2 bytes]
//             width is 1, 4 or 8; length counts the tag and the content
//   content   FileHeader (1):  XML, <info><version>1.0</version>...</info>
//             StreamHeader (2): [stream id 4] XML <info>...</info>
//             Samples (3):      [stream id 4][count: width byte + width bytes]
//                               then per sample [stamp flag 1][stamp 8 if the
//                               flag is 8][channel_count values]
//             ClockOffset (4):  [stream id 4][collection time 8][offset 8],
//                               doubles, seconds
//             Boundary (5):     the 16 bytes of BOUNDARY_UUID
//             StreamFooter (6): [stream id 4] XML <info>...</info>
//
// A reader that meets a damaged stretch looks for the next Boundary chunk by
// its 16 bytes; so does quorvel verify.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quorvel::xdf {

static_assert(std::endian::native == std::endian::little, "XDF numbers are little-endian, as this machine's");

inline constexpr std::string_view MAGIC = "XDF:";

enum class tag : uint16_t {
    file_header = 1,
    stream_header = 2,
    samples = 3,
    clock_offset = 4,
    boundary = 5,
    stream_footer = 6,
};

// The widths a length or a sample count may take.
inline constexpr uint8_t WIDTH_1 = 1, WIDTH_4 = 4, WIDTH_8 = 8;
inline constexpr size_t MAX_LENGTH_FIELD = 1 + 8;  // width byte and the widest length

inline constexpr size_t TAG_BYTES = sizeof(uint16_t);
inline constexpr size_t STREAM_ID_BYTES = sizeof(uint32_t);

// The flag byte before each sample: a double time stamp follows, or none (the
// reader then adds one sampling interval to the stamp before).
inline constexpr uint8_t STAMP_FOLLOWS = 8;
inline constexpr uint8_t NO_STAMP = 0;
inline constexpr size_t STAMP_BYTES = sizeof(double);

// ClockOffset content after the stream id.
struct clock_offset_record {
    double collection_time;  // seconds, the stream's clock (the recorder's time minus offset)
    double offset;           // seconds; stream stamp + offset = recorder's time
};
static_assert(offsetof(clock_offset_record, collection_time) == 0);
static_assert(offsetof(clock_offset_record, offset) == 8);
static_assert(sizeof(clock_offset_record) == 16);
inline constexpr size_t CLOCK_OFFSET_CONTENT = STREAM_ID_BYTES + sizeof(clock_offset_record);

inline constexpr std::array<uint8_t, 16> BOUNDARY_UUID = {0x43, 0xA5, 0x46, 0xDC, 0xCB, 0xF5, 0x41, 0x0F,
                                                          0xB3, 0x0E, 0xD5, 0x46, 0x73, 0x83, 0xCB, 0xE4};

// Whether tag T starts its content with a stream id.
constexpr bool has_stream_id(tag t) { return t != tag::file_header && t != tag::boundary; }

// The narrowest width that holds N.
constexpr uint8_t width_for(uint64_t n) { return n <= 0xFF ? WIDTH_1 : n <= 0xFFFFFFFFu ? WIDTH_4 : WIDTH_8; }
static_assert(width_for(255) == 1 && width_for(256) == 4 && width_for(1ull << 32) == 8);

// Channel formats by name, and the bytes of one value (0: variable, strings).
struct channel_format_info {
    std::string_view name;
    size_t value_bytes;
};
inline constexpr std::array<channel_format_info, 7> CHANNEL_FORMATS = {{
    {"int8", 1},
    {"int16", 2},
    {"int32", 4},
    {"int64", 8},
    {"float32", 4},
    {"double64", 8},
    {"string", 0},
}};

// The bytes of one value of format NAME; 0 for "string" and names not known.
constexpr size_t value_bytes_of(std::string_view name) {
    for (const channel_format_info& f : CHANNEL_FORMATS)
        if (f.name == name) return f.value_bytes;
    return 0;
}

}  // namespace quorvel::xdf
