// TUSEMMAPRINGBUF: one stream region mapped into this process, and the ring
// of nodes in it. One writer pushes at the head; up to sixteen readers pop at
// their own tails. The writer never looks at a tail, so a reader that falls a
// whole ring behind loses data without being told.
//
// Every word of the region is shared with other processes, which may write
// anything into it. No head, tail or size word read from the region can make
// an operation touch memory outside the node area or copy more than a node's
// payload capacity: a position outside the node area reads as "nothing to
// read", and so does a size word above the capacity.
//
// Memory order: the writer stores a node's size word and payload, then
// publishes the node with a release store of the head; readers take the head
// with an acquire load before they look at a node. The tail map is changed
// only by compare-and-swap and fetch-and.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "posix/ummfposix.h"
#include "regionlayout.h"

namespace quorvel {

class TUSEMMAPRINGBUF;
using PUSEMMAPRINGBUF = TUSEMMAPRINGBUF*;

// A reader slot as seen from outside: free, held by a live handle, or left
// taken by a process that is gone.
enum class slot_state { free, live, dead };

class TUSEMMAPRINGBUF {
public:
    // INIT: creates the backing file NAME + ".#" if there is none, maps the
    // region, lays out a new one, and loads the stored geometry. NODES 0 gives
    // an object without a region, on which every operation returns 0. Throws
    // region_error when the file cannot be created, opened or mapped, is
    // refused by MAP, or stores a geometry that is no ring or does not fit in
    // the view; nothing stays open then. CREATE false: a missing backing file
    // is a region_error (ENOENT), and nothing is created.
    static std::unique_ptr<TUSEMMAPRINGBUF> INIT(const char* NAME, int32_t NODES, int32_t ITMSIZE,
                                                 bool CREATE = true);

    // Maps the existing region NAME by its stored geometry, creating and
    // laying out nothing: how tools look at a stream without joining it.
    // Read-only unless WRITABLE. Throws region_error as INIT does.
    static std::unique_ptr<TUSEMMAPRINGBUF> ATTACH(const char* NAME, bool WRITABLE);

    // The stream name with backslashes turned to slashes, cut to 255 bytes,
    // and the name of its backing file: that name and ".#", cut to 255 bytes.
    static std::string stream_name(const char* NAME);
    static std::string backing_file_of(const std::string& BUFNAME);

    // DESTROY: unmaps the view and closes the backing file, which stays.
    virtual ~TUSEMMAPRINGBUF();

    TUSEMMAPRINGBUF(const TUSEMMAPRINGBUF&) = delete;
    TUSEMMAPRINGBUF& operator=(const TUSEMMAPRINGBUF&) = delete;

    // Writes SIZE bytes as the node at the head and advances the head. Returns
    // the node number written; 0, with nothing written, for a SIZE outside
    // 0 .. NODESIZE - 16 or a stored head outside the node area.
    uint32_t PUSH(const void* DATA, int32_t SIZE);
    // Copies the next payload into BUF (room for NODESIZE - 16 bytes) and
    // advances tail NTAIL. Returns its length, or 0 when there is nothing.
    uint32_t POP(void* BUF, int32_t NTAIL);
    // As POP, handing out the payload's address in the region instead.
    uint32_t POPPTR(void** BUFADDR, int32_t NTAIL);
    // As POP and POPPTR, with the tail left where it is.
    uint32_t PEEK(void* BUF, int32_t NTAIL);
    uint32_t PEEKPTR(void** BUFADDR, int32_t NTAIL);
    // Node number of the head (NTAIL -1) or of tail NTAIL.
    uint32_t NODECOUNT(int32_t NTAIL) const;
    // Claims the lowest free reader slot, its tail set to the head when
    // B_RESET; -1 when none is free.
    int32_t ACQUIRETAIL(bool B_RESET);
    // Frees slot NTAIL; any other value than 0 .. 15 changes nothing.
    void RELEASETAIL(int32_t NTAIL);

    // Copies the head word into tail word NTAIL (nothing for -1).
    void reset_tail(int32_t NTAIL);
    // Moves tail NTAIL back from the head over the newest COUNT nodes that
    // hold a readable payload (at most ITEMS - 1, and never past a node
    // that was never written), so that the next reads hand out those
    // samples again, oldest first. Returns how many nodes it went back.
    uint32_t rewind_tail(int32_t NTAIL, uint32_t COUNT);
    // Whether slot n is free, held by a live process, or dead.
    slot_state slot_state_of(int32_t n) const;
    // Claims a slot whose holder is gone, its tail reset to the head; -1 when
    // every taken slot is held by a live process.
    int32_t reclaim_dead_tail();
    // Frees slot n if its holder is gone; false, changing nothing, when the
    // slot is free or a live handle holds it. Safe against an opener that
    // reclaims the same slot at the same moment: the slot's lock decides.
    bool release_dead_tail(int32_t n);
    // Frees slot n whatever holds it, for the operator's tool.
    void force_release(int32_t n);

    // Address of region byte OFFS; checks no range.
    uint8_t* DATABUF(uint32_t OFFS) const { return PMAP + OFFS; }
    // Address of the XML area (region byte 128).
    char* GETXMLPTR() const { return PXML; }

    bool has_region() const { return PMAP != nullptr; }
    const std::string& file_name() const { return file_name_; }
    uint32_t view_size() const { return view_size_; }
    uint32_t capacity() const { return NODESIZE - NODE_PAYLOAD; }
    int backing_fd() const { return HMMF; }

    // The fields, in the order every region user knows them.
    uint32_t* PTAILMAP = nullptr;
    uint32_t DATASIZE = 0;
    uint32_t NODESIZE = 0;
    uint32_t DATAOFFSET = 0;
    int32_t ITEMS = 0;
    char* PXML = nullptr;
    uint8_t* PMAP = nullptr;
    uint32_t* PHEAD = nullptr;
    uint32_t* PTAIL[MAX_READERS] = {};
    uint32_t* PUNUSED[RESERVED_WORDS] = {};
    int HMMF = -1;
    std::string BUFNAME;

private:
    TUSEMMAPRINGBUF() = default;

    // Whether a position names a whole node inside the node area, with a
    // 4-byte aligned size word.
    bool node_in_area(uint32_t position) const {
        // Unsigned: a position below DATAOFFSET wraps to a huge distance.
        return ((position - DATAOFFSET) <= last_node_) & ((position & 3u) == 0);
    }
    uint32_t advance(uint32_t position) const {
        uint32_t next = position + NODESIZE;
        return next >= DATAOFFSET + DATASIZE ? DATAOFFSET : next;
    }
    void load_geometry();
    // Finds the next readable node of tail NTAIL: its position and length.
    bool next_node(int32_t NTAIL, uint32_t& position, uint32_t& size) const;
    uint32_t* tail_word(int32_t NTAIL) const;
    bool try_lock_slot(int32_t n) const;
    void unlock_slot(int32_t n) const;

    // Position div NODESIZE without a division instruction: with
    // M = floor((2^64 - 1) / NODESIZE) + 1, (M * p) >> 64 is exact for every
    // 32-bit position p.
    uint32_t node_number(uint32_t position) const {
        __extension__ using wide = unsigned __int128;
        return static_cast<uint32_t>((static_cast<wide>(node_divisor_) * position) >> 64);
    }

    std::string file_name_;
    uint32_t view_size_ = 0;
    uint64_t node_divisor_ = 0;
    uint32_t last_node_ = 0;  // offset of the last whole node from DATAOFFSET
};

}  // namespace quorvel
