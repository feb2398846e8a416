// TMMFHANDLE: a stream handle. It owns one mapped ring (shared with the
// readers made beside it) and holds one reader slot of it (or none, -1).
// Writes go to the ring's head whichever handle makes them; reads, peeks and
// tail positions use the handle's own slot, or, for a reader made beside
// another handle, a tail kept in this process only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "dataformat.h"
#include "uadmmf.h"
#include "uxmlheader.h"

namespace quorvel {

struct TMMFHANDLE;
using PMMFHANDLE = TMMFHANDLE*;

// What a read through a handle took, for one sample.
struct sample_read {
    uint32_t size = 0;    // payload bytes of the sample; 0 = nothing to read
    uint64_t number = 0;  // its sample number; 0 = the stream's writer stores none
    uint64_t lost = 0;    // samples lost just before this one: overwritten before this reader took them
    uint64_t torn = 0;    // of `lost`, copies found torn on the way (see below)
};
// One row of a batch read.
using batch_sample = sample_read;

// How a handle waits for data (wait_for_data).
enum class data_wait {
    ready,        // there is something to read
    timed_out,    // the time given passed first
    interrupted,  // a signal handler ran while it slept
    stopped,      // the caller's stop flag was set
    replaced,     // the stream's file was removed and made anew (file_state)
};

// The stream's backing file by its name, against the file a handle maps.
enum class stream_file {
    same,      // still the file this handle maps
    removed,   // no file by that name now
    replaced,  // another file by that name: the stream was removed and made anew
};

// A handle reads knowing what it missed: it keeps, in this process, the
// number of the sample it expects next, and every read path (the copying,
// zero-copy, peeking and batch reads) goes through one loop that checks it.
// The node at the tail holding another number than the one expected, a copy
// of it that a writer overwrote while it was being taken (torn), or a node
// of a numbered stream whose number reads 0 (a rewrite under way) all mean
// that the writer has lapped the reader: the samples it wanted are gone.
// The reader then resumes at the oldest node that is still whole: the one
// at the head, or the one after it while a writer rewrites that one; it counts
// as lost exactly the samples pushed between the one expected and the one it
// resumes with. A reader whole rings behind finds its tail on the head, an
// empty ring by the positions alone; the number of the newest sample tells
// it apart, and it resumes the same way. So no copy that is torn, older than
// one handed out before, or unnumbered in a numbered stream is handed out,
// and over any span of a stream, samples handed out plus lost equals
// samples written. (A number below the one expected where the reader
// resumes is a numbering begun again: handed out, nothing counted.) A
// stream whose writer stores no numbers (files written by older writers)
// has samples numbered 0: torn copies of them are skipped and counted, and
// nothing else can be.
//
// A reader keeps off the line the writer stores the head into (which the
// format shares with tails 0 to 12): it knows its own position and the
// number of the sample it expects there, and looks at that node's number,
// which every push stores last, with release, after the rest of the node.
// The number is the sample's publication: the number expected means the
// sample is there, whole; it is copied, and the samples after it while their
// numbers follow, and handed out without a look at the head. (A writer moves
// the head right after the number; one that dies in between leaves the head
// on its node, and the writer that takes its lock over moves the head past
// it rather than writing it again. Until then the reader's position is one
// past the head, which the handle tells from a reader a whole ring behind
// but one by the node there: a lower number, nothing new.) A lower number
// means nothing new, and the head is not asked (but every 64th time, for
// writers that store no numbers). A higher number, or 0, means a writer
// lapped the reader, or is rewriting the node: the head then tells where to
// resume. The tail word, which only other processes read (a writer never
// does), is stored lazily, always after the copies of the samples it
// passes: while the reader takes samples by their numbers, once at least
// LAZY_TAIL_RECORDS (64) were handed out since it was stored, so it lags by
// fewer than that; at once after a read that resumed or skipped nodes, or
// that leaves the reader nearly a ring behind (a writer that waits for
// readers before it overwrites, a lossless replay, sees each such read);
// after IDLE_LOOKS looks in a row that found nothing (any read, has_data,
// ds_NodesToRead), when a wait finds nothing, and on close: an idle reader's
// word is exact. What the handle answers (ds_NodesToRead, ds_TailPos,
// has_data) comes from its own position, exact per call.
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

    // A reader of HANDLE's ring, sharing its mapping, that holds no slot:
    // its tail lives in this process only, so any number of them read one
    // ring beside its slot readers, and nothing of them shows in the region
    // (a writer never looks at them, as at no tail). It reads nothing until
    // read_from positions it; then every read path counts and resumes as a
    // slot reader's does. (wait_for_data times out at once, as for a handle
    // without a slot.)
    static std::unique_ptr<TMMFHANDLE> reader_beside(const TMMFHANDLE& handle);

    std::string NAME;
    std::shared_ptr<TUSEMMAPRINGBUF> H;
    int32_t TAILN = -1;

    // The batch read every other read is made of. Copies the first PREFIX
    // bytes of each of up to MAX samples (all of a sample that has fewer;
    // PREFIX at most STRIDE and MAX_SAMPLE_BYTES) into consecutive rows of
    // OUT, STRIDE bytes apart (row i at OUT + i * STRIDE), and advances past
    // them. A caller that needs only the bytes a stream's header lays out
    // (44 + items x item size of a sample record) names that many. INFO,
    // when not null, has room for MAX entries and gets each row's full size,
    // number and what was lost before it. Returns the rows filled: 0 when
    // there is nothing to read, for a null OUT, a MAX of 0, or a PREFIX
    // above STRIDE or MAX_SAMPLE_BYTES. Samples are taken by their numbers
    // while they follow one another, the head not loaded; where a number
    // says the writer lapped the reader, it reads up to the head as it stood
    // then (or where it resumed). The tail word is stored as above.
    size_t read_records(void* out, size_t stride, uint32_t prefix, size_t max, sample_read* info = nullptr);
    // read_records of whole samples (PREFIX MAX_SAMPLE_BYTES); 0 for a
    // STRIDE below MAX_SAMPLE_BYTES.
    size_t read_batch(void* out, size_t stride, size_t max, batch_sample* info = nullptr);
    // One whole sample into BUF (room for MAX_SAMPLE_BYTES), advancing past
    // it. A null BUF reads nothing.
    sample_read read_sample(void* buf);
    // As read_sample, the tail left where it is (what was lost before the
    // sample is counted now, not again by the next read, which hands out
    // the same sample unless a writer overwrote it meanwhile).
    sample_read peek_sample(void* buf);
    // ds_Read, ds_Peek: read_sample(BUF).size and peek_sample(BUF).size.
    uint32_t read(void* buf);
    uint32_t peek(void* buf);
    // ds_ReadPtr, ds_PeekPtr: the next sample's address in the region through
    // BUFADDR (nothing stored for a result of 0 or a null BUFADDR). The
    // number, for sample_still_valid, is last_number() afterwards.
    uint32_t read_ptr(void** bufaddr);
    uint32_t peek_ptr(void** bufaddr);
    // Whether a read would find something now: a node between the tail and
    // the head, or a reader whole rings behind (see above).
    bool has_data() const;
    // Waits until has_data() or TIMEOUT passes (negative: no end). Spins for
    // a few microseconds (a sample that follows closely is taken at once),
    // then sleeps on the head word with the slot's sleeper bit set, so a
    // writer that moves the head wakes it; an idle reader costs nothing
    // while it sleeps. Each sleep lasts at most a pause that doubles from
    // 50 us to 10 ms (from 10 ms at once after a writer has woken this
    // handle): a writer that wakes nobody, or a wake-up missed, costs no more
    // than that. A STOP flag, when given, is looked at (acquire) before each
    // sleep and after it; whoever sets it wakes the sleepers
    // (H->wake_sleepers()). interrupted: a signal handler ran during a sleep,
    // which the caller may look at before it waits again. replaced: while it
    // slept (it looks about once a second), the stream's file was removed
    // and made anew: this handle's writers are gone, and new ones write into
    // the new file, which a reader opens to go on (read_from_start). A
    // handle without a slot times out at once.
    data_wait wait_for_data(std::chrono::nanoseconds timeout, const std::atomic<bool>* stop = nullptr);
    // Whether the stream's backing file is still the one this handle maps.
    // Two system calls (stat of the name, fstat of the descriptor).
    stream_file file_state() const;
    // Whether file_state() says replaced, looked at no more than once a
    // second (false in between, and the first time): for a reader's empty
    // reads and waits.
    bool file_replaced_lately();
    // Moves the tail to the oldest sample the ring holds and counts from the
    // stream's first sample: a reader of a stream made anew reads everything
    // still there, and the samples already overwritten count as lost.
    void read_from_start();
    // ds_Write: SIZE bytes (0 .. MAX_SAMPLE_BYTES) as one node, through the
    // writer lock. 0, writing nothing, with errno EINVAL for another SIZE or a
    // null DATA with SIZE above 0; otherwise PUSH's result and errno.
    uint32_t write(const void* data, int32_t size);
    // write of a SIZE-byte record whose first USED bytes are DATA and whose
    // others are zero, writing no byte NOTES (this writer's own, kept from
    // write to write) say a node holds zero already.
    uint32_t write_zeroed(const void* data, uint32_t used, int32_t size, TUSEMMAPRINGBUF::zero_notes& notes);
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
    uint32_t tail_position() const;
    uint32_t head_position() const { return H->NODECOUNT(-1); }
    // ds_ResetTail: skips everything unread (nothing of it counts as lost).
    void reset();
    // Moves the tail back over up to COUNT written nodes (the ring's
    // rewind_tail) and counts from there; returns how many.
    uint32_t rewind(uint32_t count);
    // Begins counting at the tail: the next sample expected is the one after
    // the node before it. Called whenever the tail word is set (to the head,
    // or back) other than by this handle's reads: the handle reads on from
    // the position in the word.
    void start_counting();
    // For a reader made by reader_beside: the next read hands out sample
    // NUMBER when the ring still holds it, else the oldest sample the ring
    // holds, the samples from NUMBER up to it counted lost (exactly, as a
    // lapped reader counts). A NUMBER above the next one to be written is
    // taken as that one. false, changing nothing, for a handle with a slot,
    // a NUMBER of 0, or a ring whose writer stores no numbers (or that holds
    // no sample yet): there is no sample number to go by.
    bool read_from(uint64_t number);

    uint64_t lost() const { return lost_; }                // since open: lapped plus torn
    uint64_t torn() const { return torn_; }                // since open: torn copies skipped
    uint64_t last_number() const { return last_number_; }  // of the last sample handed out; 0 none/unknown

private:
    // The read loop: up to MAX samples, each's first PREFIX bytes into rows
    // of OUT (null: no copy), the first one's address through ADDRESS when
    // not null; ADVANCE false leaves the tail on the last sample (MAX 1).
    size_t take(uint8_t* out, size_t stride, uint32_t prefix, size_t max, sample_read* info, bool advance,
                void** address);
    // take's arguments, for its two phases.
    struct take_into {
        uint8_t* out;
        size_t stride;
        uint32_t prefix;
        size_t max;
        sample_read* info;
        bool advance;
        void** address;
        uint8_t* row(size_t index) const { return out != nullptr ? out + index * stride : nullptr; }
    };
    enum class run_end {
        handed_out,  // the read is over: ROWS rows handed out, the tail stored
        walk_on,     // on with take_walking from POSITION, once the head is loaded
    };
    // take's first phase, for a reader that found the sample expected at its
    // tail (POSITION): the run of samples whose numbers follow, each handed
    // out by its number, the head not loaded. ROWS and POSITION are where it
    // stopped.
    run_end take_expected_run(const take_into& into, uint32_t& position, size_t& rows);
    // Ends a read that handed out ROWS rows, the next one at POSITION;
    // MAYBE_MORE: it stopped at the rows asked for, not at the newest.
    void finish_run(uint32_t position, size_t rows, bool maybe_more);
    // Whether a reader at POSITION has nearly a ring (all but
    // 2 x LAZY_TAIL_RECORDS nodes) written ahead of it, by the numbers.
    bool nearly_a_ring_behind(uint32_t position) const;
    // Whether a reader at TAIL expecting sample EXPECTED there (0: not
    // known), with the head at HEAD, took the node at the head by its number
    // before its writer moved the head past it: nothing to read, though the
    // positions say a ring's worth.
    bool ahead_of_head(uint32_t tail, uint32_t head, uint64_t expected) const;
    // take's second phase: from POSITION, with the HEAD known, node by node
    // up to the head, resuming where a lapped reader resumes and counting
    // what is lost; ROWS rows are already handed out by the first phase,
    // which began at START. Stores the tail; returns all the rows.
    size_t take_walking(const take_into& into, uint32_t position, uint32_t head, uint32_t start, size_t rows);
    // Whether the reader, its tail on HEAD, is whole rings behind.
    bool lapped_whole_rings(uint32_t head);
    // Where a lapped reader resumes: the HEAD now and the NEWEST number, in
    // the node before it; false when that number cannot be had right now.
    bool resume_position(uint32_t& head, uint64_t& newest);
    sample_read single(void* buf, void** address, bool advance);
    // The reader's tail (tail_) and the head; false when it has no position
    // to read from, or look_at says there is nothing new there (the head
    // then left alone). HEAD_KNOWN false: the node at the tail holds the
    // sample expected, and the head was not loaded.
    bool positions(uint32_t& tail, uint32_t& head, bool& head_known) const;

    TMMFHANDLE(std::string NM, std::shared_ptr<TUSEMMAPRINGBUF> RING);
    // What the number in the node at POSITION says (see above).
    enum class tail_look {
        nothing_new,  // a lower number: the sample expected is not there yet
        expected,     // the sample expected is there
        unknown,      // no number to look for, a higher one or 0, or a lower one on
                      // the looks that ask the head all the same: the head must say
    };
    tail_look look_at(uint32_t position) const;
    // Takes the state of the read just ended for look_at: the number expected
    // when it is the one that belongs at tail_ (AT_TAIL), else none.
    void watch_from_here(bool at_tail = true);
    // Stores the handle's position into its tail word, when it differs.
    void publish_tail() const;
    // A look that found nothing to read: the IDLE_LOOKS-th in a row stores
    // the tail word.
    void found_nothing() const;

    // The position this handle reads next, and what its tail word holds as
    // this handle last stored it. Relaxed: stored by the reading thread,
    // loaded by it and by ds_NodesToRead and ds_TailPos on any thread (which
    // may store the tail word too, when it finds the reader idle).
    std::atomic<uint32_t> tail_{0};
    mutable std::atomic<uint32_t> published_{0};
    // Samples handed out by their numbers since the tail word was stored.
    uint32_t unpublished_ = 0;
    // The number look_at looks for at tail_ (0: none; the head decides), and
    // its looks in a row that found nothing. Relaxed, as tail_.
    std::atomic<uint64_t> watched_{0};
    mutable std::atomic<uint32_t> quiet_looks_{0};
    // Looks in a row that found nothing to read, for the lazy tail word.
    mutable std::atomic<uint32_t> idle_looks_{0};
    uint64_t expected_ = 0;  // number of the next sample; 0 = not known
    bool numbered_ = false;  // this stream's writers number their samples
    uint64_t lost_ = 0;
    uint64_t torn_ = 0;
    uint64_t torn_pending_ = 0;  // torn copies met since the last sample handed out
    uint64_t last_number_ = 0;
    // A reader beside another handle (its tail in tail_ alone, no tail
    // word): whether read_from has placed it.
    bool own_tail_ = false;
    bool placed_ = false;
    bool writer_wakes_ = false;  // a writer has woken a wait of this handle
    // Of waits with nothing read since: whether they have spun, and the next pause.
    bool idle_spun_ = false;
    std::chrono::nanoseconds idle_pause_ = std::chrono::microseconds(50);
    std::chrono::steady_clock::time_point next_file_check_{};  // when file_replaced_lately looks again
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
std::unique_ptr<TMMFHANDLE> open_stream(const char* mmfid, open_mode mode = open_mode::create_if_missing);

// Opens the stream MMFID to write only: open_stream without the reader slot.
// The handle's TAILN is -1, so it reads nothing and shows in no slot (a slot
// held and never read looks like a reader that falls behind); its writes go
// to the head like any other's. Throws as open_stream does.
std::unique_ptr<TMMFHANDLE> open_writer(const char* mmfid, open_mode mode = open_mode::create_if_missing);
// open_writer, and a region this call makes gets FIRST_HEADER (a header text
// shorter than the XML area; the caller has checked that it parses) instead
// of the default header, before anyone can open it, so that no reader ever
// sees the stream with another layout.
std::unique_ptr<TMMFHANDLE> open_writer_with_header(const char* mmfid, std::string_view first_header);

// The header of the ring's region, with the generation word and the backing
// file that make reads and edits safe against other editors.
header_area header_of(const TUSEMMAPRINGBUF& ring);
// The generation of the handle's stream header now: a reader that took its
// layout at parsed_header::generation and finds another value here re-reads
// the header before it hands out the next sample. One acquire load.
inline uint32_t header_generation(const TMMFHANDLE& handle) { return header_generation(header_of(*handle.H)); }

// The part of a stream name after its last '/' or '\'.
std::string base_name(const char* mmfid);

inline uint32_t nodes_to_read(const TMMFHANDLE& handle) { return handle.nodes_to_read(); }

}  // namespace quorvel
