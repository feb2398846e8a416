// Ring operations and reader slots on one region, in one process.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <numeric>
#include <thread>

#include <sys/resource.h>

#include "support.h"
#include "uadmmf.h"

namespace quorvel {
namespace {

class Ring : public ::testing::Test {
protected:
    void SetUp() override {
        ring = TUSEMMAPRINGBUF::INIT(dir.stream("ring").c_str(), STANDARD_NODES, STANDARD_ITEMSIZE);
    }

    uint32_t push_record(uint32_t seed, int32_t size = 2604) {
        std::vector<uint8_t> record(static_cast<size_t>(size));
        for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<uint8_t>(seed + i * 7);
        return ring->PUSH(record.data(), size);
    }
    uint32_t head_word() const { return *ring->PHEAD; }

    test::TempDir dir;
    std::unique_ptr<TUSEMMAPRINGBUF> ring;
};

TEST_F(Ring, PushNumbersNodesFromThreeAndWraps) {
    EXPECT_EQ(push_record(0), 3u);
    EXPECT_EQ(head_word(), 10812u);
    for (uint32_t k = 2; k < 4096; ++k) ASSERT_EQ(push_record(k), k + 2);
    EXPECT_EQ(push_record(4096), 4098u);
    EXPECT_EQ(head_word(), 8192u);
    EXPECT_EQ(push_record(4097), 3u);
}

// A push that writes only what differs from what its writer left zero: the
// node holds exactly the record, its used bytes and zeros after them, over
// laps of varied sizes, whatever the node held before (another writer's
// record included).
TEST_F(Ring, AZeroedPushLeavesTheNodeExactlyTheRecord) {
    for (uint32_t k = 0; k < STANDARD_NODES; ++k) ASSERT_NE(push_record(k + 1), 0u);  // every byte nonzero-ish
    struct shape {
        uint32_t used;
        int32_t size;
    };
    const shape shapes[] = {{48, 2604}, {2604, 2604}, {0, 2604}, {100, 200}, {600, 2604}, {52, 52}, {7, 2604}};
    TUSEMMAPRINGBUF::zero_notes notes;
    std::vector<uint8_t> data(2604);
    for (uint32_t k = 0; k < 3 * STANDARD_NODES + 17; ++k) {
        // Now and then another writer's full record lands between ours.
        if (k % 997 == 5) ASSERT_NE(push_record(k), 0u);
        const shape& sh = shapes[(k / 3 + k % 5) % std::size(shapes)];
        for (uint32_t i = 0; i < sh.used; ++i) data[i] = static_cast<uint8_t>(1 + (k + i) % 250);
        const uint32_t at = head_word();
        ASSERT_NE(ring->push_zeroed(data.data(), sh.used, sh.size, notes), 0u) << k;
        const auto* payload = static_cast<const uint8_t*>(ring->payload_at(at));
        ASSERT_TRUE(std::equal(data.begin(), data.begin() + sh.used, payload)) << k;
        ASSERT_TRUE(std::all_of(payload + sh.used, payload + sh.size, [](uint8_t b) { return b == 0; }))
            << "write " << k << " of " << sh.used << " used of " << sh.size;
    }
    std::vector<uint8_t> too_many(8);
    EXPECT_EQ(ring->push_zeroed(too_many.data(), 9, 8, notes), 0u) << "more used bytes than the record has";
}

long page_faults_of_this_thread() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt + usage.ru_majflt;
}

// A new ring's pages are in before its first write: without that, every
// page of the first lap (one in four writes of full records) faults.
TEST_F(Ring, FirstLapOfANewRingFaultsNoPageIn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory faults its own pages in on the first lap";
#endif
    ASSERT_TRUE(ring->created());
    const long ring_pages = static_cast<long>(ring->view_size() / 4096);
    std::vector<uint8_t> record(2604, 0x33);
    const long before = page_faults_of_this_thread();
    for (int k = 0; k < STANDARD_NODES; ++k) ring->PUSH(record.data(), 2604);
    const long faults = page_faults_of_this_thread() - before;
    EXPECT_EQ(head_word(), REGION_HEADER_SIZE);
    // A few for the code and stack; never one per page of the ring.
    EXPECT_LT(faults, ring_pages / 8) << "of " << ring_pages << " pages";
}

TEST_F(Ring, SlotsAreClaimedLowestFirst) {
    for (int32_t n = 0; n < 16; ++n) EXPECT_EQ(ring->ACQUIRETAIL(true), n);
    EXPECT_EQ(ring->ACQUIRETAIL(true), -1);
    EXPECT_EQ(*ring->PTAILMAP, 0xFFFFu);
    ring->RELEASETAIL(5);
    EXPECT_EQ(*ring->PTAILMAP, 0xFFDFu);
    EXPECT_EQ(ring->ACQUIRETAIL(true), 5);
    // Out-of-range slots change nothing.
    for (int32_t bad : {-1, 16, 31, -7}) ring->RELEASETAIL(bad);
    EXPECT_EQ(*ring->PTAILMAP, 0xFFFFu);
}

TEST_F(Ring, PopCopiesOnceAndLeavesTheBufferAloneWhenEmpty) {
    int32_t reader = ring->ACQUIRETAIL(true);
    std::vector<uint8_t> buf(2604, 0xEE);
    EXPECT_EQ(ring->POP(buf.data(), reader), 0u);
    EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](uint8_t b) { return b == 0xEE; }));

    std::vector<uint8_t> record(2604);
    std::iota(record.begin(), record.end(), uint8_t{1});
    ring->PUSH(record.data(), 2604);
    EXPECT_EQ(ring->POP(buf.data(), reader), 2604u);
    EXPECT_TRUE(buf == record);
    EXPECT_EQ(ring->POP(buf.data(), reader), 0u);
}

TEST_F(Ring, PeekLeavesTheTailAndPointersPointIntoTheRegion) {
    int32_t reader = ring->ACQUIRETAIL(true);
    push_record(1, 100);
    push_record(2, 200);
    std::vector<uint8_t> first(2604), again(2604);
    EXPECT_EQ(ring->PEEK(first.data(), reader), 100u);
    EXPECT_EQ(ring->PEEK(again.data(), reader), 100u);
    EXPECT_TRUE(first == again);
    void* peeked = nullptr;
    EXPECT_EQ(ring->PEEKPTR(&peeked, reader), 100u);
    EXPECT_EQ(peeked, ring->PMAP + 8192 + 16);
    EXPECT_EQ(std::memcmp(peeked, first.data(), 100), 0);
    void* popped = nullptr;
    EXPECT_EQ(ring->POPPTR(&popped, reader), 100u);
    EXPECT_EQ(popped, peeked);
    EXPECT_EQ(ring->POP(first.data(), reader), 200u);
    void* untouched = &again;
    EXPECT_EQ(ring->POPPTR(&untouched, reader), 0u);
    EXPECT_EQ(untouched, &again);
}

TEST_F(Ring, AnEmptyPayloadHoldsTheReader) {
    int32_t reader = ring->ACQUIRETAIL(true);
    uint8_t nothing = 0;
    EXPECT_EQ(ring->PUSH(&nothing, 0), 3u);
    push_record(1, 10);
    uint8_t buf[2604];
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(ring->POP(buf, reader), 0u);
        EXPECT_EQ(ring->NODECOUNT(reader), 3u);
    }
}

TEST_F(Ring, ReaderClaimedWithResetReadsOnlyNewNodes) {
    for (uint32_t k = 0; k < 10; ++k) push_record(k);
    int32_t reader = ring->ACQUIRETAIL(true);
    uint8_t buf[2604];
    EXPECT_EQ(ring->POP(buf, reader), 0u);
    push_record(10, 44);
    EXPECT_EQ(ring->POP(buf, reader), 44u);
}

TEST_F(Ring, SlotMinusOneReadsNothing) {
    push_record(0);
    uint8_t buf[2604];
    void* ptr = nullptr;
    EXPECT_EQ(ring->POP(buf, -1), 0u);
    EXPECT_EQ(ring->POPPTR(&ptr, -1), 0u);
    EXPECT_EQ(ring->PEEK(buf, -1), 0u);
    EXPECT_EQ(ring->PEEKPTR(&ptr, -1), 0u);
    EXPECT_EQ(ring->NODECOUNT(-1), 4u);
    EXPECT_EQ(head_word(), 10812u) << "reading through the head never moves it";
}

TEST_F(Ring, ReleasedSlotResumesWithoutReset) {
    int32_t reader = ring->ACQUIRETAIL(true);
    push_record(0);
    push_record(1);
    uint8_t buf[2604];
    ring->POP(buf, reader);
    ring->RELEASETAIL(reader);
    push_record(2);
    EXPECT_EQ(ring->ACQUIRETAIL(false), reader);
    EXPECT_EQ(ring->NODECOUNT(reader), 4u);
    EXPECT_EQ(ring->POP(buf, reader), 2604u);
    EXPECT_EQ(ring->POP(buf, reader), 2604u);
    EXPECT_EQ(ring->POP(buf, reader), 0u);
}

TEST_F(Ring, AReaderAWholeRingBehindSeesAnEmptyRing) {
    int32_t reader = ring->ACQUIRETAIL(true);
    for (uint32_t k = 0; k < 4096; ++k) push_record(k, 8);
    uint8_t buf[2604];
    EXPECT_EQ(ring->NODECOUNT(reader), ring->NODECOUNT(-1));
    EXPECT_EQ(ring->POP(buf, reader), 0u);
    // One more push and it reads the newest data from its old place on.
    push_record(4096, 8);
    EXPECT_EQ(ring->POP(buf, reader), 8u);
}

TEST_F(Ring, OutOfRangeSizesAreRefused) {
    std::vector<uint8_t> big(4000);
    for (int32_t size : {-1, 2605, 4000, INT32_MIN}) {
        EXPECT_EQ(ring->PUSH(big.data(), size), 0u) << size;
        EXPECT_EQ(head_word(), 8192u);
    }
    EXPECT_EQ(ring->PUSH(big.data(), 2604), 3u);
}

// Words of the region are input from other processes. A hostile value must
// never let an operation leave the node area or overfill a caller's buffer.
struct Hostile {
    const char* what;
    int word;  // region word index to overwrite, or -1 for the size word
    uint32_t value;
};

class HostileWord : public Ring, public ::testing::WithParamInterface<Hostile> {};

TEST_P(HostileWord, ReadsNothingAndWritesNothing) {
    int32_t reader = ring->ACQUIRETAIL(true);
    push_record(0, 100);
    const Hostile& h = GetParam();
    auto* words = reinterpret_cast<uint32_t*>(ring->PMAP);
    if (h.word < 0) {
        *reinterpret_cast<uint32_t*>(ring->PMAP + 8192) = h.value;
    } else {
        words[h.word] = h.value;
    }
    // A guard after the caller's buffer shows any copy past the capacity.
    std::vector<uint8_t> buf(2604 + 64, 0x5A);
    void* ptr = nullptr;
    EXPECT_EQ(ring->PEEK(buf.data(), reader), 0u) << h.what;
    EXPECT_EQ(ring->PEEKPTR(&ptr, reader), 0u) << h.what;
    EXPECT_EQ(ring->POP(buf.data(), reader), 0u) << h.what;
    EXPECT_EQ(ring->POPPTR(&ptr, reader), 0u) << h.what;
    EXPECT_TRUE(std::all_of(buf.begin() + 2604, buf.end(), [](uint8_t b) { return b == 0x5A; }));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileWord,
    ::testing::Values(Hostile{"size above capacity", -1, 2605}, Hostile{"huge size", -1, 0xFFFFFFFFu},
                      Hostile{"tail past the area", 3, 0xFFFFFF00u}, Hostile{"tail in the header", 3, 100},
                      Hostile{"tail on the last byte", 3, 10739711u}, Hostile{"unaligned tail", 3, 8193}),
    [](const auto& info) { return test::case_name(info.param.what); });

TEST_F(Ring, AHeadOutsideTheAreaIsNoPlaceToWrite) {
    for (uint32_t head : {0x7FFFFFF0u, 100u, 8194u, 10739712u}) {
        *ring->PHEAD = head;
        uint8_t payload[10] = {};
        EXPECT_EQ(ring->PUSH(payload, 10), 0u) << head;
        EXPECT_EQ(*ring->PHEAD, head);
    }
}

TEST_F(Ring, ConcurrentClaimsNeverShareASlot) {
    // Several rings in several threads on one region claim at once.
    std::vector<std::unique_ptr<TUSEMMAPRINGBUF>> rings;
    for (int i = 0; i < 20; ++i)
        rings.push_back(TUSEMMAPRINGBUF::INIT(dir.stream("ring").c_str(), STANDARD_NODES, STANDARD_ITEMSIZE));
    std::array<int32_t, 20> got{};
    std::vector<std::thread> threads;
    for (int i = 0; i < 20; ++i) threads.emplace_back([&, i] { got[i] = rings[i]->ACQUIRETAIL(true); });
    for (auto& t : threads) t.join();
    std::vector<int32_t> slots(got.begin(), got.end());
    std::sort(slots.begin(), slots.end());
    std::vector<int32_t> expected{-1, -1, -1, -1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    EXPECT_EQ(slots, expected);
}

TEST(RingGeometry, NodeNumbersAreExactForEveryNodeSize) {
    // Node numbers are positions divided by the node size; check the
    // division-free form against plain division across sizes and positions.
    test::TempDir dir;
    for (int32_t itmsize : {12, 13 * 4, 2616, 4092, 65532}) {
        auto ring = TUSEMMAPRINGBUF::INIT(dir.stream("g" + std::to_string(itmsize)).c_str(), 3, itmsize);
        const uint32_t node_size = static_cast<uint32_t>(itmsize) + 4;
        for (uint32_t position : {0u, 1u, node_size - 1, node_size, 8192u, 0x7FFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFEu}) {
            *ring->PHEAD = position;
            EXPECT_EQ(ring->NODECOUNT(-1), position / node_size) << node_size << " " << position;
        }
    }
}

// Moving a tail back over the newest nodes, as `quorvel tail -n` does: the
// newest first-in-order samples come again, never a node nobody wrote.
TEST_F(Ring, RewindGoesBackOverTheNewestWrittenNodesOnly) {
    const int32_t reader = ring->ACQUIRETAIL(true);
    for (uint32_t k = 0; k < 5; ++k) push_record(k, static_cast<int32_t>(100 + k));
    uint8_t buf[2604];
    // (count asked, nodes gone back, payload sizes read then)
    struct Case {
        uint32_t count, went;
        std::vector<uint32_t> sizes;
    };
    for (const Case& c : {Case{0, 0, {}}, Case{3, 3, {102, 103, 104}}, Case{5, 5, {100, 101, 102, 103, 104}},
                          Case{99, 5, {100, 101, 102, 103, 104}}}) {
        ring->slots().reset_tail(reader);
        EXPECT_EQ(ring->rewind_tail(reader, c.count), c.went) << c.count;
        std::vector<uint32_t> sizes;
        while (uint32_t size = ring->POP(buf, reader)) sizes.push_back(size);
        EXPECT_EQ(sizes, c.sizes) << c.count;
    }
    EXPECT_EQ(ring->rewind_tail(-1, 3), 0u);
    EXPECT_EQ(ring->rewind_tail(16, 3), 0u);
}

TEST_F(Ring, RewindAfterAWrapStopsOneShortOfTheHead) {
    const int32_t reader = ring->ACQUIRETAIL(true);
    for (uint32_t k = 0; k < 4096 + 10; ++k) push_record(k, static_cast<int32_t>(1 + k % 2000));
    EXPECT_EQ(ring->rewind_tail(reader, 1u << 31), 4095u);
    uint8_t buf[2604];
    // The oldest node still whole is the one after the head: record 11.
    for (uint32_t k = 11; k < 4096 + 10; ++k) ASSERT_EQ(ring->POP(buf, reader), 1 + k % 2000) << k;
    EXPECT_EQ(ring->POP(buf, reader), 0u);
}

}  // namespace
}  // namespace quorvel
