// The byte layout of a stream region: the one place that knows where each
// shared word lives. Every process that maps a stream, and every backing file
// ever written, agrees on these offsets.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvel {

inline constexpr int MAX_READERS = 16;
inline constexpr int RESERVED_WORDS = 11;
inline constexpr uint32_t REGION_HEADER_SIZE = 8192;
inline constexpr uint32_t XML_AREA_SIZE = 8064;  // at most 8063 text bytes and a zero

// Region header, little-endian:
//    0 head word       position of the node the next push writes
//    4 data offset     position of the first node (8192)
//    8 node count      s32, nodes in the ring
//   12 tail words      16 x u32, tail word n at 12 + 4n
//   76 tail map        bit n set: reader slot n is taken; bits 16-31 zero
//   80 node size       bytes per node
//   84 reserved        11 x u32: word 0 (byte 84) is the writer lock, word 1
//                      (byte 88) the header generation, word 2 (byte 92) the
//                      readers asleep, word 3 (byte 96) the writer whose turn
//                      is next, the rest read by nobody
//  128 XML area        zero-terminated stream header text, up to byte 8191
// 8192 node area       node k at 8192 + k * node size
struct TREGIONHEADER {
    uint32_t HEAD;
    uint32_t DATAOFFSET;
    int32_t NODES;
    uint32_t TAIL[MAX_READERS];
    uint32_t TAILMAP;
    uint32_t NODESIZE;
    uint32_t RESERVED[RESERVED_WORDS];
    char XML[XML_AREA_SIZE];
};
static_assert(offsetof(TREGIONHEADER, HEAD) == 0);
static_assert(offsetof(TREGIONHEADER, DATAOFFSET) == 4);
static_assert(offsetof(TREGIONHEADER, NODES) == 8);
static_assert(offsetof(TREGIONHEADER, TAIL) == 12);
static_assert(offsetof(TREGIONHEADER, TAILMAP) == 76);
static_assert(offsetof(TREGIONHEADER, NODESIZE) == 80);
static_assert(offsetof(TREGIONHEADER, RESERVED) == 84);
static_assert(offsetof(TREGIONHEADER, XML) == 128);
static_assert(sizeof(TREGIONHEADER) == REGION_HEADER_SIZE);

// Reserved word 1: the header generation, a seqlock over the XML area. Even
// while the text is stable, odd while an editor rewrites it; every rewrite
// adds 2. Editors serialise on an open-file-description lock of this word's
// first file byte, which the kernel drops however its holder ends. A region
// written before the word existed holds 0 there: stable, generation 0.
inline constexpr int HEADER_GENERATION_WORD = 1;
inline constexpr uint32_t HEADER_GENERATION = offsetof(TREGIONHEADER, RESERVED) + 4 * HEADER_GENERATION_WORD;
static_assert(HEADER_GENERATION == 88);

// Reserved word 2: readers asleep until the head moves. The holder of reader
// slot n sets bit n before each sleep on the head word (a futex wait); a
// writer that moves the head swaps the word for 0 and, finding a bit set,
// wakes the sleepers, so a bit left by a reader that died asleep costs one
// wake, not one per push. 0 when nobody sleeps, and in a region written
// before the word existed. Its writer never looks at it: sleepers then wake
// when their sleep's time is up.
inline constexpr int SLEEPING_READERS_WORD = 2;
inline constexpr uint32_t SLEEPING_READERS = offsetof(TREGIONHEADER, RESERVED) + 4 * SLEEPING_READERS_WORD;
static_assert(SLEEPING_READERS == 92);

// Node framing, little-endian:
//    0 size word       u32, the payload length
//    4 sample number   u64: 1 for the first sample pushed into the stream,
//                      +1 per push; 0 = unknown (written by a writer that
//                      stores no numbers, or being rewritten right now)
//   12 unused          4 bytes nobody writes
//   16 payload         size bytes
// So a node carries NODESIZE - 16 payload bytes, and the handle layer asks for
// item size 2604 + 12 to fit one sample record per node.
//
// Nodes are only 4-byte aligned, so the number is kept as two u32 halves. Its
// low half is the node's sequence word: the writer zeroes it before it touches
// the node and stores it last, so a reader that finds the same non-zero low
// half before and after its copy copied one whole write. Numbers whose low
// half would be 0 are therefore never used (see next_sample_number).
inline constexpr uint32_t NODE_SIZE_WORD = 0;
inline constexpr uint32_t NODE_SIZE_WORD_BYTES = 4;
inline constexpr uint32_t NODE_SAMPLE_NUMBER = 4;
inline constexpr uint32_t NODE_NUMBER_LOW = NODE_SAMPLE_NUMBER;
inline constexpr uint32_t NODE_NUMBER_HIGH = NODE_SAMPLE_NUMBER + sizeof(uint32_t);
inline constexpr uint32_t NODE_PAYLOAD = 16;
static_assert(NODE_SIZE_WORD + NODE_SIZE_WORD_BYTES == NODE_SAMPLE_NUMBER);
static_assert(NODE_NUMBER_HIGH + sizeof(uint32_t) <= NODE_PAYLOAD);

// The number the push after sample N gets; 0 (unknown) is followed by 1.
inline constexpr uint64_t next_sample_number(uint64_t n) {
    const uint64_t next = n + 1;
    return static_cast<uint32_t>(next) == 0 ? next + 1 : next;
}
// Samples pushed from number FROM up to, not including, number TO (TO >= FROM,
// both numbers a writer uses): the values skipped by next_sample_number do not
// count.
inline constexpr uint64_t samples_between(uint64_t from, uint64_t to) {
    return (to - from) - ((to >> 32) - (from >> 32));
}
static_assert(next_sample_number(0) == 1 && next_sample_number(0xFFFFFFFFu) == 0x100000001u);
static_assert(samples_between(0xFFFFFFFFu, 0x100000001u) == 1 && samples_between(5, 9) == 4);

// What the handle layer ever copies out of or into a node: one sample record
// (sizeof(TSTREAMSAMPLE)), whatever node size a region stores.
inline constexpr uint32_t MAX_SAMPLE_BYTES = 2604;

// The writer lock: reserved word 0 of the region header. 0 when free; while a
// push runs, the identity of its writer (a number >= 1). Each writer holds an
// open-file-description lock on byte WRITER_IDENTITY_LOCKS + identity of the
// backing file for as long as it exists, so "is the holder alive" is a lock
// test, and the kernel answers it however the holder ended. The bytes lie far
// beyond any region (locks may lie beyond the end of a file) and away from the
// slot lock bytes 12..75.
inline constexpr uint32_t WRITER_LOCK_WORD = 0;
inline constexpr uint32_t WRITER_LOCK_OFFSET = 84;
inline constexpr uint64_t WRITER_IDENTITY_LOCKS = uint64_t{1} << 40;
static_assert(offsetof(TREGIONHEADER, RESERVED) + 4 * WRITER_LOCK_WORD == WRITER_LOCK_OFFSET);

// The byte of the backing file a feed (a process that rebuilds the stream
// from another machine's) holds locked for as long as it feeds the stream,
// so that a second feed is refused rather than interleaved. Below the writer
// identity locks, far beyond any region.
inline constexpr uint64_t FEED_LOCK_BYTE = WRITER_IDENTITY_LOCKS - 1;

// Reserved word 3: the writer whose turn is next. A writer that finds the
// lock held puts its identity here (when nobody's is), and while it stands
// here other writers leave a free lock to it (for WRITER_TURN_BOUND at a
// time, uadmmf.h), so a writer beside one that pushes flat out waits about
// one push. Advice only: the lock word alone decides who writes, and an
// identity that stays here without taking its turn (its writer gone, or no
// writer's) is cleared. 0 in a region written before the word existed,
// whose writers take turns by chance.
inline constexpr int NEXT_WRITER_WORD = 3;
inline constexpr uint32_t NEXT_WRITER = offsetof(TREGIONHEADER, RESERVED) + 4 * NEXT_WRITER_WORD;
static_assert(NEXT_WRITER == 96);

// The byte of the backing file whose lock stands for "reader slot n is held
// by a live handle": the first byte of tail word n.
inline constexpr uint64_t slot_lock_byte(int32_t n) {
    return offsetof(TREGIONHEADER, TAIL) + 4 * static_cast<uint64_t>(n);
}

inline constexpr uint32_t TAIL_MAP_SLOTS = (1u << MAX_READERS) - 1;

// The geometry every stream opened by ds_Open has.
inline constexpr int32_t STANDARD_NODES = 4096;
inline constexpr int32_t STANDARD_ITEMSIZE = MAX_SAMPLE_BYTES + 12;
inline constexpr uint32_t STANDARD_NODESIZE = STANDARD_ITEMSIZE + NODE_SIZE_WORD_BYTES;
inline constexpr uint32_t STANDARD_REGION_SIZE = REGION_HEADER_SIZE + STANDARD_NODES * STANDARD_NODESIZE;
static_assert(STANDARD_NODESIZE == 2620 && STANDARD_REGION_SIZE == 10739712);

// A new backing file always holds this many node blocks, whatever node count
// the creator asked for: the reason a ring has at most 4096 nodes.
inline constexpr uint32_t CREATED_NODE_BLOCKS = 4096;

}  // namespace quorvel
