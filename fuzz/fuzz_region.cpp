// An arbitrary region header and node area over a small ring, then open,
// every ring operation and every export, with other processes' stores
// stood in for by pokes into the mapping between operations.
//
// Input: a script length byte L, L script bytes, then the region image
// (8192 header bytes, then the 16 x 512-byte node area), zero where the
// input ends. Each script step is an opcode byte and a 16-bit argument.
//
// Properties: a geometry the open accepts lies inside the view; each
// operation changes only the region bytes it owns (the head word, the
// writer lock, the next-writer and sleepers' words and the node it writes, a
// tail word, the tail map, the XML area and the header generation), and a
// refused one nothing but the writer lock it took and dropped; a length returned is at most the payload
// capacity (at most a 2604-byte record through the exports, whatever the
// stored node size), a payload address lies inside the node area, and copies
// land in caller buffers of exactly the capacity (2604 bytes for the
// exports) that end at an inaccessible page. The mapping is fenced by
// inaccessible pages where the address space allows, so a stray access past
// either end faults.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quorvel32.h"
#include "uadrtl.h"

using namespace quorvel;

namespace {

constexpr int32_t NODES = 16;
// 512-byte nodes: the view is four whole pages, room enough for a stored
// geometry of nodes larger than a 2604-byte record (2 of 4096 bytes, say).
constexpr int32_t ITEMSIZE = 508;
constexpr uint32_t VIEW = REGION_HEADER_SIZE + NODES * (ITEMSIZE + 4);
constexpr uint32_t TAILMAP_WORD = offsetof(TREGIONHEADER, TAILMAP);
constexpr uint32_t XML_START = offsetof(TREGIONHEADER, XML);

void require(bool condition) {
    if (!condition) std::abort();
}

uint32_t tail_word(int32_t slot) { return offsetof(TREGIONHEADER, TAIL) + 4 * static_cast<uint32_t>(slot); }

// The lowest descriptor number free: equal before and after a step when the
// step left no descriptor open.
int lowest_free_descriptor() {
    int fd = ::dup(0);
    ::close(fd);
    return fd;
}

struct Backing {
    std::string directory, stream, file;
    Backing() {
        char pattern[] = "/tmp/quorvel-fuzz-region-XXXXXX";
        require(::mkdtemp(pattern) != nullptr);
        directory = pattern;
        stream = directory + "/s";
        file = stream + ".#";
    }
    ~Backing() {
        ::unlink(file.c_str());
        ::rmdir(directory.c_str());
    }
    void write(const std::vector<uint8_t>& image) const {
        // Rewritten in place: the file keeps its blocks from run to run.
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        require(fd >= 0 && ::pwrite(fd, image.data(), image.size(), 0) == static_cast<ssize_t>(image.size()));
        ::close(fd);
    }
};

// Inaccessible pages right before and after the view, when nothing else is
// mapped there.
struct Fence {
    void* pages[2] = {};
    explicit Fence(uint8_t* view) {
        const long page = ::sysconf(_SC_PAGESIZE);
        uint8_t* at[2] = {view - page, view + VIEW};
        for (int i = 0; i < 2; ++i) {
            void* p = ::mmap(at[i], static_cast<size_t>(page), PROT_NONE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
            pages[i] = p == at[i] ? p : nullptr;
            if (p != MAP_FAILED && p != at[i]) ::munmap(p, static_cast<size_t>(page));
        }
    }
    ~Fence() {
        for (void* p : pages)
            if (p != nullptr) ::munmap(p, static_cast<size_t>(::sysconf(_SC_PAGESIZE)));
    }
};

// A caller's buffer of exactly SIZE bytes that ends where an inaccessible
// page begins: a copy one byte too long faults.
class GuardedBuffer {
public:
    explicit GuardedBuffer(size_t size) {
        const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        usable_ = (size + page - 1) / page * page;
        void* p = ::mmap(nullptr, usable_ + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        require(p != MAP_FAILED);
        base_ = static_cast<uint8_t*>(p);
        require(::mprotect(base_ + usable_, page, PROT_NONE) == 0);
        data_ = base_ + usable_ - size;
    }
    ~GuardedBuffer() { ::munmap(base_, usable_ + static_cast<size_t>(::sysconf(_SC_PAGESIZE))); }
    GuardedBuffer(const GuardedBuffer&) = delete;
    GuardedBuffer& operator=(const GuardedBuffer&) = delete;
    uint8_t* data() const { return data_; }

private:
    uint8_t* base_ = nullptr;
    uint8_t* data_ = nullptr;
    size_t usable_ = 0;
};

// What the C interface promises every caller's buffer holds, whatever the
// region stores.
constexpr uint32_t RECORD = sizeof(TSTREAMSAMPLE);

class Run {
public:
    explicit Run(TMMFHANDLE& handle) : handle_(handle), ring_(*handle.H), before_(VIEW) {}

    void step(uint8_t opcode, uint16_t argument) {
        std::memcpy(before_.data(), ring_.PMAP, VIEW);
        allowed_.clear();
        const int32_t slot = static_cast<int32_t>(argument % 20) - 2;  // -2 .. 17
        const uint32_t capacity = ring_.capacity();
        QVHANDLE h = &handle_;
        switch (opcode % 24) {
            case 0: push(static_cast<int16_t>(argument), false); break;
            case 1: push(static_cast<int16_t>(argument), true); break;
            // The ring's own operations promise copies of up to its capacity;
            // the exports never more than a record.
            case 2: copy_out([&](void* b) { return ring_.POP(b, slot); }, slot, capacity); break;
            case 3: copy_out([&](void* b) { return ring_.PEEK(b, slot); }, -1, capacity); break;
            case 4: address_out([&](void** p) { return ring_.POPPTR(p, slot); }, slot, capacity); break;
            case 5: address_out([&](void** p) { return ring_.PEEKPTR(p, slot); }, -1, capacity); break;
            case 6: copy_out([&](void* b) { return ds_Read(h, b); }, handle_.TAILN, RECORD); break;
            case 7: copy_out([&](void* b) { return ds_Peek(h, b); }, -1, RECORD); break;
            case 8: address_out([&](void** p) { return ds_ReadPtr(h, p); }, handle_.TAILN, RECORD); break;
            case 9: address_out([&](void** p) { return ds_PeekPtr(h, p); }, -1, RECORD); break;
            case 10: {
                // Takes over a slot for the handle, as ds_Open does.
                ring_.RELEASETAIL(handle_.TAILN);
                allow(TAILMAP_WORD, 4);
                handle_.TAILN = ring_.ACQUIRETAIL((argument & 1) != 0);
                require(handle_.TAILN >= -1 && handle_.TAILN < MAX_READERS);
                if (handle_.TAILN >= 0) allow(tail_word(handle_.TAILN), 4);
                break;
            }
            case 11:
                if (slot != handle_.TAILN) ring_.RELEASETAIL(slot);
                allow(TAILMAP_WORD, 4);
                break;
            case 12:
                ring_.slots().reset_tail(slot);
                if (slot >= 0 && slot < MAX_READERS) allow(tail_word(slot), 4);
                break;
            case 13: {
                const int32_t n = ring_.slots().reclaim_dead();
                require(n >= -1 && n < MAX_READERS);
                allow(TAILMAP_WORD, 4);
                // A reclaimed slot's sleeping-reader bit is cleared.
                allow(SLEEPING_READERS, 4);
                if (n >= 0) allow(tail_word(n), 4);
                break;
            }
            case 14: (void)ring_.slots().state_of(slot); break;
            case 15: (void)ring_.NODECOUNT(slot); break;
            case 16:
                ds_ResetTail(h);
                if (handle_.TAILN >= 0) allow(tail_word(handle_.TAILN), 4);
                break;
            case 17:
                require(ds_NodesToRead(h) < static_cast<uint32_t>(STANDARD_NODES));
                (void)ds_GetItemsize(h);
                (void)ds_TailPos(h);
                (void)ds_HeadPos(h);
                require(ds_TailIs(h) == handle_.TAILN);
                require(ds_XMLHeader(h) == reinterpret_cast<char*>(ring_.PMAP) + XML_START);
                // The header's address comes with the XML area's last byte 0,
                // so that its text ends inside the area whatever was stored.
                require(ring_.PMAP[XML_START + XML_AREA_SIZE - 1] == 0);
                allow(XML_START + XML_AREA_SIZE - 1, 1);
                break;
            case 18:
                ds_XMLSetDatasize(h, argument >> 8, argument & 0xFF);
                allow(HEADER_GENERATION, 4);
                allow(XML_START, XML_AREA_SIZE);
                break;
            case 19:
                ds_XMLSetSamplerate(h, static_cast<int16_t>(argument));
                allow(HEADER_GENERATION, 4);
                allow(XML_START, XML_AREA_SIZE);
                break;
            case 20: {
                std::unique_ptr<TQVOFFSETS> offsets(new TQVOFFSETS);
                ds_XMLFillOffsets(h, offsets.get());
                break;
            }
            default: {
                // Another process stores a word anywhere in the region.
                const uint32_t offset = (static_cast<uint32_t>(argument) * 4u) % VIEW;
                const uint32_t value = static_cast<uint32_t>(argument) * 0x9E3779B1u ^ opcode;
                std::memcpy(ring_.PMAP + offset, &value, sizeof value);
                allow(offset, 4);
                break;
            }
        }
        check_only_allowed_bytes_changed();
    }

private:
    void allow(uint32_t start, uint32_t length) { allowed_.push_back({start, start + length}); }

    void push(int16_t size, bool through_export) {
        const uint32_t head_word = *ring_.PHEAD;
        const size_t length = size > 0 ? static_cast<size_t>(size) : 0;
        std::unique_ptr<uint8_t[]> data(new uint8_t[length + 1]);
        std::memset(data.get(), 0xC3, length + 1);
        // Taking and dropping the writer lock may leave its word changed
        // (an odd value poked there is not restored), and the next-writer
        // word cleared, pushed or not; a push clears the sleepers' word.
        allow(WRITER_LOCK_OFFSET, 4);
        allow(NEXT_WRITER, 4);
        allow(SLEEPING_READERS, 4);
        const uint32_t node = through_export ? ds_Write(&handle_, data.get(), size) : ring_.PUSH(data.get(), size);
        if (node == 0) return;
        require(size >= 0 && static_cast<uint32_t>(size) <=
                                 (through_export ? std::min(RECORD, ring_.capacity()) : ring_.capacity()));
        require(node == head_word / ring_.NODESIZE);
        allow(0, 4);
        allow(head_word + NODE_SIZE_WORD, 4);
        allow(head_word + NODE_SAMPLE_NUMBER, 8);
        allow(head_word + NODE_PAYLOAD, static_cast<uint32_t>(size));
    }

    // COPY gets a buffer of exactly ROOM bytes, fenced after its end.
    template <class Copy>
    void copy_out(Copy copy, int32_t moved_tail, uint32_t room) {
        const GuardedBuffer buffer(room);
        const uint32_t size = copy(buffer.data());
        require(size <= room);
        if (size > 0 && moved_tail >= 0) allow(tail_word(moved_tail), 4);
    }

    template <class Address>
    void address_out(Address address, int32_t moved_tail, uint32_t most) {
        void* payload = nullptr;
        const uint32_t size = address(&payload);
        if (size == 0) return;
        require(size <= most);
        auto* p = static_cast<uint8_t*>(payload);
        require(p >= ring_.PMAP + ring_.DATAOFFSET + NODE_PAYLOAD && p + size <= ring_.PMAP + VIEW);
        if (moved_tail >= 0) allow(tail_word(moved_tail), 4);
    }

    // The bytes before the step with the allowed ranges taken from the
    // mapping must be the mapping.
    void check_only_allowed_bytes_changed() {
        for (const auto& range : allowed_) {
            const uint32_t end = std::min(range.second, VIEW);
            if (range.first < end)
                std::memcpy(before_.data() + range.first, ring_.PMAP + range.first, end - range.first);
        }
        require(std::memcmp(before_.data(), ring_.PMAP, VIEW) == 0);
    }

    TMMFHANDLE& handle_;
    TUSEMMAPRINGBUF& ring_;
    std::vector<uint8_t> before_;
    std::vector<std::pair<uint32_t, uint32_t>> allowed_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Backing backing;
    const size_t script_length = size > 0 ? std::min<size_t>(data[0], size - 1) : 0;
    const uint8_t* script = data + 1;
    std::vector<uint8_t> image(VIEW, 0);
    const size_t image_start = std::min(size, 1 + script_length);
    std::memcpy(image.data(), data + image_start, std::min<size_t>(size - image_start, VIEW));
    backing.write(image);

    const int free_before = lowest_free_descriptor();
    std::unique_ptr<TMMFHANDLE> handle;
    try {
        handle = std::make_unique<TMMFHANDLE>(backing.stream.c_str(), NODES, ITEMSIZE);
    } catch (const region_error&) {
        require(lowest_free_descriptor() == free_before);
        return 0;
    }
    TUSEMMAPRINGBUF& ring = *handle->H;
    require(ring.DATAOFFSET >= REGION_HEADER_SIZE && ring.ITEMS >= 1 && ring.NODESIZE >= NODE_PAYLOAD);
    require(static_cast<uint64_t>(ring.DATAOFFSET) + static_cast<uint64_t>(ring.ITEMS) * ring.NODESIZE <= VIEW);
    {
        Fence fence(ring.PMAP);
        Run run(*handle);
        for (size_t i = 0; i + 3 <= script_length; i += 3)
            run.step(script[i], static_cast<uint16_t>(script[i + 1] | (script[i + 2] << 8)));
    }
    handle.reset();
    require(lowest_free_descriptor() == free_before);
    return 0;
}
