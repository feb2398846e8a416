// TUSEMMAPRINGBUF: one stream region mapped into this process, and the ring
// of nodes in it. Writers push at the head; up to sixteen readers pop at
// their own tails. A writer never looks at a tail, so a reader that falls a
// whole ring behind loses data; the sample numbers tell it how much.
//
// Every word of the region is shared with other processes, which may write
// anything into it. No head, tail or size word read from the region can make
// an operation touch memory outside the node area or copy more than a node's
// payload capacity: a position outside the node area reads as "nothing to
// read", and so does a size word above the capacity.
//
// Writers serialise through the writer lock in the region (writer_lock.h):
// any number of writers, in any processes and threads, may push into one
// stream, and none stops another for ever. Readers claim and release their
// tails through the reader slots (reader_slots.h); the ring reads and stores
// the tail words, and lets a reader with nothing to read sleep until a push.
//
// Every node carries a sample number (regionlayout.h), stored seqlock-style,
// so that a reader can tell how many samples it missed and whether its copy
// is whole: read_node reports a copy that a writer overwrote meanwhile as torn.
// POP, POPPTR, PEEK and PEEKPTR hand out what they find, as always.
//
// Sync points. Each acquire names the release it pairs with by its tag; the
// writer lock's, [LOCK], [TURN] and [IDENTITY], are in writer_lock.h, and the
// tail map's, [MAP], in reader_slots.h.
//   [SEQ0]  PUSH's release fence after zeroing a node's low number half /
//           read_node_at's acquire fence after its copy. A reader that copied any
//           byte of a rewrite then reads that rewrite's 0 (or its new number)
//           as the low half after its copy.
//   [SEQ1]  PUSH's release store of the low number half / read_node_at's
//           acquire load of it before the copy, and number_at's (number_of,
//           which readers poll instead of the head). A non-zero
//           low half makes that write's size word, high half and payload
//           visible.
//   [HEAD]  PUSH's release store of the head / the acquire loads of the head
//           in tail_node, head_now, tail_now, read_node_at (after the copy, when
//           the low half was 0), NODECOUNT, rewind_tail, number_before_tail,
//           and reader_slots' reset_tail (ACQUIRETAIL's and reclaim_dead's).
//           A node behind a head one has seen is completely written.
//   [TAIL]  the release store of a tail word in POP, POPPTR and set_tail
//           (after the copy), and in rewind_tail and reader_slots'
//           reset_tail / the acquire load in NODECOUNT, tail_now and
//           unread_count: whoever sees a tail move sees the reader done with
//           the node it passed.
//   [WAKE]  sleeping readers: the fetch_or in sleep_until_written / PUSH's
//           acq_rel exchange of the word after its head store.
// The geometry words (data offset, node count, node size) are loaded relaxed,
// once, in load_geometry: a region is laid out completely before its file is
// linked into place under its name, and opening the file by that name is
// ordered after the link by the kernel, so every opener sees the final bytes.
// Nobody stores them afterwards.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "posix/mapped_file.h"
#include "posix/ummfposix.h"
#include "reader_slots.h"
#include "regionlayout.h"
#include "writer_lock.h"

namespace quorvel {

class TUSEMMAPRINGBUF;
using PUSEMMAPRINGBUF = TUSEMMAPRINGBUF*;

// What read_node found at a reader's tail.
struct node_view {
    enum kind_t {
        nothing,  // nothing to read: tail at the head, no node there, size 0 or too large
        sample,   // a whole copy of one write
        torn,     // a writer rewrote the node while it was read: the copy is worthless
    } kind = nothing;
    uint32_t position = 0;  // of the node (sample and torn)
    uint32_t size = 0;      // payload length (sample)
    uint64_t number = 0;    // its sample number, 0 = unknown (sample)
};

// For zero-copy readers: whether the payload at PAYLOAD (an address handed
// out by POPPTR, PEEKPTR or a handle's read_ptr/peek_ptr) still holds sample
// NUMBER, checked after the caller's own access to it. true means nothing
// overwrote the node before that access ended. A NUMBER of 0 (the writer
// stores no numbers) cannot be checked: the result is then true.
bool sample_still_valid(const void* payload, uint64_t number);

class TUSEMMAPRINGBUF {
public:
    // INIT: creates the backing file NAME + ".#" if there is none, maps the
    // region, lays out a new one, and loads the stored geometry. NODES 0 gives
    // an object without a region, on which every operation returns 0. Throws
    // region_error when the file cannot be created, opened or mapped, is
    // refused by MAP, or stores a geometry that is no ring or does not fit in
    // the view; nothing stays open then. CREATE false: a missing backing file
    // is a region_error (ENOENT), and nothing is created. FIRST_HEADER, when
    // given, fills the XML area (XML_AREA_SIZE bytes, all 0) of a region this
    // call creates, before the file is published under its name: nobody can
    // see that text being written, so it is no edit and its generation stays
    // 0, and a new region is byte for byte its layout and that text.
    static std::unique_ptr<TUSEMMAPRINGBUF> INIT(const char* NAME, int32_t NODES, int32_t ITMSIZE, bool CREATE = true,
                                                 const std::function<void(char*)>& FIRST_HEADER = nullptr);

    // Maps the existing region NAME by its stored geometry, creating and
    // laying out nothing: how tools look at a stream without joining it.
    // Read-only unless WRITABLE. Throws region_error as INIT does.
    static std::unique_ptr<TUSEMMAPRINGBUF> ATTACH(const char* NAME, bool WRITABLE);

    // The stream name with backslashes turned to slashes, cut to 255 bytes,
    // and the name of its backing file: that name and ".#", cut to 255 bytes.
    static std::string stream_name(const char* name);
    static std::string backing_file_of(const std::string& bufname);

    // DESTROY: unmaps the view and closes the backing file, which stays.
    virtual ~TUSEMMAPRINGBUF();

    TUSEMMAPRINGBUF(const TUSEMMAPRINGBUF&) = delete;
    TUSEMMAPRINGBUF& operator=(const TUSEMMAPRINGBUF&) = delete;

    // Writes SIZE bytes as the node at the head, numbered one above the node
    // before it, and advances the head, all under the writer lock. Returns
    // the node number written; 0, with nothing written and errno set, for a
    // SIZE outside 0 .. NODESIZE - 16 or a stored head outside the node area
    // (EINVAL), a live writer holding the lock for WRITER_LOCK_BOUND
    // (ETIMEDOUT), or when this object cannot get a writer identity (the
    // backing file cannot be opened again: that open's errno).
    uint32_t PUSH(const void* DATA, int32_t SIZE);
    // What one writer knows of the nodes it wrote itself: for each node
    // (by node number), the sample number it gave it and the payload bytes
    // [from, to) it left zero. A node that still carries that number holds
    // them still (every write gives a node a new number), so a write there
    // need not zero them again. A writer's own, used from one thread.
    struct zero_note {
        uint64_t number = 0;
        uint32_t from = 0, to = 0;
    };
    using zero_notes = std::vector<zero_note>;
    // PUSH of a record of SIZE bytes whose first USED (at most SIZE) are
    // DATA and whose others are zero, leaving unwritten the bytes NOTES say
    // are zero already, and noting what it wrote.
    uint32_t push_zeroed(const void* data, uint32_t used, int32_t size, zero_notes& notes);
    // Why a PUSH that returned 0 with errno ERROR refused, in words.
    static std::string push_refusal(int error);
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
    // The reader slots' claim and release (reader_slots.h).
    int32_t ACQUIRETAIL(bool B_RESET) { return slots_.acquire(B_RESET); }
    void RELEASETAIL(int32_t NTAIL) { slots_.release(NTAIL); }

    // The head's position, as a writer last published it.
    uint32_t head_now() const;
    // Looks at the node at POSITION. When its size is 1 .. MAX_SIZE (and at
    // most the capacity) and BUF is not null, copies its first COPY_BYTES
    // payload bytes (all of them when it has fewer) into BUF. A torn result
    // may have written into BUF.
    node_view read_node_at(uint32_t position, void* buf, uint32_t max_size, uint32_t copy_bytes = UINT32_MAX) const;
    // Stores POSITION as tail NTAIL: after the reader's last look at the
    // nodes before it.
    void set_tail(int32_t ntail, uint32_t position);
    // The position tail NTAIL holds (the head's for -1), as its holder last
    // stored it.
    uint32_t tail_now(int32_t ntail) const;
    // The sample number in the node at POSITION (a node position); 0 when
    // unknown. One acquire load of the low half, on the node's own line: a
    // reader that looks for the sample it expects there, rather than at the
    // head, keeps off the line the writer stores the head into. [SEQ1]
    uint64_t number_of(uint32_t position) const { return number_at(position); }
    // The sample number in the node before POSITION; 0 when unknown (never
    // written, written by a writer that stores no numbers, or being
    // rewritten right now).
    uint64_t number_before(uint32_t position) const {
        return node_in_area(position) ? number_at(previous(position)) : 0;
    }
    // The position of the node after, and before, the one at POSITION.
    uint32_t next_position(uint32_t position) const { return advance(position); }
    uint32_t previous_position(uint32_t position) const { return previous(position); }
    // Address of the payload of the node at POSITION.
    void* payload_at(uint32_t position) const { return PMAP + position + NODE_PAYLOAD; }

    // Node number of a position (position div NODESIZE), as NODECOUNT reports.
    uint32_t node_number_of(uint32_t position) const { return node_number(position); }
    // Whether a position names a whole node inside the node area.
    bool is_node_position(uint32_t position) const { return PMAP != nullptr && node_in_area(position); }
    // Nodes written and not yet read by the reader at tail NTAIL: the ring
    // distance from its tail to the head, 0 .. ITEMS - 1 (a reader exactly a
    // ring behind reads 0). For the standard geometry this equals
    // ds_NodesToRead; see TMMFHANDLE::nodes_to_read for other geometries.
    // A tail one past the head (its reader took the node at the head by its
    // number, before the writer moved the head) has nothing to read.
    uint32_t unread_count(int32_t ntail) const;
    // Whether a reader at TAIL is one past HEAD: the node at the head taken
    // by its number before its writer moved the head past it, rather than a
    // reader a whole ring behind but one (told apart by the numbers).
    bool one_past_head(uint32_t tail, uint32_t head) const;
    // The number of the newest sample: the one in the node before the head;
    // 0 when there is none or its writer stores no numbers.
    uint64_t latest_sample_number() const { return number_before_tail(-1); }
    // The number in the node before tail NTAIL (the head for -1): the last
    // sample that reader has passed. 0 as latest_sample_number.
    uint64_t number_before_tail(int32_t ntail) const;
    // Sleeps until the head moves away from tail NTAIL, for at most
    // TIMEOUT_NS, with the slot's bit set in the region's sleeping-readers
    // word so that a writer that moves the head wakes it at once. Returns
    // woken when a writer woke it, changed when there was something to read
    // to begin with, timed_out at once for NTAIL -1, which never has.
    //
    // [WAKE] The sleeper sets its bit with a read-modify-write, then loads
    // the head; the writer stores the head, then swaps the word for 0 (a
    // read-modify-write, release). The two read-modify-writes of one word
    // are ordered: either the writer's swap comes later and finds the bit,
    // and wakes, or it comes first and the sleeper's acquires it, and with
    // it the head store before it, and does not sleep. The kernel compares
    // the head word with the value the sleeper saw as it enters the wait,
    // so a wake cannot pass a sleeper on its way in. The writer's push pays
    // one swap on a line it has just written (the writer lock's) and, after
    // a reader slept, one system call.
    word_wait sleep_until_written(int32_t ntail, int64_t timeout_ns);
    // The same for a reader of slot NTAIL whose own position is POSITION
    // (its tail word may lag it): it sleeps while the head is on POSITION,
    // or on the node before it (a node taken by its number, the head not
    // yet moved past it).
    word_wait sleep_until_written(int32_t ntail, uint32_t position, int64_t timeout_ns);
    // Wakes every reader asleep on this ring.
    void wake_sleepers() const;
    // The writer lock the pushes take: whether a writer holds it, and
    // whether any writer is alive.
    const writer_lock& writers() const { return writers_; }
    // The reader slots: their claim, release, reset and liveness.
    reader_slots& slots() { return slots_; }
    const reader_slots& slots() const { return slots_; }

    // Moves tail NTAIL back from the head over the newest COUNT nodes that
    // hold a readable payload (at most ITEMS - 1, and never past a node
    // that was never written), so that the next reads hand out those
    // samples again, oldest first. Returns how many nodes it went back.
    uint32_t rewind_tail(int32_t ntail, uint32_t count);

    // Address of region byte OFFS; checks no range.
    uint8_t* DATABUF(uint32_t OFFS) const { return PMAP + OFFS; }
    // Address of the XML area (region byte 128).
    char* GETXMLPTR() const { return PXML; }
    // The same, with the area's last byte made 0 where a hostile or broken
    // writer left none, so that the text is at most XML_AREA_SIZE - 1 bytes
    // (a stored text of that length ends in its 0 there already).
    char* terminated_xml() const {
        if (PXML == nullptr) return nullptr;
        std::atomic_ref<char> last(PXML[XML_AREA_SIZE - 1]);
        if (last.load(std::memory_order_relaxed) != 0) last.store(0, std::memory_order_relaxed);
        return PXML;
    }

    bool has_region() const { return PMAP != nullptr; }
    const std::string& file_name() const { return file_name_; }
    uint32_t view_size() const { return HMMF.size(); }
    uint32_t capacity() const { return NODESIZE - NODE_PAYLOAD; }
    int backing_fd() const { return HMMF.descriptor(); }
    // Whether INIT made the backing file, rather than finding one.
    bool created() const { return created_; }
    // Faults the whole region in for writing without changing a byte (see
    // mapped_file::prefault). INIT does it for a file it made; a writer that
    // opens a stream made elsewhere may do it before it starts to write.
    void prefault() const noexcept { HMMF.prefault(); }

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
    // The open backing file: its descriptor, the view PMAP points into, and
    // the slot locks taken through that descriptor. DESTROY gives them up.
    mapped_file HMMF;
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
    uint32_t previous(uint32_t position) const {
        return position == DATAOFFSET ? DATAOFFSET + last_node_ : position - NODESIZE;
    }
    void load_geometry();
    // The position of tail NTAIL's node when it has one to read.
    bool tail_node(int32_t ntail, uint32_t& position) const;
    // Finds the next readable node of tail NTAIL: its position and length.
    bool next_node(int32_t ntail, uint32_t& position, uint32_t& size) const;
    // The sample number stored in the node at POSITION; 0 when unknown.
    uint64_t number_at(uint32_t position) const;
    // PUSH's body: FILL(payload, node index from 0, the number the node had,
    // the number it gets) writes the payload of SIZE bytes.
    template <class Fill>
    uint32_t push_node(int32_t size, Fill&& fill);

    uint32_t* tail_word(int32_t ntail) const { return slots_.tail_word(ntail); }

    // Position div NODESIZE without a division instruction: with
    // M = floor((2^64 - 1) / NODESIZE) + 1, (M * p) >> 64 is exact for every
    // 32-bit position p.
    uint32_t node_number(uint32_t position) const {
        __extension__ using wide = unsigned __int128;
        return static_cast<uint32_t>((static_cast<wide>(node_divisor_) * position) >> 64);
    }

    std::string file_name_;
    bool created_ = false;
    uint64_t node_divisor_ = 0;
    uint32_t last_node_ = 0;  // offset of the last whole node from DATAOFFSET
    writer_lock writers_;
    reader_slots slots_;
};

}  // namespace quorvel
