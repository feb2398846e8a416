#include "uadmmf.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace quorvel {

namespace {

constexpr size_t MAX_NAME = 255;

std::atomic_ref<uint32_t> shared_word(uint32_t* word) {
    return std::atomic_ref<uint32_t>(*word);
}

// The byte of the backing file whose lock stands for "slot n is held by a
// live handle": the first byte of tail word n. A lock is kernel state, never
// a byte of the file, and the kernel drops it however its holder ends.
struct flock slot_lock(int32_t n, short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off_t>(offsetof(TREGIONHEADER, TAIL) + 4 * static_cast<size_t>(n));
    lock.l_len = 1;
    return lock;
}

}  // namespace

std::string TUSEMMAPRINGBUF::stream_name(const char* NAME) {
    std::string name(NAME != nullptr ? NAME : "");
    if (name.size() > MAX_NAME) name.resize(MAX_NAME);
    std::replace(name.begin(), name.end(), '\\', '/');
    return name;
}

std::string TUSEMMAPRINGBUF::backing_file_of(const std::string& BUFNAME) {
    std::string file = BUFNAME + ".#";
    if (file.size() > MAX_NAME) file.resize(MAX_NAME);
    return file;
}

std::unique_ptr<TUSEMMAPRINGBUF> TUSEMMAPRINGBUF::INIT(const char* NAME, int32_t NODES, int32_t ITMSIZE,
                                                      bool CREATE) {
    std::unique_ptr<TUSEMMAPRINGBUF> ring(new TUSEMMAPRINGBUF());
    ring->BUFNAME = stream_name(NAME);
    ring->file_name_ = backing_file_of(ring->BUFNAME);
    ring->DATAOFFSET = REGION_HEADER_SIZE;
    ring->NODESIZE = static_cast<uint32_t>(ITMSIZE) + 4u;
    ring->view_size_ = REGION_HEADER_SIZE + static_cast<uint32_t>(NODES) * ring->NODESIZE;
    if (NODES == 0) return ring;

    const uint64_t view = REGION_HEADER_SIZE + static_cast<uint64_t>(NODES) * (static_cast<int64_t>(ITMSIZE) + 4);
    if (NODES < 0 || ITMSIZE < static_cast<int32_t>(NODE_PAYLOAD - 4) || view > UINT32_MAX)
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
    if (CREATE && ::access(ring->file_name_.c_str(), F_OK) != 0 && errno == ENOENT)
        create_backing_file(ring->file_name_, &header, sizeof header, ring->NODESIZE, CREATED_NODE_BLOCKS);

    ring->PMAP = static_cast<uint8_t*>(MAP(ring->file_name_, ring->view_size_, ring->HMMF));
    ring->load_geometry();
    return ring;
}

std::unique_ptr<TUSEMMAPRINGBUF> TUSEMMAPRINGBUF::ATTACH(const char* NAME, bool WRITABLE) {
    std::unique_ptr<TUSEMMAPRINGBUF> ring(new TUSEMMAPRINGBUF());
    ring->BUFNAME = stream_name(NAME);
    ring->file_name_ = backing_file_of(ring->BUFNAME);
    uint64_t file_size = 0;
    ring->HMMF = open_backing_file(ring->file_name_, WRITABLE, file_size);
    if (file_size < REGION_HEADER_SIZE || file_size > UINT32_MAX) {
        ::close(ring->HMMF);
        ring->HMMF = -1;
        throw region_error(EINVAL, "refusing " + ring->file_name_ + ": not the size of a stream region: remove it if it is no stream's");
    }
    ring->view_size_ = static_cast<uint32_t>(file_size);
    ring->PMAP = static_cast<uint8_t*>(map_view(ring->HMMF, ring->view_size_, WRITABLE, ring->file_name_));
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
    const int32_t items = static_cast<int32_t>(shared_word(reinterpret_cast<uint32_t*>(&region->NODES)).load(std::memory_order_relaxed));
    const uint32_t node_size = shared_word(&region->NODESIZE).load(std::memory_order_relaxed);
    const uint64_t end = static_cast<uint64_t>(offset) + static_cast<uint64_t>(items) * node_size;
    if (offset < REGION_HEADER_SIZE || items < 1 || node_size < NODE_PAYLOAD || (offset & 3u) != 0 ||
        (node_size & 3u) != 0 || end > UINT32_MAX) {
        throw region_error(EINVAL, "refusing " + file_name_ + ": its stored ring geometry is impossible: not a stream region; remove it");
    }
    if (end > view_size_) {
        throw region_error(EINVAL, "refusing " + file_name_ + ": its stored ring geometry exceeds the file (it needs " +
                                       std::to_string(end) + " bytes, " + std::to_string(view_size_) +
                                       " are mapped): a file cut short by another program makes the processes that map "
                                       "it die of SIGBUS; remove it (quorvel rm) and open the stream again");
    }
    DATAOFFSET = offset;
    ITEMS = items;
    NODESIZE = node_size;
    DATASIZE = static_cast<uint32_t>(items) * node_size;
    last_node_ = DATASIZE - NODESIZE;
    node_divisor_ = UINT64_MAX / NODESIZE + 1;
}

TUSEMMAPRINGBUF::~TUSEMMAPRINGBUF() {
    UNMAP(PMAP, view_size_, HMMF);
}

uint32_t* TUSEMMAPRINGBUF::tail_word(int32_t NTAIL) const {
    return static_cast<uint32_t>(NTAIL) < MAX_READERS ? PTAIL[NTAIL] : nullptr;
}

uint32_t TUSEMMAPRINGBUF::PUSH(const void* DATA, int32_t SIZE) {
    if (PMAP == nullptr || SIZE < 0 || static_cast<uint32_t>(SIZE) > capacity()) return 0;
    // Only the writer stores the head, so its own load needs no order.
    const uint32_t head = shared_word(PHEAD).load(std::memory_order_relaxed);
    if (!node_in_area(head)) return 0;
    uint8_t* node = PMAP + head;
    shared_word(reinterpret_cast<uint32_t*>(node + NODE_SIZE_WORD)).store(static_cast<uint32_t>(SIZE), std::memory_order_relaxed);
    if (SIZE > 0) std::memcpy(node + NODE_PAYLOAD, DATA, static_cast<size_t>(SIZE));
    // Publishes the size word and payload above; pairs with the acquire
    // load of the head in next_node().
    shared_word(PHEAD).store(advance(head), std::memory_order_release);
    return node_number(head);
}

bool TUSEMMAPRINGBUF::next_node(int32_t NTAIL, uint32_t& position, uint32_t& size) const {
    // Slot -1 reads through the head: it never has anything to read.
    uint32_t* tail = tail_word(NTAIL);
    if (tail == nullptr || PMAP == nullptr) return false;
    // Pairs with the release store of the head in PUSH: the node behind a
    // head we have seen move is completely written.
    const uint32_t head = shared_word(PHEAD).load(std::memory_order_acquire);
    position = shared_word(tail).load(std::memory_order_relaxed);
    if (position == head || !node_in_area(position)) return false;
    size = shared_word(reinterpret_cast<uint32_t*>(PMAP + position + NODE_SIZE_WORD)).load(std::memory_order_relaxed);
    // 0 is a node not yet written; above the capacity is no node at all.
    return size != 0 && size <= capacity();
}

uint32_t TUSEMMAPRINGBUF::POP(void* BUF, int32_t NTAIL) {
    uint32_t position = 0, size = 0;
    if (!next_node(NTAIL, position, size)) return 0;
    std::memcpy(BUF, PMAP + position + NODE_PAYLOAD, size);
    // After the copy: nobody may take the node for consumed before it is.
    shared_word(PTAIL[NTAIL]).store(advance(position), std::memory_order_release);
    return size;
}

uint32_t TUSEMMAPRINGBUF::POPPTR(void** BUFADDR, int32_t NTAIL) {
    uint32_t position = 0, size = 0;
    if (!next_node(NTAIL, position, size)) return 0;
    *BUFADDR = PMAP + position + NODE_PAYLOAD;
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
    return node_number(shared_word(word).load(std::memory_order_acquire));
}

void TUSEMMAPRINGBUF::reset_tail(int32_t NTAIL) {
    uint32_t* tail = tail_word(NTAIL);
    if (tail == nullptr || PMAP == nullptr) return;
    shared_word(tail).store(shared_word(PHEAD).load(std::memory_order_acquire), std::memory_order_release);
}

uint32_t TUSEMMAPRINGBUF::rewind_tail(int32_t NTAIL, uint32_t COUNT) {
    uint32_t* tail = tail_word(NTAIL);
    if (tail == nullptr || PMAP == nullptr) return 0;
    // Pairs with the release store of the head in PUSH, as in next_node().
    const uint32_t head = shared_word(PHEAD).load(std::memory_order_acquire);
    if (!node_in_area(head)) return 0;
    const uint32_t last = DATAOFFSET + last_node_;
    const uint32_t limit = std::min(COUNT, static_cast<uint32_t>(ITEMS) - 1u);
    uint32_t position = head, went = 0;
    while (went < limit) {
        const uint32_t before = position == DATAOFFSET ? last : position - NODESIZE;
        const uint32_t size = shared_word(reinterpret_cast<uint32_t*>(PMAP + before + NODE_SIZE_WORD)).load(std::memory_order_relaxed);
        // What next_node() would not read stops the way back.
        if (size == 0 || size > capacity()) break;
        position = before;
        ++went;
    }
    // Pairs with the acquire load of the tail in NODECOUNT.
    shared_word(tail).store(position, std::memory_order_release);
    return went;
}

bool TUSEMMAPRINGBUF::try_lock_slot(int32_t n) const {
    struct flock lock = slot_lock(n, F_WRLCK);
    return ::fcntl(HMMF, F_OFD_SETLK, &lock) == 0;
}

void TUSEMMAPRINGBUF::unlock_slot(int32_t n) const {
    struct flock lock = slot_lock(n, F_UNLCK);
    ::fcntl(HMMF, F_OFD_SETLK, &lock);
}

int32_t TUSEMMAPRINGBUF::ACQUIRETAIL(bool B_RESET) {
    if (PMAP == nullptr) return -1;
    auto map = shared_word(PTAILMAP);
    uint32_t skipped = 0;  // free slots whose lock another opener holds
    uint32_t bits = map.load(std::memory_order_acquire);
    for (;;) {
        const uint32_t free_slots = ~(bits | skipped) & TAIL_MAP_SLOTS;
        if (free_slots == 0) return -1;
        const int32_t n = std::countr_zero(free_slots);
        // The lock first, then the bit: a set bit whose lock nobody holds can
        // then only belong to a holder that is gone. A free bit with its lock
        // held is an opener between the two steps, or a closer between them.
        if (!try_lock_slot(n)) {
            skipped |= 1u << n;
            bits = map.load(std::memory_order_acquire);
            continue;
        }
        // Pairs with the fetch_and in RELEASETAIL and other openers' CAS.
        if (map.compare_exchange_strong(bits, bits | (1u << n), std::memory_order_acq_rel, std::memory_order_acquire)) {
            if (B_RESET) reset_tail(n);
            return n;
        }
        unlock_slot(n);
    }
}

void TUSEMMAPRINGBUF::RELEASETAIL(int32_t NTAIL) {
    if (PMAP == nullptr || static_cast<uint32_t>(NTAIL) >= MAX_READERS) return;
    // The bit before the lock, the reverse of ACQUIRETAIL.
    shared_word(PTAILMAP).fetch_and(~(1u << NTAIL), std::memory_order_release);
    unlock_slot(NTAIL);
}

slot_state TUSEMMAPRINGBUF::slot_state_of(int32_t n) const {
    if (PMAP == nullptr || static_cast<uint32_t>(n) >= MAX_READERS) return slot_state::free;
    if ((shared_word(PTAILMAP).load(std::memory_order_acquire) & (1u << n)) == 0) return slot_state::free;
    struct flock lock = slot_lock(n, F_WRLCK);
    if (::fcntl(HMMF, F_OFD_GETLK, &lock) != 0) return slot_state::live;
    return lock.l_type == F_UNLCK ? slot_state::dead : slot_state::live;
}

int32_t TUSEMMAPRINGBUF::reclaim_dead_tail() {
    if (PMAP == nullptr) return -1;
    auto map = shared_word(PTAILMAP);
    for (int32_t n = 0; n < MAX_READERS; ++n) {
        if ((map.load(std::memory_order_acquire) & (1u << n)) == 0) continue;
        // Whoever gets the lock of a taken slot is its holder from now on:
        // of two reclaimers only one can.
        if (!try_lock_slot(n)) continue;
        // Its holder may have closed meanwhile and cleared the bit: set it
        // again, we hold the lock either way.
        map.fetch_or(1u << n, std::memory_order_acq_rel);
        reset_tail(n);
        return n;
    }
    return -1;
}

bool TUSEMMAPRINGBUF::release_dead_tail(int32_t n) {
    if (PMAP == nullptr || static_cast<uint32_t>(n) >= MAX_READERS) return false;
    auto map = shared_word(PTAILMAP);
    if ((map.load(std::memory_order_acquire) & (1u << n)) == 0) return false;
    // Holding the lock makes us the slot's holder for a moment, so no
    // reclaimer can take it between our look and the release.
    if (!try_lock_slot(n)) return false;
    const uint32_t before = map.fetch_and(~(1u << n), std::memory_order_acq_rel);
    unlock_slot(n);
    return (before & (1u << n)) != 0;
}

void TUSEMMAPRINGBUF::force_release(int32_t n) {
    if (PMAP == nullptr || static_cast<uint32_t>(n) >= MAX_READERS) return;
    shared_word(PTAILMAP).fetch_and(~(1u << n), std::memory_order_release);
}

}  // namespace quorvel
