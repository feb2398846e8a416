// TMMFHANDLE: a stream handle. It owns one mapped ring and holds one reader
// slot of it (or none, -1). Writes go to the ring's head whichever handle
// makes them; reads, peeks and tail positions use the handle's own slot.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "dataformat.h"
#include "uadmmf.h"
#include "uxmlheader.h"

namespace quorvel {

struct TMMFHANDLE;
using PMMFHANDLE = TMMFHANDLE*;

// What one read through a handle took.
struct sample_read {
    uint32_t size = 0;    // payload bytes handed out; 0 = nothing to read
    uint64_t number = 0;  // its sample number; 0 = the stream's writer stores none
    uint64_t lost = 0;    // samples lost just before this one (lapped, plus torn copies skipped)
    uint64_t torn = 0;    // of `lost`, torn copies that were skipped
};

// What read_batch took for one row.
struct batch_sample {
    uint32_t size = 0;    // payload bytes copied into the row
    uint64_t number = 0;  // its sample number; 0 = the stream's writer stores none
    uint64_t lost = 0;    // samples lost just before this one (lapped, plus torn copies skipped)
};

// A handle reads knowing what it missed: it keeps, in this process, the
// number of the sample it expects next. A sample numbered above it means the
// writer lapped the reader, and the difference is counted as lost. A copy
// that a writer overwrote while it was being taken (torn) is never handed
// out: it is skipped, counted as lost and as torn, and the read goes on with
// the next node. Nothing is counted for a stream whose writer stores no
// numbers (files written by older writers): such samples have number 0.
//
// The handle layer never copies more than MAX_SAMPLE_BYTES: a node whose
// size word says more reads as nothing to read, whatever the region's
// geometry allows. One thread reads through a handle at a time; writes
// through any handles serialise through the ring's writer lock.
struct TMMFHANDLE {
    // INIT: maps the ring; throws region_error as TUSEMMAPRINGBUF::INIT does
    // (which creates a missing backing file only when CREATE, with
    // FIRST_HEADER's text in it).
    TMMFHANDLE(const char* NM, int32_t BUFSIZE, int32_t ITEMSIZE, bool CREATE = true,
               const std::function<void(char*)>& FIRST_HEADER = nullptr);
    ~TMMFHANDLE();

    std::string NAME;
    std::unique_ptr<TUSEMMAPRINGBUF> H;
    int32_t TAILN = -1;

    // Copies the next sample into BUF (room for MAX_SAMPLE_BYTES) and
    // advances past it. A null BUF reads nothing.
    sample_read read_sample(void* BUF);
    // As read_sample, the tail staying on the sample handed out (torn copies
    // before it are still skipped and counted).
    sample_read peek_sample(void* BUF);
    // Reads many samples at once: copies up to MAX readable samples into
    // consecutive rows of OUT, STRIDE bytes apart (row i at OUT + i * STRIDE,
    // STRIDE at least MAX_SAMPLE_BYTES), and advances past them. INFO, when
    // not null, has room for MAX entries and gets each row's size, number and
    // samples lost before it. Returns the rows filled: 0 when there is nothing
    // to read, for a null OUT, a MAX of 0 or a STRIDE below MAX_SAMPLE_BYTES.
    // Rows, numbers and the counts (lost, torn, last_number) are those of MAX
    // calls of read_sample; a torn copy at the end of a batch is counted in
    // lost() and torn() only, as read_sample then hands out nothing. What it
    // saves over those calls: the head is loaded once and the tail stored
    // once per batch, after the last copy, so a reader takes the lines the
    // writer stores to once a batch instead of once a sample. Reads up to the
    // head as it stood at the start. (Asking for the next node's lines while
    // copying one measured slower: the processor already streams them.)
    size_t read_batch(void* OUT, size_t STRIDE, size_t MAX, batch_sample* INFO = nullptr);
    // ds_Read, ds_Peek: read_sample(BUF).size and peek_sample(BUF).size.
    uint32_t read(void* BUF);
    uint32_t peek(void* BUF);
    // ds_ReadPtr, ds_PeekPtr: the next sample's address in the region through
    // BUFADDR (nothing stored for a result of 0 or a null BUFADDR). The
    // number, for sample_still_valid, is last_number() afterwards.
    uint32_t read_ptr(void** BUFADDR);
    uint32_t peek_ptr(void** BUFADDR);
    // ds_Write: SIZE bytes (0 .. MAX_SAMPLE_BYTES) as one node, through the
    // writer lock. 0, writing nothing, for another SIZE or a null DATA with
    // SIZE above 0.
    uint32_t write(const void* DATA, int32_t SIZE);
    // ds_NodesToRead: (head number - tail number) mod 4096, the ring of the
    // standard geometry, whatever node count the region stores; so its result
    // is below 4096 for any region. For the standard geometry (every stream
    // ds_Open creates) it equals the ring's unread_count; for a region of
    // another node count it is not a count of nodes, and tools that look at
    // such regions use unread_count.
    uint32_t nodes_to_read() const;
    // ds_GetItemsize: the ITEM_SIZE of the next unread sample, or 0.
    int32_t item_size();
    // ds_TailPos, ds_HeadPos.
    uint32_t tail_position() const { return H->NODECOUNT(TAILN); }
    uint32_t head_position() const { return H->NODECOUNT(-1); }
    // ds_ResetTail: skips everything unread (nothing of it counts as lost).
    void reset();
    // Moves the tail back over up to COUNT written nodes (the ring's
    // rewind_tail) and counts from there; returns how many.
    uint32_t rewind(uint32_t COUNT);
    // Begins counting at the tail: the next sample expected is the one after
    // the node before it. Called whenever the tail is set to the head.
    void start_counting();

    uint64_t lost() const { return lost_; }                // since open: lapped plus torn
    uint64_t torn() const { return torn_; }                // since open: torn copies skipped
    uint64_t last_number() const { return last_number_; }  // of the last sample handed out; 0 none/unknown

private:
    sample_read take(void* BUF, void** BUFADDR, bool advance);
    // The bookkeeping of one node passed: a torn copy skipped, or a sample
    // handed out (returns the samples lost just before it, lapped_before).
    void count_torn();
    uint64_t count_sample(uint64_t number);
    // Samples the writer overwrote between the one expected and NUMBER.
    uint64_t lapped_before(uint64_t number) const;

    uint64_t expected_ = 0;  // number of the next sample; 0 = not known
    uint64_t lost_ = 0;
    uint64_t torn_ = 0;
    uint64_t last_number_ = 0;
};

// Whether opening a stream may create its backing file.
enum class open_mode { create_if_missing, must_exist };

// Opens the stream MMFID with the standard geometry, claims a reader slot
// (the lowest free one, else one whose holder is gone, else -1) and writes
// the default header into a region that has none. Throws region_error, with
// nothing left open or claimed:
//  - EINVAL for a null or empty name, and for a region whose stored node
//    size exceeds the standard 2620 bytes: its payloads could exceed the
//    2604-byte records that every caller's buffer is promised to hold;
//  - ENOENT, having created nothing, when MODE is must_exist and there is no
//    backing file;
//  - whatever TUSEMMAPRINGBUF::INIT throws.
std::unique_ptr<TMMFHANDLE> open_stream(const char* MMFID, open_mode mode = open_mode::create_if_missing);

// Opens the stream MMFID to write only: open_stream without the reader slot.
// The handle's TAILN is -1, so it reads nothing and shows in no slot (a slot
// held and never read looks like a reader that falls behind); its writes go
// to the head like any other's. Throws as open_stream does.
std::unique_ptr<TMMFHANDLE> open_writer(const char* MMFID, open_mode mode = open_mode::create_if_missing);

// The header of the ring's region, with the generation word and the backing
// file that make reads and edits safe against other editors.
header_area header_of(const TUSEMMAPRINGBUF& ring);
// The generation of the handle's stream header now: a reader that took its
// layout at parsed_header::generation and finds another value here re-reads
// the header before it hands out the next sample. One acquire load.
inline uint32_t header_generation(const TMMFHANDLE& handle) { return header_generation(header_of(*handle.H)); }

// The part of a stream name after its last '/' or '\'.
std::string base_name(const char* MMFID);

inline uint32_t nodes_to_read(const TMMFHANDLE& handle) {
    return handle.nodes_to_read();
}

}  // namespace quorvel
