#include "uadrtl.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "uxmlheader.h"

namespace quorvel {

namespace {
constexpr int32_t DEFAULT_SAMPLING_RATE = 50;

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}
// Of the looks at a node's number that find nothing, every this many asks the
// head too.
constexpr uint32_t QUIET_CHECK = 64;
// A reader that takes samples by their numbers stores its tail word once
// this many were handed out since it last stored it, and after this many
// looks in a row that found nothing (tens of microseconds of polling): a
// reader that keeps up with its writer leaves the line the writer stores the
// head into alone, and one that has gone idle shows its position exactly.
constexpr uint32_t LAZY_TAIL_RECORDS = 64;
constexpr uint32_t IDLE_LOOKS = 4096;
}  // namespace

TMMFHANDLE::TMMFHANDLE(const char* NM, int32_t BUFSIZE, int32_t ITEMSIZE, bool CREATE,
                       const std::function<void(char*)>& FIRST_HEADER)
    : NAME(NM != nullptr ? NM : ""), H(TUSEMMAPRINGBUF::INIT(NAME.c_str(), BUFSIZE, ITEMSIZE, CREATE, FIRST_HEADER)) {}

TMMFHANDLE::TMMFHANDLE(std::string NM, std::shared_ptr<TUSEMMAPRINGBUF> RING)
    : NAME(std::move(NM)), H(std::move(RING)), own_tail_(true) {}

TMMFHANDLE::~TMMFHANDLE() {
    if (!H) return;
    if (H->has_region()) publish_tail();
    H->RELEASETAIL(TAILN);
}

std::unique_ptr<TMMFHANDLE> TMMFHANDLE::reader_beside(const TMMFHANDLE& handle) {
    return std::unique_ptr<TMMFHANDLE>(new TMMFHANDLE(handle.NAME, handle.H));
}

bool TMMFHANDLE::positions(uint32_t& tail, uint32_t& head, bool& head_known) const {
    if ((own_tail_ ? !placed_ : TAILN < 0) || !H->has_region()) return false;
    const uint32_t at = tail_.load(std::memory_order_relaxed);
    if (!H->is_node_position(at)) return false;
    const tail_look look = look_at(at);
    if (look == tail_look::nothing_new) return false;
    tail = at;
    head_known = look != tail_look::expected;
    if (!head_known) return true;
    // [HEAD] through head_now: every node from the tail up to it is written.
    const uint32_t now = H->head_now();
    if (!H->is_node_position(now) || ahead_of_head(at, now, watched_.load(std::memory_order_relaxed))) return false;
    head = now;
    return true;
}

bool TMMFHANDLE::ahead_of_head(uint32_t tail, uint32_t head, uint64_t expected) const {
    // The node at the tail is the one after the head, and holds no sample
    // this reader expects (a lap older, or never written): the reader took
    // the node at the head by its number, and its writer has yet to move the
    // head past it. (A reader a whole ring behind but one finds the sample
    // it expects there.) Higher numbers are a lap, the head's to tell.
    if (expected == 0 || H->next_position(head) != tail || tail == head) return false;
    return H->number_of(tail) < expected;
}

bool TMMFHANDLE::read_from(uint64_t number) {
    if (!own_tail_ || number == 0 || !H->has_region()) return false;
    const uint32_t head = H->head_now();
    if (!H->is_node_position(head)) return false;
    const uint64_t newest = H->number_before(head);
    if (newest == 0) return false;
    const uint64_t next = next_sample_number(newest);
    if (static_cast<uint32_t>(number) == 0) ++number;  // a number no writer uses: the one after it
    number = std::min(number, next);
    // Where sample NUMBER was written, if the ring still holds it: as many
    // nodes behind the head as samples were pushed since. A node found there
    // holding another number (a writer passing, or numbers not one by one)
    // leaves the tail on the head, from where the read resumes at the oldest
    // whole node and walks on to NUMBER, counting what is gone.
    uint32_t tail = head;
    const uint64_t back = samples_between(number, next);
    const auto items = static_cast<uint64_t>(H->ITEMS);
    if (back > 0 && back < items) {
        const uint64_t index = (head - H->DATAOFFSET) / H->NODESIZE;
        const uint64_t at = (index + items - back) % items;
        const uint32_t position = H->DATAOFFSET + static_cast<uint32_t>(at) * H->NODESIZE;
        if (H->number_before(H->next_position(position)) == number) tail = position;
    }
    tail_.store(tail, std::memory_order_relaxed);
    placed_ = true;
    expected_ = number;
    numbered_ = true;
    torn_pending_ = 0;
    last_number_ = 0;
    // On the head, the read walks on to NUMBER from where it resumes.
    watch_from_here(tail != head);
    return true;
}

std::string base_name(const char* mmfid) {
    std::string name(mmfid != nullptr ? mmfid : "");
    auto separator = name.find_last_of("/\\");
    return separator == std::string::npos ? name : name.substr(separator + 1);
}

namespace {

// Whether an opened handle reads, and so holds a reader slot.
enum class slot_claim { reader_slot, none };

std::unique_ptr<TMMFHANDLE> open_handle(const char* mmfid, open_mode mode, slot_claim claim,
                                        std::string_view first_header = {}) {
    // An empty name would make the backing file ".#" in whatever directory
    // the process happens to be in.
    if (mmfid == nullptr || mmfid[0] == 0) throw region_error(EINVAL, "a stream needs a name");
    // A region made now gets the default header before anyone can open it.
    const auto default_header = [mmfid, first_header](char* area) {
        if (!first_header.empty() && first_header.size() < XML_AREA_SIZE) {
            std::memcpy(area, first_header.data(), first_header.size());
            return;
        }
        try {
            CREATEXMLHEADER(DEFAULT_SAMPLING_RATE, base_name(mmfid).c_str(), area);
        } catch (const header_error&) {
            // The area stays empty and is filled below, as an edit.
        }
    };
    auto handle = std::make_unique<TMMFHANDLE>(mmfid, STANDARD_NODES, STANDARD_ITEMSIZE,
                                               mode == open_mode::create_if_missing, default_header);
    TUSEMMAPRINGBUF& ring = *handle->H;
    // Checked before a slot is claimed, so a refused region keeps its slots.
    if (ring.NODESIZE > STANDARD_NODESIZE) {
        throw region_error(EINVAL, "refusing " + ring.file_name() + ": its nodes of " + std::to_string(ring.NODESIZE) +
                                       " bytes could hold payloads larger than a sample record");
    }
    if (claim == slot_claim::reader_slot) {
        handle->TAILN = ring.ACQUIRETAIL(true);
        // No slot is free: one left taken by a process that is gone is better
        // than a handle that can never read.
        if (handle->TAILN < 0) handle->TAILN = ring.slots().reclaim_dead();
        handle->start_counting();
    }
    if (ring.GETXMLPTR()[0] == 0) {
        try {
            create_default_header(header_of(ring), DEFAULT_SAMPLING_RATE, base_name(mmfid).c_str());
        } catch (const header_error&) {
            // The area stays empty; the stream works without a header, and
            // the next opener tries again.
        }
    }
    return handle;
}

}  // namespace

std::unique_ptr<TMMFHANDLE> open_stream(const char* mmfid, open_mode mode) {
    return open_handle(mmfid, mode, slot_claim::reader_slot);
}

std::unique_ptr<TMMFHANDLE> open_writer(const char* mmfid, open_mode mode) {
    return open_handle(mmfid, mode, slot_claim::none);
}

std::unique_ptr<TMMFHANDLE> open_writer_with_header(const char* mmfid, std::string_view first_header) {
    return open_handle(mmfid, open_mode::create_if_missing, slot_claim::none, first_header);
}

header_area header_of(const TUSEMMAPRINGBUF& ring) { return header_area::in_region(ring.PMAP, ring.backing_fd()); }

TMMFHANDLE::tail_look TMMFHANDLE::look_at(uint32_t position) const {
    const uint64_t expected = watched_.load(std::memory_order_relaxed);
    if (expected == 0) return tail_look::unknown;
    // [SEQ1] through number_of: the number expected brings its node's size
    // and payload with it. A lower number is the node a lap before the
    // sample expected: its writer has not yet come to it, so the head has
    // not passed it. A higher one (this reader lapped), or 0 (a rewrite
    // under way: maybe of the sample expected, maybe by a writer a whole
    // ring ahead, whose older samples are there to read), is the head's to
    // tell.
    const uint64_t number = H->number_of(position);
    if (number == expected) return tail_look::expected;
    if (number > expected || number == 0) return tail_look::unknown;
    const uint32_t looks = quiet_looks_.load(std::memory_order_relaxed) + 1;
    quiet_looks_.store(looks, std::memory_order_relaxed);
    return looks % QUIET_CHECK != 0 ? tail_look::nothing_new : tail_look::unknown;
}

void TMMFHANDLE::found_nothing() const {
    const uint32_t looks = idle_looks_.load(std::memory_order_relaxed) + 1;
    idle_looks_.store(looks, std::memory_order_relaxed);
    if (looks == IDLE_LOOKS) publish_tail();
}

void TMMFHANDLE::watch_from_here(bool at_tail) {
    watched_.store(numbered_ && at_tail ? expected_ : 0, std::memory_order_relaxed);
}

void TMMFHANDLE::publish_tail() const {
    const uint32_t at = tail_.load(std::memory_order_relaxed);
    if (TAILN < 0 || at == published_.load(std::memory_order_relaxed)) return;
    // [TAIL] through set_tail: after every copy of the samples it passes.
    H->set_tail(TAILN, at);
    published_.store(at, std::memory_order_relaxed);
}

uint32_t TMMFHANDLE::tail_position() const {
    return TAILN < 0 ? H->NODECOUNT(-1) : H->node_number_of(tail_.load(std::memory_order_relaxed));
}

uint32_t TMMFHANDLE::nodes_to_read() const {
    if (TAILN >= 0 && H->has_region()) {
        const uint32_t at = tail_.load(std::memory_order_relaxed);
        uint32_t unread = 0;
        if (!H->is_node_position(at) || look_at(at) != tail_look::nothing_new) {
            // [HEAD] through head_now.
            const uint32_t head = H->head_now();
            if (!ahead_of_head(at, head, watched_.load(std::memory_order_relaxed)))
                unread = (H->node_number_of(head) + static_cast<uint32_t>(STANDARD_NODES) - H->node_number_of(at)) %
                         static_cast<uint32_t>(STANDARD_NODES);
        }
        if (unread == 0) found_nothing();
        return unread;
    }
    const uint32_t tail = tail_position();
    const uint32_t head = H->NODECOUNT(-1);
    // The fixed 4096 of the standard geometry, whatever the region stores.
    return (head + static_cast<uint32_t>(STANDARD_NODES) - tail) % static_cast<uint32_t>(STANDARD_NODES);
}

int32_t TMMFHANDLE::item_size() {
    // As ds_NodesToRead says, even for a reader whole rings behind.
    if (nodes_to_read() == 0) return 0;
    // A hostile geometry may make nodes too small to hold byte 40 at all.
    if (H->capacity() < offsetof(TSTREAMSAMPLE, BUF.ITEM_SIZE) + sizeof(int32_t)) return 0;
    void* payload = nullptr;
    if (peek_ptr(&payload) == 0) return 0;
    // Byte 40 of a sample record is its ITEM_SIZE. For a shorter payload the
    // four bytes are whatever the node holds there.
    int32_t item_size = 0;
    std::memcpy(&item_size, static_cast<const uint8_t*>(payload) + offsetof(TSTREAMSAMPLE, BUF.ITEM_SIZE),
                sizeof item_size);
    return item_size;
}

void TMMFHANDLE::start_counting() {
    // No number before the tail: nothing numbered was ever pushed there, so
    // the first numbered sample this reader sees should be sample 1, and a
    // later one means the writer lapped a reader that opened on an empty
    // stream. (A writer that stores no numbers gives 0s, which count nothing.)
    // A reader beside another handle keeps its tail where it is.
    uint64_t before = 0;
    if (own_tail_) {
        before = H->number_before_tail(TAILN);
    } else {
        const uint32_t at = H->tail_now(TAILN);
        tail_.store(at, std::memory_order_relaxed);
        published_.store(at, std::memory_order_relaxed);
        before = H->number_before(at);
    }
    expected_ = next_sample_number(before);
    numbered_ = before != 0 || H->latest_sample_number() != 0;
    watch_from_here();
}

void TMMFHANDLE::reset() {
    H->slots().reset_tail(TAILN);
    start_counting();
}

uint32_t TMMFHANDLE::rewind(uint32_t count) {
    const uint32_t went = H->rewind_tail(TAILN, count);
    start_counting();
    return went;
}

bool TMMFHANDLE::lapped_whole_rings(uint32_t head) {
    if (expected_ == 0) return false;
    const uint64_t newest = H->number_before(head);
    if (newest != 0) numbered_ = true;
    // The sample expected was written, yet the tail stands on the head: it
    // was a lap (or more) ago. A newest number below the one expected is a
    // numbering begun again, with nothing new to read.
    return newest != 0 && newest >= expected_;
}

bool TMMFHANDLE::resume_position(uint32_t& head, uint64_t& newest) {
    head = H->head_now();
    newest = H->number_before(head);
    return newest != 0;
}

namespace {
// How often one read resumes after being lapped before it gives up for now
// (a writer flat out on a ring of a few nodes can lap a reader every time).
constexpr int MAX_RESUMES = 64;
}  // namespace

size_t TMMFHANDLE::take(uint8_t* out, size_t stride, uint32_t prefix, size_t max, sample_read* info, bool advance,
                        void** address) {
    if (max == 0) return 0;
    const take_into into{out, stride, prefix, max, info, advance, address};
    uint32_t position = 0, head = 0;
    bool head_known = false;
    if (!positions(position, head, head_known)) {
        found_nothing();
        return 0;
    }
    const uint32_t start = position;
    size_t rows = 0;
    if (!head_known) {
        if (take_expected_run(into, position, rows) == run_end::handed_out) return rows;
        // [HEAD] for the walk: the run met a node being written, or a lap.
        head = H->head_now();
        if (!H->is_node_position(head) || ahead_of_head(position, head, expected_)) {
            finish_run(position, rows, false);
            return rows;
        }
    }
    return take_walking(into, position, head, start, rows);
}

TMMFHANDLE::run_end TMMFHANDLE::take_expected_run(const take_into& into, uint32_t& position, size_t& rows) {
    // The samples expected, found by their numbers while they follow one
    // another. [SEQ1] A node's number is the last thing its writer stores,
    // with release: a number found is its sample published, whole, and the
    // head is not asked (its writer moves the head right after; one that
    // died in between leaves the node to the writer that takes its lock
    // over, which moves the head past it).
    const size_t most = into.advance ? into.max : 1;
    size_t taken = 0;
    uint64_t number = expected_;  // the next one to look for
    uint64_t newest = 0;          // the last one taken
    uint64_t found = 0;           // the number where the run stopped; 0 unknown
    uint32_t at = position;
    while (taken < most) {
        found = H->number_of(at);
        if (found != number) break;
        const node_view node = H->read_node_at(at, into.row(taken), MAX_SAMPLE_BYTES, into.prefix);
        if (node.kind != node_view::sample || node.number != number) {
            found = 0;
            break;
        }
        if (into.info != nullptr) into.info[taken] = sample_read{node.size, node.number, 0, 0};
        ++taken;
        newest = number;
        number = next_sample_number(number);
        at = H->next_position(at);
    }
    if (taken == 0) return run_end::walk_on;  // on with the head: a node that holds another number, or none
    rows = taken;
    torn_pending_ = 0;
    numbered_ = true;
    last_number_ = newest;
    if (into.address != nullptr) *into.address = H->payload_at(position);
    if (!into.advance) {
        watch_from_here();
        return run_end::handed_out;
    }
    position = at;
    expected_ = number;
    // Done: as many as asked for, or a lower number next, a node a lap older
    // that no writer has come to yet. A 0 (a node never written, or being
    // written) or a higher number (a lap) is the head's to tell.
    if (rows != into.max && (found == 0 || found > number)) return run_end::walk_on;
    finish_run(position, rows, rows == into.max);
    return run_end::handed_out;
}

void TMMFHANDLE::finish_run(uint32_t position, size_t rows, bool maybe_more) {
    if (rows != 0) {
        tail_.store(position, std::memory_order_relaxed);
        idle_looks_.store(0, std::memory_order_relaxed);
        unpublished_ += static_cast<uint32_t>(std::min<size_t>(rows, LAZY_TAIL_RECORDS));
        if (unpublished_ >= LAZY_TAIL_RECORDS || (maybe_more && nearly_a_ring_behind(position))) {
            unpublished_ = 0;
            publish_tail();
        }
    }
    watch_from_here();
}

bool TMMFHANDLE::nearly_a_ring_behind(uint32_t position) const {
    // A writer that waits for room before it overwrites what a reader has
    // not read (a lossless replay) goes by the tail words: a reader that
    // nearly a ring behind stops reading for a while must show every sample
    // it took, or the writer waits on room the reader has made. The node
    // 2 x LAZY_TAIL_RECORDS before POSITION holds, until the writer comes to
    // it again, a number below the one expected at POSITION.
    constexpr uint32_t SLACK = 2 * LAZY_TAIL_RECORDS;
    if (static_cast<uint32_t>(H->ITEMS) <= SLACK) return true;
    const uint32_t back = SLACK * H->NODESIZE;
    const uint32_t offset = position - H->DATAOFFSET;
    const uint32_t at = offset >= back ? position - back : position + H->DATASIZE - back;
    return H->number_of(at) > expected_;
}

size_t TMMFHANDLE::take_walking(const take_into& into, uint32_t position, uint32_t head, uint32_t start, size_t rows) {
    int resumes = 0;
    int32_t skipped = 0;            // nodes passed without a sample: at most a ring of them
    uint64_t skipped_lost = 0;      // torn unnumbered nodes passed since the last sample handed out
    bool passed_torn = false;       // ... and any at all
    bool peeked_elsewhere = false;  // a peek handed out a sample past the tail
    // Lapped, the reader resumes at the oldest whole node: the one at the
    // head (which the positions alone call empty), or, when a writer is
    // rewriting that one, the one after it.
    bool resumed = false;  // POSITION is where a lapped reader resumes
    bool at_head = false;  // ... and it is the node at the head
    uint64_t newest = 0;   // the newest number when it resumed
    const auto resume = [&] {
        ++resumes;
        resumed = at_head = resume_position(head, newest);
        position = head;
        if (newest != 0) numbered_ = true;
    };
    const auto pass = [&] {
        position = H->next_position(position);
        at_head = false;
    };
    while (rows < into.max && resumes <= MAX_RESUMES && skipped <= H->ITEMS) {
        if (position == head && !at_head) {
            if (rows != 0 || resumed || !lapped_whole_rings(head)) break;
            resume();
            continue;
        }
        const node_view node = H->read_node_at(position, into.row(rows), MAX_SAMPLE_BYTES, into.prefix);
        if (node.kind == node_view::nothing) {
            // Never written (a ring not yet full), or no sample at all.
            if (!at_head) break;
            pass();
            continue;
        }
        if (node.kind == node_view::torn) ++torn_pending_;
        if (expected_ != 0) {
            // A number of 0 in a numbered stream is a node being rewritten.
            if (node.kind == node_view::sample && node.number == 0 && !numbered_ && H->latest_sample_number() != 0)
                numbered_ = true;
            bool lapped = node.kind == node_view::torn || (node.number == 0 && numbered_);
            if (!lapped && node.number != 0) {
                // Resumed: a number above the newest is a node rewritten
                // since; otherwise anything but the number expected is a
                // node the writer rewrote a lap (or more) later, or one a
                // lap older than the tail should see.
                lapped = resumed ? node.number > newest : node.number != expected_;
                // Where it resumed, a node older than the one expected while
                // that one was written: the samples expected lie further on.
                if (resumed && !lapped && node.number < expected_ && newest >= expected_) {
                    ++skipped;
                    pass();
                    continue;
                }
            }
            if (lapped) {
                if (at_head) {
                    pass();
                } else {
                    resume();
                }
                continue;
            }
        } else if (node.kind == node_view::torn) {
            // Nothing tells what else was lost: the torn node alone.
            ++skipped;
            ++skipped_lost;
            passed_torn = true;
            pass();
            continue;
        }
        // A number below the one expected where a lapped reader resumed is
        // a numbering begun again: nothing counted.
        const uint64_t lapped =
            node.number != 0 && expected_ != 0 && node.number > expected_ ? samples_between(expected_, node.number) : 0;
        sample_read got{node.size, node.number, lapped + skipped_lost, 0};
        got.torn = std::min(torn_pending_, got.lost);
        torn_pending_ = 0;
        lost_ += got.lost;
        torn_ += got.torn;
        skipped_lost = 0;
        last_number_ = node.number;
        if (node.number != 0) numbered_ = true;
        if (into.info != nullptr) into.info[rows] = got;
        if (into.address != nullptr && rows == 0) *into.address = H->payload_at(position);
        ++rows;
        resumed = false;
        if (!into.advance) {
            // The tail stays where it was (or on the sample, past torn
            // unnumbered nodes): the next read takes the sample again,
            // resuming there again when it was lapped, and what was lost
            // before it is counted already.
            if (node.number != 0) expected_ = node.number;
            peeked_elsewhere = position != start;
            break;
        }
        expected_ = node.number != 0 ? next_sample_number(node.number) : 0;
        pass();
    }
    // Torn unnumbered nodes at the end, with no sample after them.
    lost_ += skipped_lost;
    torn_ += std::min(torn_pending_, skipped_lost);
    torn_pending_ -= std::min(torn_pending_, skipped_lost);
    // The tail moves past what was handed out, and past torn unnumbered
    // nodes (counted now, so never again); a peek leaves it on the sample. A
    // lapped reader that found nothing where it resumed leaves it where it
    // was: the next read resumes again, counting from the same number. A
    // slot's tail word follows once, after every copy of the batch.
    if (position != start && ((into.advance && rows != 0) || passed_torn)) {
        tail_.store(position, std::memory_order_relaxed);
        unpublished_ = 0;
        publish_tail();
    }
    if (rows != 0) {
        idle_looks_.store(0, std::memory_order_relaxed);
    } else {
        found_nothing();
    }
    watch_from_here(!peeked_elsewhere);
    return rows;
}

size_t TMMFHANDLE::read_records(void* out, size_t stride, uint32_t prefix, size_t max, sample_read* info) {
    if (out == nullptr || prefix > stride || prefix > MAX_SAMPLE_BYTES) return 0;
    return take(static_cast<uint8_t*>(out), stride, prefix, max, info, true, nullptr);
}

size_t TMMFHANDLE::read_batch(void* out, size_t stride, size_t max, batch_sample* info) {
    return stride < MAX_SAMPLE_BYTES ? 0 : read_records(out, stride, MAX_SAMPLE_BYTES, max, info);
}

sample_read TMMFHANDLE::single(void* buf, void** address, bool advance) {
    sample_read got;
    take(static_cast<uint8_t*>(buf), MAX_SAMPLE_BYTES, buf != nullptr ? MAX_SAMPLE_BYTES : 0, 1, &got, advance,
         address);
    return got;
}

sample_read TMMFHANDLE::read_sample(void* buf) { return buf != nullptr ? single(buf, nullptr, true) : sample_read{}; }

sample_read TMMFHANDLE::peek_sample(void* buf) { return buf != nullptr ? single(buf, nullptr, false) : sample_read{}; }

uint32_t TMMFHANDLE::read(void* buf) { return read_sample(buf).size; }

uint32_t TMMFHANDLE::peek(void* buf) { return peek_sample(buf).size; }

uint32_t TMMFHANDLE::read_ptr(void** bufaddr) { return bufaddr != nullptr ? single(nullptr, bufaddr, true).size : 0; }

uint32_t TMMFHANDLE::peek_ptr(void** bufaddr) { return bufaddr != nullptr ? single(nullptr, bufaddr, false).size : 0; }

bool TMMFHANDLE::has_data() const {
    uint32_t tail = 0, head = 0;
    bool head_known = false;
    if (positions(tail, head, head_known)) {
        // The sample expected is at the tail: published by its number.
        if (!head_known || tail != head) return true;
        const uint64_t newest = H->number_before(head);
        if (expected_ != 0 && newest != 0 && newest >= expected_) return true;
    }
    found_nothing();
    return false;
}

namespace {
constexpr auto DATA_SPIN = std::chrono::microseconds(20);
constexpr std::chrono::nanoseconds FIRST_PAUSE = std::chrono::microseconds(50);
constexpr std::chrono::nanoseconds LONGEST_PAUSE = std::chrono::milliseconds(10);
// How often a wait looks whether the stream's file was made anew.
constexpr auto FILE_CHECK = std::chrono::seconds(1);
}  // namespace

stream_file TMMFHANDLE::file_state() const {
    struct stat named {
    }, mapped{};
    if (::stat(H->file_name().c_str(), &named) != 0) return errno == ENOENT ? stream_file::removed : stream_file::same;
    if (::fstat(H->backing_fd(), &mapped) != 0) return stream_file::same;
    return named.st_dev == mapped.st_dev && named.st_ino == mapped.st_ino ? stream_file::same : stream_file::replaced;
}

bool TMMFHANDLE::file_replaced_lately() {
    const auto now = std::chrono::steady_clock::now();
    if (now < next_file_check_) return false;
    const bool first = next_file_check_ == std::chrono::steady_clock::time_point{};
    next_file_check_ = now + FILE_CHECK;
    return !first && file_state() == stream_file::replaced;
}

void TMMFHANDLE::read_from_start() {
    H->rewind_tail(TAILN, static_cast<uint32_t>(H->ITEMS));
    start_counting();
    // The stream's numbers begin at 1: those before the oldest kept are lost.
    if (numbered_ && expected_ != 0) expected_ = 1;
}

data_wait TMMFHANDLE::wait_for_data(std::chrono::nanoseconds timeout, const std::atomic<bool>* stop) {
    using clock = std::chrono::steady_clock;
    const auto stopped = [stop] { return stop != nullptr && stop->load(std::memory_order_acquire); };
    // Waits that follow one another with nothing read between them (a caller
    // waking to look at its signals) go on where the last one stopped: no
    // new spin, and the pauses keep growing.
    const auto ready = [this] {
        idle_pause_ = FIRST_PAUSE;
        idle_spun_ = false;
        return data_wait::ready;
    };
    if (has_data()) return ready();
    // Nothing to read: the tail word shows where this reader stands.
    publish_tail();
    if (TAILN < 0 || timeout == timeout.zero()) return data_wait::timed_out;
    const auto now = clock::now();
    const auto deadline = timeout < timeout.zero() || timeout > std::chrono::hours(24 * 365 * 100)
                              ? clock::time_point::max()
                              : now + timeout;
    const auto spin_end = idle_spun_ ? now : now + DATA_SPIN;
    idle_spun_ = true;
    for (;;) {
        if (has_data()) return ready();
        if (stopped()) return data_wait::stopped;
        const auto at = clock::now();
        if (at >= deadline) return data_wait::timed_out;
        if (at < spin_end) {
            cpu_relax();
            continue;
        }
        if (file_replaced_lately()) return data_wait::replaced;
        const std::chrono::nanoseconds pause = writer_wakes_ ? LONGEST_PAUSE : idle_pause_;
        idle_pause_ = std::min(idle_pause_ * 2, LONGEST_PAUSE);
        const auto length = std::min<std::chrono::nanoseconds>(pause, deadline - at);
        // A reader whole rings behind has its tail on the head, and would
        // sleep on data it has: has_data above said otherwise.
        const word_wait slept = H->sleep_until_written(TAILN, tail_.load(std::memory_order_relaxed), length.count());
        if (slept == word_wait::woken) writer_wakes_ = true;
        if (slept == word_wait::interrupted) return has_data() ? ready() : data_wait::interrupted;
    }
}

uint32_t TMMFHANDLE::write(const void* data, int32_t size) {
    if (size < 0 || static_cast<uint32_t>(size) > MAX_SAMPLE_BYTES || (data == nullptr && size > 0)) {
        errno = EINVAL;
        return 0;
    }
    return H->PUSH(data, size);
}

uint32_t TMMFHANDLE::write_zeroed(const void* data, uint32_t used, int32_t size, TUSEMMAPRINGBUF::zero_notes& notes) {
    if (size < 0 || static_cast<uint32_t>(size) > MAX_SAMPLE_BYTES) {
        errno = EINVAL;
        return 0;
    }
    return H->push_zeroed(data, used, size, notes);
}

}  // namespace quorvel
