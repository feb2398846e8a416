#include "uadrtl.h"

#include <cstring>

#include "uxmlheader.h"

namespace quorvel {

namespace {
constexpr int32_t DEFAULT_SAMPLING_RATE = 50;
}

TMMFHANDLE::TMMFHANDLE(const char* NM, int32_t BUFSIZE, int32_t ITEMSIZE, bool CREATE,
                       const std::function<void(char*)>& FIRST_HEADER)
    : NAME(NM != nullptr ? NM : ""), H(TUSEMMAPRINGBUF::INIT(NAME.c_str(), BUFSIZE, ITEMSIZE, CREATE, FIRST_HEADER)) {}

TMMFHANDLE::~TMMFHANDLE() {
    if (H) H->RELEASETAIL(TAILN);
}

std::string base_name(const char* MMFID) {
    std::string name(MMFID != nullptr ? MMFID : "");
    auto separator = name.find_last_of("/\\");
    return separator == std::string::npos ? name : name.substr(separator + 1);
}

namespace {

// Whether an opened handle reads, and so holds a reader slot.
enum class slot_claim { reader_slot, none };

std::unique_ptr<TMMFHANDLE> open_handle(const char* MMFID, open_mode mode, slot_claim claim) {
    // An empty name would make the backing file ".#" in whatever directory
    // the process happens to be in.
    if (MMFID == nullptr || MMFID[0] == 0) throw region_error(EINVAL, "a stream needs a name");
    // A region made now gets the default header before anyone can open it.
    const auto default_header = [MMFID](char* area) {
        try {
            CREATEXMLHEADER(DEFAULT_SAMPLING_RATE, base_name(MMFID).c_str(), area);
        } catch (const header_error&) {
            // The area stays empty and is filled below, as an edit.
        }
    };
    auto handle = std::make_unique<TMMFHANDLE>(MMFID, STANDARD_NODES, STANDARD_ITEMSIZE,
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
        if (handle->TAILN < 0) handle->TAILN = ring.reclaim_dead_tail();
        handle->start_counting();
    }
    if (ring.GETXMLPTR()[0] == 0) {
        try {
            create_default_header(header_of(ring), DEFAULT_SAMPLING_RATE, base_name(MMFID).c_str());
        } catch (const header_error&) {
            // The area stays empty; the stream works without a header, and
            // the next opener tries again.
        }
    }
    return handle;
}

}  // namespace

std::unique_ptr<TMMFHANDLE> open_stream(const char* MMFID, open_mode mode) {
    return open_handle(MMFID, mode, slot_claim::reader_slot);
}

std::unique_ptr<TMMFHANDLE> open_writer(const char* MMFID, open_mode mode) {
    return open_handle(MMFID, mode, slot_claim::none);
}

header_area header_of(const TUSEMMAPRINGBUF& ring) {
    return header_area::in_region(ring.PMAP, ring.backing_fd());
}

uint32_t TMMFHANDLE::nodes_to_read() const {
    const uint32_t tail = H->NODECOUNT(TAILN);
    const uint32_t head = H->NODECOUNT(-1);
    // The fixed 4096 of the standard geometry, whatever the region stores.
    return (head + static_cast<uint32_t>(STANDARD_NODES) - tail) % static_cast<uint32_t>(STANDARD_NODES);
}

int32_t TMMFHANDLE::item_size() {
    if (nodes_to_read() == 0) return 0;
    // A hostile geometry may make nodes too small to hold byte 40 at all.
    if (H->capacity() < offsetof(TSTREAMSAMPLE, BUF.ITEM_SIZE) + sizeof(int32_t)) return 0;
    void* payload = nullptr;
    if (peek_ptr(&payload) == 0) return 0;
    // Byte 40 of a sample record is its ITEM_SIZE. For a shorter payload the
    // four bytes are whatever the node holds there.
    int32_t item_size = 0;
    std::memcpy(&item_size, static_cast<const uint8_t*>(payload) + offsetof(TSTREAMSAMPLE, BUF.ITEM_SIZE), sizeof item_size);
    return item_size;
}

void TMMFHANDLE::start_counting() {
    // No number before the tail: nothing numbered was ever pushed there, so
    // the first numbered sample this reader sees should be sample 1, and a
    // later one means the writer lapped a reader that opened on an empty
    // stream. (A writer that stores no numbers gives 0s, which count nothing.)
    expected_ = next_sample_number(H->number_before_tail(TAILN));
}

void TMMFHANDLE::reset() {
    H->reset_tail(TAILN);
    start_counting();
}

void TMMFHANDLE::count_torn() {
    ++lost_;
    ++torn_;
    // The torn node stood for the sample expected; what follows it is
    // counted from the one after.
    if (expected_ != 0) expected_ = next_sample_number(expected_);
}

uint64_t TMMFHANDLE::lapped_before(uint64_t number) const {
    // A number below the one expected: the numbering started again (a writer
    // that found no number before the head); nothing is lost.
    return number != 0 && expected_ != 0 && number > expected_ ? samples_between(expected_, number) : 0;
}

uint64_t TMMFHANDLE::count_sample(uint64_t number) {
    const uint64_t lapped = lapped_before(number);
    lost_ += lapped;
    expected_ = number != 0 ? next_sample_number(number) : 0;
    return lapped;
}

uint32_t TMMFHANDLE::rewind(uint32_t COUNT) {
    const uint32_t went = H->rewind_tail(TAILN, COUNT);
    start_counting();
    return went;
}

sample_read TMMFHANDLE::take(void* BUF, void** BUFADDR, bool advance) {
    sample_read result;
    // Each torn copy moves the tail one node on: at most a ring of them.
    for (int32_t nodes = 0; nodes < H->ITEMS; ++nodes) {
        const node_view node = H->read_node(TAILN, BUF, MAX_SAMPLE_BYTES);
        if (node.kind == node_view::nothing) break;
        if (node.kind == node_view::torn) {
            H->pass_node(TAILN, node.position);
            ++result.lost;
            ++result.torn;
            count_torn();
            continue;
        }
        result.size = node.size;
        result.number = node.number;
        last_number_ = node.number;
        if (BUFADDR != nullptr) *BUFADDR = H->payload_at(node.position);
        result.lost += advance ? count_sample(node.number) : lapped_before(node.number);
        if (advance) H->pass_node(TAILN, node.position);
        break;
    }
    return result;
}

size_t TMMFHANDLE::read_batch(void* OUT, size_t STRIDE, size_t MAX, batch_sample* INFO) {
    if (OUT == nullptr || MAX == 0 || STRIDE < MAX_SAMPLE_BYTES) return 0;
    uint32_t position = 0, head = 0;
    if (!H->batch_bounds(TAILN, position, head)) return 0;
    auto* row = static_cast<uint8_t*>(OUT);
    size_t rows = 0;
    uint64_t torn_before = 0;
    uint32_t last = 0;
    bool passed = false;
    // Every node up to the head loaded once; at most a ring of them.
    for (int32_t nodes = 0; nodes < H->ITEMS && rows < MAX && position != head; ++nodes) {
        const uint32_t next = H->next_position(position);
        const node_view node = H->read_node_at(position, row, MAX_SAMPLE_BYTES);
        if (node.kind == node_view::nothing) break;
        // The head was loaded once: a writer that lapped us during the batch
        // may stand between us and that head, and the nodes past it are
        // older than those just read. A number below the one expected there
        // is such a node: the batch ends before it, at the writer's head.
        // (At the start of a batch it is a numbering begun again, as read()
        // takes it.)
        if (node.kind == node_view::sample && passed && node.number != 0 && expected_ != 0 && node.number < expected_)
            break;
        last = position;
        passed = true;
        position = next;
        if (node.kind == node_view::torn) {
            // The row is filled again by the next sample.
            count_torn();
            ++torn_before;
            continue;
        }
        const uint64_t lapped = count_sample(node.number);
        last_number_ = node.number;
        if (INFO != nullptr) INFO[rows] = {node.size, node.number, torn_before + lapped};
        torn_before = 0;
        ++rows;
        row += STRIDE;
    }
    // Once, after every copy of the batch (pass_node's release store).
    if (passed) H->pass_node(TAILN, last);
    return rows;
}

sample_read TMMFHANDLE::read_sample(void* BUF) {
    return BUF != nullptr ? take(BUF, nullptr, true) : sample_read{};
}

sample_read TMMFHANDLE::peek_sample(void* BUF) {
    return BUF != nullptr ? take(BUF, nullptr, false) : sample_read{};
}

uint32_t TMMFHANDLE::read(void* BUF) {
    return read_sample(BUF).size;
}

uint32_t TMMFHANDLE::peek(void* BUF) {
    return peek_sample(BUF).size;
}

uint32_t TMMFHANDLE::read_ptr(void** BUFADDR) {
    return BUFADDR != nullptr ? take(nullptr, BUFADDR, true).size : 0;
}

uint32_t TMMFHANDLE::peek_ptr(void** BUFADDR) {
    return BUFADDR != nullptr ? take(nullptr, BUFADDR, false).size : 0;
}

uint32_t TMMFHANDLE::write(const void* DATA, int32_t SIZE) {
    if (SIZE < 0 || static_cast<uint32_t>(SIZE) > MAX_SAMPLE_BYTES || (DATA == nullptr && SIZE > 0)) return 0;
    return H->PUSH(DATA, SIZE);
}

}  // namespace quorvel
