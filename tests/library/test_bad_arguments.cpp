// Bad arguments and hostile regions through the exports, the way a careless
// or hostile caller meets them. Every caller's buffer here is exactly the
// 2604 bytes the interface promises and ends where an inaccessible page
// begins, so a copy one byte too long faults (and AddressSanitizer, in CI,
// reports any other stray access).
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../support.h"
#include "library_binding.h"

namespace quorvel {
namespace {

using test::library;
using test::TempDir;

// Hands the bound library calls arguments they must refuse, damaged size words and unusual stored
// geometries, then checks the return values and the bytes left behind. The table of bad calls runs
// against a fresh two-record stream whose backing file is compared before and after. The other two
// groups go around the calls: one stores into the live mapping, the other rewrites the closed file
// before opening it again. Reads land in a buffer that ends at an inaccessible page, so an overrun
// faults at the copy itself.
constexpr uint32_t RECORD = sizeof(TSTREAMSAMPLE);
constexpr size_t XML_OFFSET = 128;  // the XML area's place in the region

// A buffer of exactly SIZE bytes followed by an inaccessible page.
class GuardedBuffer {
public:
    // Protection works on whole pages, so SIZE is rounded up: with 4096-byte pages, 2604 becomes
    // 4096, and one more page is mapped behind it.
    explicit GuardedBuffer(size_t size = RECORD) : page_(static_cast<size_t>(::sysconf(_SC_PAGESIZE))) {
        usable_ = (size + page_ - 1) / page_ * page_;
        void* p = ::mmap(nullptr, usable_ + page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) std::abort();
        base_ = static_cast<uint8_t*>(p);
        if (::mprotect(base_ + usable_, page_, PROT_NONE) != 0) std::abort();
        // Set against the end of the usable part, here 4096 - 2604 = 1492 bytes in, so that the
        // byte after the last one lies in the closed page. The bytes before data stay writable, so
        // an underrun does not fault.
        data_ = base_ + usable_ - size;
    }
    ~GuardedBuffer() { ::munmap(base_, usable_ + page_); }
    // A copy would unmap the same range a second time.
    GuardedBuffer(const GuardedBuffer&) = delete;
    GuardedBuffer& operator=(const GuardedBuffer&) = delete;
    uint8_t* data() const { return data_; }

private:
    size_t page_, usable_ = 0;
    uint8_t* base_ = nullptr;
    uint8_t* data_ = nullptr;
};

// The region a handle maps, reached through the one address the interface
// gives out inside it.
uint8_t* region_of(QVHANDLE h) { return reinterpret_cast<uint8_t*>(library().XMLHeader(h)) - XML_OFFSET; }

uint32_t word(QVHANDLE h, size_t offset) {
    uint32_t w = 0;
    std::memcpy(&w, region_of(h) + offset, sizeof w);
    return w;
}

// Stores straight into the live mapping with no bounds check, so OFFSET must leave four bytes
// inside the region.
void poke(QVHANDLE h, size_t offset, uint32_t value) { std::memcpy(region_of(h) + offset, &value, sizeof value); }

// A stream with two unread records for a reader: the writer and the reader
// handle, closed at the end.
struct TwoRecords {
    TempDir dir;
    // Members are initialised in this order, so the reader is open before the constructor body
    // writes and has both records unread. dir comes first because the names are built from it, and
    // it is destroyed last, after the handles are closed.
    QVHANDLE reader = library().Open(dir.stream("s").c_str());
    QVHANDLE writer = library().Open(dir.stream("s").c_str());
    TwoRecords() {
        if (reader == nullptr || writer == nullptr) std::abort();
        TSTREAMSAMPLE r{};
        r.EVENT = 1;
        library().Write(writer, &r, sizeof r);
        r.EVENT = 2;
        library().Write(writer, &r, sizeof r);
    }
    ~TwoRecords() {
        library().Close(writer);
        library().Close(reader);
    }
    // The tails are stored in the region too, so comparing two snapshots also shows a tail that
    // moved.
    std::vector<uint8_t> file() const { return test::read_file(dir.file("s")); }
};

struct BadCall {
    const char* what;
    std::function<uint32_t(QVHANDLE writer, QVHANDLE reader)> call;
};

// Exactly one record long: a write of 2605 bytes must be refused before copying starts, or it
// would read past the array.
const uint8_t SOME_BYTES[RECORD] = {};

// The lambdas reach library() only when their test runs, so building this table binds nothing.
const BadCall BAD_CALLS[] = {
    {"write of -1 bytes", [](QVHANDLE w, QVHANDLE) { return library().Write(w, SOME_BYTES, -1); }},
    {"write of 2605 bytes", [](QVHANDLE w, QVHANDLE) { return library().Write(w, SOME_BYTES, RECORD + 1); }},
    {"write of INT32_MAX bytes", [](QVHANDLE w, QVHANDLE) { return library().Write(w, SOME_BYTES, INT32_MAX); }},
    {"write of INT32_MIN bytes", [](QVHANDLE w, QVHANDLE) { return library().Write(w, SOME_BYTES, INT32_MIN); }},
    {"write from NULL", [](QVHANDLE w, QVHANDLE) { return library().Write(w, nullptr, 100); }},
    {"read into NULL", [](QVHANDLE, QVHANDLE r) { return library().Read(r, nullptr); }},
    {"peek into NULL", [](QVHANDLE, QVHANDLE r) { return library().Peek(r, nullptr); }},
    {"read address into NULL", [](QVHANDLE, QVHANDLE r) { return library().ReadPtr(r, nullptr); }},
    {"peek address into NULL", [](QVHANDLE, QVHANDLE r) { return library().PeekPtr(r, nullptr); }},
};

class BadArguments : public ::testing::TestWithParam<BadCall> {};

TEST_P(BadArguments, AreRefusedWithZeroAndChangeNothing) {
    TwoRecords s;
    const std::vector<uint8_t> before = s.file();
    EXPECT_EQ(GetParam().call(s.writer, s.reader), 0u);
    EXPECT_TRUE(s.file() == before) << "nothing written, no tail moved";
    GuardedBuffer buffer;
    // The refused call consumed nothing, so the first record is still there to be read whole.
    EXPECT_EQ(library().Read(s.reader, buffer.data()), RECORD) << "the stream still works";
}

INSTANTIATE_TEST_SUITE_P(Cases, BadArguments, ::testing::ValuesIn(BAD_CALLS),
                         [](const auto& info) { return test::case_name(info.param.what); });

TEST(BadArguments, AnEmptyWriteFromNullIsAnEmptyNode) {
    TwoRecords s;
    // NULL is acceptable when no byte is to be taken from it. The node still counts, which raises
    // the unread records from 2 to 3.
    EXPECT_NE(library().Write(s.writer, nullptr, 0), 0u);
    EXPECT_EQ(library().NodesToRead(s.reader), 3u);
}

TEST(BadArguments, AnOffsetRecordAtNullIsRefused) {
    TwoRecords s;
    const std::vector<uint8_t> before = s.file();
    // The call returns nothing and reports through errno, so clearing it keeps an earlier EINVAL
    // from passing the check.
    errno = 0;
    library().XMLFillOffsets(s.reader, nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(s.file() == before);
}

// Size words another process stored: above 2604 they are no node, and
// nothing is copied or handed out.
TEST(BadArguments, SizeWordsAboveARecordReadAsNothing) {
    // 2605 is the first size too large, 2620 is a record plus the 16-byte node header, and
    // 0xFFFFFFFF is -1 to a signed comparison, which would let it under the limit.
    for (uint32_t size : {RECORD + 1, RECORD + 16, 5000u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        TwoRecords s;
        // A slot's tail word holds the region offset of the node it reads next, and a node begins
        // with its size word. Slot 0 has its tail word at byte 12, slot 1 at byte 16.
        const uint32_t tail = word(s.reader, 12 + 4 * static_cast<size_t>(library().TailIs(s.reader)));
        poke(s.reader, tail, size);
        GuardedBuffer buffer;
        void* address = nullptr;
        EXPECT_EQ(library().Peek(s.reader, buffer.data()), 0u) << size;
        EXPECT_EQ(library().Read(s.reader, buffer.data()), 0u) << size;
        EXPECT_EQ(library().PeekPtr(s.reader, &address), 0u) << size;
        EXPECT_EQ(library().ReadPtr(s.reader, &address), 0u) << size;
        EXPECT_EQ(address, nullptr);
        EXPECT_EQ(library().GetItemsize(s.reader), 0) << size;
        EXPECT_EQ(word(s.reader, 12 + 4 * static_cast<size_t>(library().TailIs(s.reader))), tail) << "tail stays";
    }
}

// A region whose XML area holds no 0 byte at all, and a first node written
// after it: the text ds_XMLHeader gives ends inside the area, at most 8063
// bytes, and the header functions refuse it as no header.
TEST(BadArguments, AHeaderAreaWithoutItsZeroEndsInsideTheArea) {
    TwoRecords s;
    char* xml = library().XMLHeader(s.reader);
    std::memset(xml, 'x', 8064);
    ASSERT_NE(word(s.reader, 8192), 0u) << "the first node's size word follows the area";
    EXPECT_EQ(std::strlen(library().XMLHeader(s.reader)), 8063u);
    TQVOFFSETS offsets;
    library().XMLFillOffsets(s.reader, &offsets);
    EXPECT_EQ(errno, EBADMSG);
}

// Stored geometries that ds_Open accepts although they are not the standard
// one: every export stays inside the region and inside 2604-byte buffers.
struct Geometry {
    const char* what;
    int32_t nodes;
    // Includes the 16-byte node header.
    uint32_t node_size;
};

class AcceptedGeometry : public ::testing::TestWithParam<Geometry> {};

TEST_P(AcceptedGeometry, KeepsEveryExportInBounds) {
    const Geometry& g = GetParam();
    TempDir dir;
    {
        QVHANDLE h = library().Open(dir.stream("s").c_str());
        ASSERT_NE(h, nullptr);
        library().Close(h);
    }
    std::vector<uint8_t> bytes = test::read_file(dir.file("s"));
    test::set_word(bytes, 8, static_cast<uint32_t>(g.nodes));
    test::set_word(bytes, 80, g.node_size);
    test::write_file(dir.file("s"), bytes);

    QVHANDLE reader = library().Open(dir.stream("s").c_str());
    QVHANDLE writer = library().Open(dir.stream("s").c_str());
    ASSERT_NE(reader, nullptr) << g.what;
    ASSERT_NE(writer, nullptr) << g.what;
    const uint32_t payload = g.node_size - 16;
    std::vector<uint8_t> data(RECORD, 0x5A);
    for (int32_t size :
         {0, 1, 44, static_cast<int32_t>(payload), static_cast<int32_t>(payload) + 1, static_cast<int32_t>(RECORD)}) {
        const uint32_t node = library().Write(writer, data.data(), size);
        EXPECT_EQ(node != 0, static_cast<uint32_t>(size) <= std::min(payload, RECORD)) << g.what << " " << size;
    }
    for (int round = 0; round < 8; ++round) {
        GuardedBuffer buffer;
        void* address = nullptr;
        EXPECT_LE(library().Peek(reader, buffer.data()), std::min(payload, RECORD));
        EXPECT_LE(library().PeekPtr(reader, &address), std::min(payload, RECORD));
        (void)library().GetItemsize(reader);
        EXPECT_LE(library().NodesToRead(reader), 4095u);
        EXPECT_LE(library().Read(reader, buffer.data()), std::min(payload, RECORD));
    }
    library().Close(writer);
    library().Close(reader);
}

INSTANTIATE_TEST_SUITE_P(Cases, AcceptedGeometry,
                         ::testing::Values(Geometry{"one standard node", 1, 2620},
                                           Geometry{"two standard nodes", 2, 2620},
                                           Geometry{"nodes with no payload room", 4096, 16},
                                           Geometry{"nodes too small for an item size", 4096, 40},
                                           Geometry{"nodes of 1024 bytes", 8000, 1024},
                                           Geometry{"nodes of 2616 bytes", 4096, 2616}),
                         [](const auto& info) { return test::case_name(info.param.what); });

}  // namespace
}  // namespace quorvel
