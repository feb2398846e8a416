// The sample record's views of its data area, and how timestamps are kept.
#include <gtest/gtest.h>

#include <cstring>

#include "dataformat.h"

namespace quorvel {
namespace {

TEST(Records, DataViewsShareTheSameBytes) {
    TSTREAMSAMPLE s{};
    // This one 32-bit store fills bytes 4 to 7 of the data area, low byte first, so BUFS[2] reads
    // 0x2211 and BUFS[3] reads 0x4433.
    s.BUF.BUFL[1] = 0x44332211;
    EXPECT_EQ(static_cast<uint16_t>(s.BUF.BUFS[2]), 0x2211);
    EXPECT_EQ(static_cast<uint16_t>(s.BUF.BUFS[3]), 0x4433);
    for (int k = 4; k < 8; ++k) EXPECT_EQ(static_cast<uint8_t>(s.BUF.BUFC[k]), 0x11 * (k - 3));
    const auto* bytes = reinterpret_cast<const uint8_t*>(&s);
    // The data area starts 44 bytes into the record, and BUFL[1] lies 4 bytes further on.
    EXPECT_EQ(bytes[44 + 4], 0x11);
}

TEST(Records, TheStreamPartReadsAsATstream) {
    TSTREAMSAMPLE s{};
    s.TIMESTAMPORIG = 11;
    s.EVENT = -7;
    s.NITEMS = 3;
    s.BUF.ITEM_SIZE = 4;
    TSTREAM stream{};
    // Fixes the stream part at byte 28 of the record, with its fields in TSTREAM's order.
    std::memcpy(&stream, reinterpret_cast<const uint8_t*>(&s) + 28, sizeof stream);
    EXPECT_EQ(stream.TIMESTAMPORIG, 11);
    EXPECT_EQ(stream.EVENT, -7);
    EXPECT_EQ(stream.NITEMS, 3);
    EXPECT_EQ(stream.BUF.ITEM_SIZE, 4);
}

TEST(Records, TimestampsKeepTheirBitPattern) {
    // The first two values have the top bit set and are held as negative numbers, 0xFFFFFFFF as
    // -1.
    for (uint32_t t : {0x80000000u, 0xFFFFFFFFu, 0x7FFFFFFFu}) {
        TSTREAMSAMPLE s{};
        s.TIMESTAMPRECV = static_cast<int32_t>(t);
        EXPECT_EQ(static_cast<uint32_t>(s.TIMESTAMPRECV), t);
    }
}

}  // namespace
}  // namespace quorvel
