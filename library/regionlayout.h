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
//   84 reserved        11 x u32; word 1 (byte 88) is the header generation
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

// Node framing: a u32 size word, 12 bytes nobody writes, the payload from
// byte 16. So a node carries NODESIZE - 16 payload bytes, and the handle layer
// asks for item size 2604 + 12 to fit one sample record per node.
inline constexpr uint32_t NODE_SIZE_WORD = 0;
inline constexpr uint32_t NODE_PAYLOAD = 16;

inline constexpr uint32_t TAIL_MAP_SLOTS = (1u << MAX_READERS) - 1;

// The geometry every stream opened by ds_Open has.
inline constexpr int32_t STANDARD_NODES = 4096;
inline constexpr int32_t STANDARD_ITEMSIZE = 2604 + 12;
inline constexpr uint32_t STANDARD_NODESIZE = STANDARD_ITEMSIZE + 4;
inline constexpr uint32_t STANDARD_REGION_SIZE = REGION_HEADER_SIZE + STANDARD_NODES * STANDARD_NODESIZE;
static_assert(STANDARD_NODESIZE == 2620 && STANDARD_REGION_SIZE == 10739712);

// A new backing file always holds this many node blocks, whatever node count
// the creator asked for: the reason a ring has at most 4096 nodes.
inline constexpr uint32_t CREATED_NODE_BLOCKS = 4096;

}  // namespace quorvel
