#include "uadmmf.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quorvel {

namespace {

constexpr size_t MAX_NAME = 255;

std::atomic_ref<uint32_t> shared_word(uint32_t* word) { return std::atomic_ref<uint32_t>(*word); }

std::atomic_ref<uint32_t> node_word(const uint8_t* node, uint32_t offset) {
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(const_cast<uint8_t*>(node) + offset));
}

// The fences of the node protocol. ThreadSanitizer does not model fences; it
// never sees two mappings of one region as the same memory anyway.
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wtsan"
#endif
void release_fence() { __atomic_thread_fence(__ATOMIC_RELEASE); }
void acquire_fence() { __atomic_thread_fence(__ATOMIC_ACQUIRE); }
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic pop
#endif

// A name whose backing file would be cut (254 bytes or more) would be backed
// by "NAME." or by NAME itself, maybe another program's file: refused, as a
// file system refuses a name too long for it.
void refuse_a_cut_name(const char* name) {
    const size_t length = name != nullptr ? std::strlen(name) : 0;
    if (length + 2 > MAX_NAME)
        throw region_error(ENAMETOOLONG, "the stream name is " + std::to_string(length) +
                                             " bytes long: its backing file, "
                                             "the name and \".#\", would be longer than " +
                                             std::to_string(MAX_NAME) + " bytes");
}

}  // namespace

std::string TUSEMMAPRINGBUF::stream_name(const char* name) {
    std::string stream(name != nullptr ? name : "");
    if (stream.size() > MAX_NAME) stream.resize(MAX_NAME);
    std::replace(stream.begin(), stream.end(), '\\', '/');
    return stream;
}

std::string TUSEMMAPRINGBUF::backing_file_of(const std::string& bufname) {
    std::string file = bufname + ".#";
    if (file.size() > MAX_NAME) file.resize(MAX_NAME);
    return file;
}

std::unique_ptr<TUSEMMAPRINGBUF> TUSEMMAPRINGBUF::INIT(const char* NAME, int32_t NODES, int32_t ITMSIZE, bool CREATE,
                                                       const std::function<void(char*)>& FIRST_HEADER) {
    std::unique_ptr<TUSEMMAPRINGBUF> ring(new TUSEMMAPRINGBUF());
    ring->BUFNAME = stream_name(NAME);
    ring->file_name_ = backing_file_of(ring->BUFNAME);
    refuse_a_cut_name(NAME);
    ring->DATAOFFSET = REGION_HEADER_SIZE;
    // A node is its size word and the item: "ITMSIZE" counts the 12 unused
    // bytes before the payload, so a node carries ITMSIZE - 12 payload bytes.
    ring->NODESIZE = static_cast<uint32_t>(ITMSIZE) + NODE_SIZE_WORD_BYTES;
    const uint32_t view_size = REGION_HEADER_SIZE + static_cast<uint32_t>(NODES) * ring->NODESIZE;
    if (NODES == 0) return ring;

    const uint64_t view =
        REGION_HEADER_SIZE + static_cast<uint64_t>(NODES) * (static_cast<int64_t>(ITMSIZE) + NODE_SIZE_WORD_BYTES);
    if (NODES < 0 || ITMSIZE < static_cast<int32_t>(NODE_PAYLOAD - NODE_SIZE_WORD_BYTES) || view > UINT32_MAX)
        throw region_error(EINVAL, "impossible ring geometry for " + ring->file_name_);

    // A new region: lay out its header in memory and let the platform publish
    // the whole file at once, so no opener ever sees it half made.
    TREGIONHEADER header{};
    header.DATAOFFSET = REGION_HEADER_SIZE;
    header.HEAD = REGION_HEADER_SIZE;
    header.NODES = NODES;
    header.XML[0] = 0;
    header.NODESIZE = ring->NODESIZE;
    std::fill(std::begin(header.TAIL), std::end(header.TAIL), REGION_HEADER_SIZE);
    header.TAILMAP = 0;
    // Without CREATE, MAP's open reports a missing file (ENOENT).
    // false: another creator was first (or a directory took the name); MAP
    // then opens, or refuses, what is there.
    if (CREATE && ::access(ring->file_name_.c_str(), F_OK) != 0 && errno == ENOENT) {
        if (FIRST_HEADER) FIRST_HEADER(header.XML);
        ring->created_ =
            create_backing_file(ring->file_name_, &header, sizeof header, ring->NODESIZE, CREATED_NODE_BLOCKS);
    }

    ring->HMMF = mapped_file::MAP(ring->file_name_, view_size);
    ring->PMAP = ring->HMMF.view();
    ring->load_geometry();
    // The file's blocks exist but no page of it does yet: fault them all in
    // now, so that the first lap costs what later laps cost rather than a
    // fault in every few writes.
    if (ring->created_) ring->prefault();
    return ring;
}

std::unique_ptr<TUSEMMAPRINGBUF> TUSEMMAPRINGBUF::ATTACH(const char* NAME, bool WRITABLE) {
    std::unique_ptr<TUSEMMAPRINGBUF> ring(new TUSEMMAPRINGBUF());
    ring->BUFNAME = stream_name(NAME);
    ring->file_name_ = backing_file_of(ring->BUFNAME);
    refuse_a_cut_name(NAME);
    ring->HMMF = mapped_file::map_whole(ring->file_name_, WRITABLE, REGION_HEADER_SIZE);
    ring->PMAP = ring->HMMF.view();
    ring->load_geometry();
    return ring;
}

void TUSEMMAPRINGBUF::load_geometry() {
    auto* region = reinterpret_cast<TREGIONHEADER*>(PMAP);
    PHEAD = &region->HEAD;
    for (int n = 0; n < MAX_READERS; ++n) PTAIL[n] = &region->TAIL[n];
    PTAILMAP = &region->TAILMAP;
    for (int i = 0; i < RESERVED_WORDS; ++i) PUNUSED[i] = &region->RESERVED[i];
    PXML = region->XML;

    // The stored geometry governs the ring, and it is input like any other
    // byte of the region: refuse one that is no ring or reaches past the view.
    const uint32_t offset = shared_word(&region->DATAOFFSET).load(std::memory_order_relaxed);
    const int32_t items =
        static_cast<int32_t>(shared_word(reinterpret_cast<uint32_t*>(&region->NODES)).load(std::memory_order_relaxed));
    const uint32_t node_size = shared_word(&region->NODESIZE).load(std::memory_order_relaxed);
    const uint64_t end = static_cast<uint64_t>(offset) + static_cast<uint64_t>(items) * node_size;
    if (offset < REGION_HEADER_SIZE || items < 1 || node_size < NODE_PAYLOAD || (offset & 3u) != 0 ||
        (node_size & 3u) != 0 || end > UINT32_MAX) {
        throw region_error(EINVAL, "refusing " + file_name_ +
                                       ": its stored ring geometry is impossible: not a stream region; remove it");
    }
    if (end > HMMF.size()) {
        throw region_error(EINVAL,
                           "refusing " + file_name_ + ": its stored ring geometry exceeds the file (it needs " +
                               std::to_string(end) + " bytes, " + std::to_string(HMMF.size()) +
                               " are mapped): a file cut short by another program makes the processes that map "
                               "it die of SIGBUS; remove it (quorvel rm --force NAME) and open the stream again");
    }
    DATAOFFSET = offset;
    ITEMS = items;
    NODESIZE = node_size;
    DATASIZE = static_cast<uint32_t>(items) * node_size;
    last_node_ = DATASIZE - NODESIZE;
    node_divisor_ = UINT64_MAX / NODESIZE + 1;
    writers_.bind(region, &HMMF, file_name_);
    slots_.bind(region, &HMMF);
}

TUSEMMAPRINGBUF::~TUSEMMAPRINGBUF() {
    writers_.leave();
    HMMF.UNMAP();
}

template <class Fill>
uint32_t TUSEMMAPRINGBUF::push_node(int32_t size, Fill&& fill) {
    if (PMAP == nullptr || size < 0 || static_cast<uint32_t>(size) > capacity()) {
        errno = EINVAL;
        return 0;
    }
    if (!writers_.lock()) return 0;
    // [LOCK] holding the lock, the last holder's stores are visible.
    uint32_t head = shared_word(PHEAD).load(std::memory_order_relaxed);
    uint32_t written = 0;
    if (node_in_area(head)) {
        uint64_t number = next_sample_number(number_at(previous(head)));
        if (writers_.took_over()) {
            // [SEQ1] The dead holder stored its node's number, the last of
            // the node, and died before it moved the head: the sample is
            // published (readers take it by its number), so the head moves
            // past it and this push writes the node after it.
            if (number_at(head) == number) {
                head = advance(head);
                shared_word(PHEAD).store(head, std::memory_order_release);  // [HEAD]
                number = next_sample_number(number);
            }
        }
        uint8_t* node = PMAP + head;
        const uint64_t old_number = number_at(head);
        auto low = node_word(node, NODE_NUMBER_LOW);
        low.store(0, std::memory_order_relaxed);
        // [SEQ0] the 0 above is visible to any reader that sees a byte below.
        release_fence();
        node_word(node, NODE_NUMBER_HIGH).store(static_cast<uint32_t>(number >> 32), std::memory_order_relaxed);
        node_word(node, NODE_SIZE_WORD).store(static_cast<uint32_t>(size), std::memory_order_relaxed);
        fill(node + NODE_PAYLOAD, node_number(head - DATAOFFSET), old_number, number);
        // [SEQ1] publishes the size word, high half and payload above.
        low.store(static_cast<uint32_t>(number), std::memory_order_release);
        // [HEAD] publishes the node.
        shared_word(PHEAD).store(advance(head), std::memory_order_release);
        written = node_number(head);
    }
    writers_.unlock();
    if (written == 0) {
        errno = EINVAL;
        return 0;
    }
    // [WAKE] after the head store; see sleep_until_written. The swap also
    // clears the bit of a reader that died asleep.
    if (shared_word(PUNUSED[SLEEPING_READERS_WORD]).exchange(0, std::memory_order_acq_rel) != 0)
        wake_word_sleepers(PHEAD);
    return written;
}

uint32_t TUSEMMAPRINGBUF::PUSH(const void* DATA, int32_t SIZE) {
    return push_node(SIZE, [&](uint8_t* payload, uint32_t, uint64_t, uint64_t) {
        if (SIZE > 0) std::memcpy(payload, DATA, static_cast<size_t>(SIZE));
    });
}

uint32_t TUSEMMAPRINGBUF::push_zeroed(const void* data, uint32_t used, int32_t size_in, zero_notes& notes) {
    if (size_in < 0 || used > static_cast<uint32_t>(size_in) || (data == nullptr && used > 0)) {
        errno = EINVAL;
        return 0;
    }
    const auto size = static_cast<uint32_t>(size_in);
    return push_node(size_in, [&](uint8_t* payload, uint32_t index, uint64_t old_number, uint64_t number) {
        if (notes.size() <= index) notes.resize(std::max<size_t>(index + 1, static_cast<size_t>(std::max(ITEMS, 1))));
        zero_note& note = notes[index];
        // What the node holds zero already, if it is still the one we wrote.
        const bool known = note.number != 0 && note.number == old_number && note.from < note.to;
        const uint32_t from = known ? note.from : size, to = known ? note.to : size;
        if (used > 0) std::memcpy(payload, data, used);
        // Zero [used, size) but for [from, to).
        const uint32_t first_end = std::max(used, std::min(from, size));
        if (first_end > used) std::memset(payload + used, 0, first_end - used);
        const uint32_t second = std::max(first_end, std::min(to, size));
        if (second < size) std::memset(payload + second, 0, size - second);
        // Zero now from used to size, and on to the known span's end when it reached size.
        note.number = number;
        note.from = used;
        note.to = known && from <= size ? std::max(size, to) : size;
    });
}

std::string TUSEMMAPRINGBUF::push_refusal(int error) {
    switch (error) {
        case ETIMEDOUT:
            return "another live writer has held the stream's writer lock for " +
                   std::to_string(std::chrono::duration_cast<std::chrono::seconds>(WRITER_LOCK_BOUND).count()) +
                   " s without finishing its push (quorvel info names the holder)";
        case EINVAL: return "the size is out of range, or the stored head word names no node of the ring";
        default: return std::string("no writer identity to be had: ") + std::strerror(error);
    }
}

word_wait TUSEMMAPRINGBUF::sleep_until_written(int32_t ntail, int64_t timeout_ns) {
    uint32_t* tail = tail_word(ntail);
    if (tail == nullptr || PMAP == nullptr) return word_wait::timed_out;
    return sleep_until_written(ntail, shared_word(tail).load(std::memory_order_relaxed), timeout_ns);
}

word_wait TUSEMMAPRINGBUF::sleep_until_written(int32_t ntail, uint32_t position, int64_t timeout_ns) {
    if (tail_word(ntail) == nullptr || PMAP == nullptr) return word_wait::timed_out;
    auto sleeping = shared_word(PUNUSED[SLEEPING_READERS_WORD]);
    const uint32_t bit = 1u << ntail;
    // [WAKE] the bit before the look at the head, set anew for every sleep:
    // a writer whose swap came first cleared it, and its head store is
    // visible below.
    sleeping.fetch_or(bit, std::memory_order_acq_rel);
    const uint32_t head = shared_word(PHEAD).load(std::memory_order_acquire);
    word_wait outcome = word_wait::changed;
    // A reader one past the head took the node there by its number: it has
    // nothing to read either.
    if (head == position || advance(head) == position) outcome = sleep_on_word(PHEAD, head, timeout_ns);
    sleeping.fetch_and(~bit, std::memory_order_relaxed);
    return outcome;
}

void TUSEMMAPRINGBUF::wake_sleepers() const {
    if (PMAP != nullptr) wake_word_sleepers(PHEAD);
}

uint64_t TUSEMMAPRINGBUF::number_at(uint32_t position) const {
    const uint8_t* node = PMAP + position;
    // [SEQ1] a non-zero low half brings its high half with it.
    const uint32_t low = node_word(node, NODE_NUMBER_LOW).load(std::memory_order_acquire);
    if (low == 0) return 0;
    return (static_cast<uint64_t>(node_word(node, NODE_NUMBER_HIGH).load(std::memory_order_relaxed)) << 32) | low;
}

uint64_t TUSEMMAPRINGBUF::number_before_tail(int32_t ntail) const {
    if (PMAP == nullptr) return 0;
    uint32_t* word = tail_word(ntail);
    // [HEAD] the node before a head we have seen is complete.
    const uint32_t position = shared_word(word != nullptr ? word : PHEAD).load(std::memory_order_acquire);
    return node_in_area(position) ? number_at(previous(position)) : 0;
}

bool TUSEMMAPRINGBUF::tail_node(int32_t ntail, uint32_t& position) const {
    // Slot -1 reads through the head: it never has anything to read.
    uint32_t* tail = tail_word(ntail);
    if (tail == nullptr || PMAP == nullptr) return false;
    // [HEAD] the node behind a head we have seen move is completely written.
    const uint32_t head = shared_word(PHEAD).load(std::memory_order_acquire);
    position = shared_word(tail).load(std::memory_order_relaxed);
    return position != head && node_in_area(position);
}

uint32_t TUSEMMAPRINGBUF::tail_now(int32_t ntail) const {
    if (PMAP == nullptr) return 0;
    uint32_t* word = tail_word(ntail);
    // [TAIL], or [HEAD] for -1.
    return shared_word(word != nullptr ? word : PHEAD).load(std::memory_order_acquire);
}

uint32_t TUSEMMAPRINGBUF::head_now() const {
    // [HEAD]
    return PMAP != nullptr ? shared_word(PHEAD).load(std::memory_order_acquire) : 0;
}

node_view TUSEMMAPRINGBUF::read_node_at(uint32_t position, void* buf, uint32_t max_size, uint32_t copy_bytes) const {
    node_view view;
    const uint8_t* node = PMAP + position;
    auto low = node_word(node, NODE_NUMBER_LOW);
    // [SEQ1] a non-zero low half: that write's size, high half and payload
    // are visible below.
    const uint32_t low_before = low.load(std::memory_order_acquire);  // [SEQ1]
    const uint32_t high = node_word(node, NODE_NUMBER_HIGH).load(std::memory_order_relaxed);
    const uint32_t size = node_word(node, NODE_SIZE_WORD).load(std::memory_order_relaxed);
    const bool readable = size != 0 && size <= max_size && size <= capacity();
    if (readable && buf != nullptr) std::memcpy(buf, node + NODE_PAYLOAD, std::min(size, copy_bytes));
    // [SEQ0] if anything read above came from a rewrite, the loads below see
    // at least its zeroed low half and the head standing on this node.
    acquire_fence();
    // A changed low half is a rewrite during the copy. A zero one is a writer
    // that stores no numbers, or a rewrite still under way, which holds the
    // head on this node. [HEAD] a head past this node (a finished rewrite)
    // brings its new low half.
    const bool rewriting = low_before == 0 && shared_word(PHEAD).load(std::memory_order_acquire) == position;  // [HEAD]
    const uint32_t low_after = low.load(std::memory_order_relaxed);
    view.position = position;
    if (low_before != low_after || rewriting) {
        view.kind = node_view::torn;
        return view;
    }
    if (!readable) return view;
    view.kind = node_view::sample;
    view.size = size;
    view.number = low_before == 0 ? 0 : (static_cast<uint64_t>(high) << 32) | low_before;
    return view;
}

void TUSEMMAPRINGBUF::set_tail(int32_t ntail, uint32_t position) {
    uint32_t* tail = tail_word(ntail);
    // [TAIL] after the copies: nobody may take a node for consumed before it is.
    if (tail != nullptr && PMAP != nullptr) shared_word(tail).store(position, std::memory_order_release);
}

bool sample_still_valid(const void* payload, uint64_t number) {
    if (number == 0) return true;
    const auto* node = static_cast<const uint8_t*>(payload) - NODE_PAYLOAD;
    // [SEQ0] the caller's reads of the payload come before the load below.
    acquire_fence();
    return node_word(node, NODE_NUMBER_LOW).load(std::memory_order_relaxed) == static_cast<uint32_t>(number);
}

uint32_t TUSEMMAPRINGBUF::unread_count(int32_t ntail) const {
    if (PMAP == nullptr) return 0;
    uint32_t* tail = tail_word(ntail);
    if (tail == nullptr) return 0;
    // [HEAD] and [TAIL]: positions as their writers published them.
    const uint32_t head = shared_word(PHEAD).load(std::memory_order_acquire);
    const uint32_t at = shared_word(tail).load(std::memory_order_acquire);  // [TAIL]
    if (!node_in_area(head) || !node_in_area(at)) return 0;
    if (one_past_head(at, head)) return 0;
    return (head >= at ? head - at : DATASIZE - (at - head)) / NODESIZE;
}

bool TUSEMMAPRINGBUF::one_past_head(uint32_t tail, uint32_t head) const {
    if (tail == head || advance(head) != tail) return false;
    // A reader a whole ring behind but one has the sample after the one at
    // the head at its tail; one that took the node at the head by its number
    // finds a lap older node there, or one never written.
    const uint64_t at_head = number_at(head);
    return at_head != 0 && number_at(tail) != next_sample_number(at_head);
}

bool TUSEMMAPRINGBUF::next_node(int32_t ntail, uint32_t& position, uint32_t& size) const {
    if (!tail_node(ntail, position)) return false;
    size = shared_word(reinterpret_cast<uint32_t*>(PMAP + position + NODE_SIZE_WORD)).load(std::memory_order_relaxed);
    // 0 is a node not yet written; above the capacity is no node at all.
    return size != 0 && size <= capacity();
}

uint32_t TUSEMMAPRINGBUF::POP(void* BUF, int32_t NTAIL) {
    uint32_t position = 0, size = 0;
    if (!next_node(NTAIL, position, size)) return 0;
    std::memcpy(BUF, PMAP + position + NODE_PAYLOAD, size);
    // [TAIL] after the copy: nobody may take the node for consumed before it is.
    shared_word(PTAIL[NTAIL]).store(advance(position), std::memory_order_release);
    return size;
}

uint32_t TUSEMMAPRINGBUF::POPPTR(void** BUFADDR, int32_t NTAIL) {
    uint32_t position = 0, size = 0;
    if (!next_node(NTAIL, position, size)) return 0;
    *BUFADDR = PMAP + position + NODE_PAYLOAD;
    // [TAIL]
    shared_word(PTAIL[NTAIL]).store(advance(position), std::memory_order_release);
    return size;
}

uint32_t TUSEMMAPRINGBUF::PEEK(void* BUF, int32_t NTAIL) {
    uint32_t position = 0, size = 0;
    if (!next_node(NTAIL, position, size)) return 0;
    std::memcpy(BUF, PMAP + position + NODE_PAYLOAD, size);
    return size;
}

uint32_t TUSEMMAPRINGBUF::PEEKPTR(void** BUFADDR, int32_t NTAIL) {
    uint32_t position = 0, size = 0;
    if (!next_node(NTAIL, position, size)) return 0;
    *BUFADDR = PMAP + position + NODE_PAYLOAD;
    return size;
}

uint32_t TUSEMMAPRINGBUF::NODECOUNT(int32_t NTAIL) const {
    if (PMAP == nullptr) return 0;
    uint32_t* word = tail_word(NTAIL);
    if (word == nullptr) word = PHEAD;
    // [HEAD] or [TAIL], whichever word it is.
    return node_number(shared_word(word).load(std::memory_order_acquire));
}

uint32_t TUSEMMAPRINGBUF::rewind_tail(int32_t ntail, uint32_t count) {
    uint32_t* tail = tail_word(ntail);
    if (tail == nullptr || PMAP == nullptr) return 0;
    // [HEAD] the nodes behind the head are complete.
    const uint32_t head = shared_word(PHEAD).load(std::memory_order_acquire);
    if (!node_in_area(head)) return 0;
    const uint32_t limit = std::min(count, static_cast<uint32_t>(ITEMS) - 1u);
    uint32_t position = head, went = 0;
    while (went < limit) {
        const uint32_t before = previous(position);
        const uint32_t size =
            shared_word(reinterpret_cast<uint32_t*>(PMAP + before + NODE_SIZE_WORD)).load(std::memory_order_relaxed);
        // What a read would not hand out stops the way back.
        if (size == 0 || size > capacity()) break;
        position = before;
        ++went;
    }
    // [TAIL]
    shared_word(tail).store(position, std::memory_order_release);
    return went;
}

}  // namespace quorvel
