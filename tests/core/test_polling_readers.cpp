// Readers that look for the sample they expect in the node at their tail
// rather than at the head: a node a writer has only partly written is never
// handed out by any read path, one whose number is stored is, before the
// head moves past it, and only once; a writer that laps a reader while it
// looks is found and counted exactly; and a writer that stores no numbers is
// still seen.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "support.h"
#include "uadrtl.h"

namespace quorvel {
namespace {

// More looks than the handle makes at a node's number before it asks the
// head as well, twice over.
constexpr int LOOKS = 200;

class PollingReaders : public ::testing::Test {
protected:
    test::TempDir dir;
    const std::string name = dir.stream("polling");
};

// One way of taking the next sample; its size (0: nothing) and number.
enum class take_path { read_sample, read_ptr, peek_sample, read_batch };

struct path_case {
    take_path path;
    const char* name;
};

const path_case PATHS[] = {
    {take_path::read_sample, "read_sample"},
    {take_path::read_ptr, "read_ptr"},
    {take_path::peek_sample, "peek_sample"},
    {take_path::read_batch, "read_batch"},
};

struct taken {
    uint32_t size = 0;
    uint64_t number = 0, lost = 0;
    bool intact = false;
};

taken take_one(TMMFHANDLE& reader, take_path path) {
    TSTREAMSAMPLE s{};
    taken t;
    sample_read r;
    switch (path) {
        case take_path::read_sample: r = reader.read_sample(&s); break;
        case take_path::peek_sample: r = reader.peek_sample(&s); break;
        case take_path::read_ptr: {
            void* at = nullptr;
            const uint64_t lost_before = reader.lost();
            r.size = reader.read_ptr(&at);
            if (r.size != 0) std::memcpy(&s, at, sizeof s);
            r.number = r.size != 0 ? reader.last_number() : 0;
            r.lost = reader.lost() - lost_before;
            break;
        }
        case take_path::read_batch: {
            std::vector<TSTREAMSAMPLE> rows(4);
            std::vector<batch_sample> info(4);
            const size_t got = reader.read_batch(rows.data(), sizeof(TSTREAMSAMPLE), 1, info.data());
            if (got != 0) {
                r = info[0];
                s = rows[0];
            }
            break;
        }
    }
    t.size = r.size;
    t.number = r.number;
    t.lost = r.lost;
    t.intact = r.size != 0 && test::record_intact(s, r.size);
    return t;
}

std::atomic_ref<uint32_t> word(TUSEMMAPRINGBUF& ring, uint32_t offset) {
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(ring.PMAP + offset));
}

// Nothing, however often it is asked, through every way of asking.
void expect_nothing(TMMFHANDLE& reader, take_path path, const char* stage) {
    for (int k = 0; k < LOOKS; ++k) {
        ASSERT_EQ(reader.nodes_to_read(), 0u) << stage << ", look " << k;
        ASSERT_FALSE(reader.has_data()) << stage << ", look " << k;
        ASSERT_EQ(take_one(reader, path).size, 0u) << stage << ", look " << k;
    }
}

// A writer stopped at each step of its push, by hand: the node's low number
// half zeroed and half the payload in; then all of it and the number, the
// head not yet moved (a writer stopped, or killed, between the two). The
// number hands the sample out, whole, once: the reader, one past the head,
// has nothing to read and no lag, before the head moves and after, until the
// next sample.
TEST_F(PollingReaders, ANodeIsHandedOutOnceItsNumberIsStoredAndOnlyOnce) {
    for (const path_case& c : PATHS) {
        SCOPED_TRACE(c.name);
        test::TempDir own;
        const std::string stream = own.stream("partial");
        auto writer = open_stream(stream.c_str());
        auto reader = open_stream(stream.c_str());
        TSTREAMSAMPLE s{};
        test::fill_record(s, 1, 0);
        ASSERT_NE(writer->write(&s, sizeof s), 0u);
        ASSERT_EQ(take_one(*reader, c.path).number, 1u);
        if (c.path == take_path::peek_sample) {
            ASSERT_EQ(reader->read_sample(&s).number, 1u);
        }

        TUSEMMAPRINGBUF& ring = *writer->H;
        const uint32_t head = ring.head_now();
        test::fill_record(s, 1, 1);
        word(ring, head + NODE_NUMBER_LOW).store(0, std::memory_order_release);
        word(ring, head + NODE_NUMBER_HIGH).store(0, std::memory_order_relaxed);
        word(ring, head + NODE_SIZE_WORD).store(sizeof s, std::memory_order_relaxed);
        std::memcpy(ring.payload_at(head), &s, sizeof s / 2);
        expect_nothing(*reader, c.path, "half a payload, no number");

        std::memcpy(ring.payload_at(head), &s, sizeof s);
        word(ring, head + NODE_NUMBER_LOW).store(2, std::memory_order_release);
        EXPECT_TRUE(reader->has_data());
        const taken t = take_one(*reader, c.path);
        EXPECT_EQ(t.size, sizeof s);
        EXPECT_TRUE(t.intact);
        EXPECT_EQ(t.number, 2u);
        EXPECT_EQ(t.lost, 0u);
        if (c.path == take_path::peek_sample) {
            ASSERT_EQ(reader->read_sample(&s).number, 2u);
        }
        expect_nothing(*reader, c.path, "taken, the head not moved");
        // Waiting stores the tail word: one past the head, not a ring behind.
        EXPECT_EQ(reader->wait_for_data(std::chrono::milliseconds(30)), data_wait::timed_out);
        EXPECT_EQ(ring.tail_now(reader->TAILN), ring.next_position(head));
        EXPECT_EQ(ring.unread_count(reader->TAILN), 0u);

        word(ring, 0).store(ring.next_position(head), std::memory_order_release);
        expect_nothing(*reader, c.path, "the head moved past it");
        EXPECT_EQ(ring.NODECOUNT(reader->TAILN), ring.NODECOUNT(-1));
        EXPECT_EQ(reader->lost(), 0u);

        test::fill_record(s, 1, 2);
        ASSERT_NE(writer->write(&s, sizeof s), 0u);
        const taken next = take_one(*reader, c.path);
        EXPECT_EQ(next.number, 3u);
        EXPECT_TRUE(next.intact);
        EXPECT_EQ(next.lost, 0u);
        EXPECT_EQ(reader->lost(), 0u);
    }
}

// A reader on a ring of four nodes that has read everything and looks again
// and again; a writer then pushes N more. Whatever N, the reader sees it has
// something, hands out only numbers above the last it had, in order, ending
// with the newest, and counts as lost exactly the rest.
TEST_F(PollingReaders, AWriterThatLapsAReaderWhileItLooksIsCountedExactly) {
    constexpr int32_t NODES = 4;
    for (const path_case& c : PATHS) {
        if (c.path == take_path::peek_sample) continue;  // a peek never moves on
        for (const uint32_t pushes : {1u, 3u, 4u, 5u, 8u, 9u, 4097u}) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(pushes) + " pushes");
            test::TempDir own;
            const std::string stream = own.stream("lapped");
            TMMFHANDLE writer(stream.c_str(), NODES, STANDARD_ITEMSIZE);
            TMMFHANDLE reader(stream.c_str(), NODES, STANDARD_ITEMSIZE);
            reader.TAILN = reader.H->ACQUIRETAIL(true);
            reader.start_counting();
            TSTREAMSAMPLE s{};
            uint32_t seq = 0;
            const auto push = [&](uint32_t n) {
                for (uint32_t k = 0; k < n; ++k) {
                    test::fill_record(s, 2, seq++);
                    ASSERT_NE(writer.write(&s, sizeof s), 0u);
                }
            };
            push(2);
            for (int k = 0; k < 2; ++k) ASSERT_NE(take_one(reader, c.path).size, 0u);
            ASSERT_EQ(take_one(reader, c.path).size, 0u);
            for (int k = 0; k < LOOKS; ++k) ASSERT_FALSE(reader.has_data());
            push(pushes);
            EXPECT_TRUE(reader.has_data());
            uint64_t handed = 0, lost = 0, last = 2;
            for (int k = 0; k < 2 * NODES; ++k) {
                const taken t = take_one(reader, c.path);
                if (t.size == 0) break;
                EXPECT_TRUE(t.intact);
                EXPECT_GT(t.number, last);
                EXPECT_EQ(t.lost, t.number - last - 1) << "the numbers skipped are what it lost";
                last = t.number;
                ++handed;
                lost += t.lost;
            }
            EXPECT_EQ(last, 2u + pushes) << "it ends with the newest";
            EXPECT_EQ(handed + lost, pushes);
            EXPECT_EQ(reader.lost(), lost);
            EXPECT_FALSE(reader.has_data());
        }
    }
}

// A writer that stores no numbers (bytes 4..15 left as they are) after one
// that did: the reader's looks at the node's number never change, and the
// head, asked every so often, still tells it that the head moved.
TEST_F(PollingReaders, AWriterThatStoresNoNumbersIsStillSeen) {
    auto writer = open_stream(name.c_str());
    auto reader = open_stream(name.c_str());
    TSTREAMSAMPLE s{};
    test::fill_record(s, 3, 0);
    ASSERT_NE(writer->write(&s, sizeof s), 0u);
    ASSERT_EQ(reader->read_sample(&s).number, 1u);

    TUSEMMAPRINGBUF& ring = *writer->H;
    const uint32_t head = ring.head_now();
    test::fill_record(s, 3, 1);
    word(ring, head + NODE_SIZE_WORD).store(sizeof s, std::memory_order_relaxed);
    std::memcpy(ring.payload_at(head), &s, sizeof s);
    word(ring, 0).store(ring.next_position(head), std::memory_order_release);

    bool has_data = false, counted = false;
    for (int k = 0; k < LOOKS && !has_data; ++k) has_data = reader->has_data();
    for (int k = 0; k < LOOKS && !counted; ++k) counted = reader->nodes_to_read() == 1;
    EXPECT_TRUE(has_data);
    EXPECT_TRUE(counted) << "ds_NodesToRead";
}

// What the handle answers comes from its own position, exact after every
// call. The tail word, which tools show, follows lazily: never ahead of the
// reader, fewer than 64 samples behind it while it reads, and exactly where
// it stands once it has found nothing to read for a while, or waits, or
// closes.
TEST_F(PollingReaders, NodesToReadAndTailPositionFollowEveryReadAndTheTailWordFollowsThem) {
    constexpr uint32_t WRITTEN = 1000;  // well below a ring: node numbers do not wrap
    constexpr uint32_t LAZY = 64;
    auto writer = open_stream(name.c_str());
    auto reader = open_stream(name.c_str());
    TUSEMMAPRINGBUF& ring = *reader->H;
    TSTREAMSAMPLE s{};
    for (uint32_t k = 0; k < WRITTEN; ++k) {
        test::fill_record(s, 4, k);
        writer->write(&s, sizeof s);
    }
    const uint32_t start = reader->tail_position();
    uint32_t word_moves = 0, word_before = start;
    for (uint32_t k = 0; k < WRITTEN; ++k) {
        ASSERT_EQ(reader->nodes_to_read(), WRITTEN - k);
        ASSERT_EQ(reader->tail_position(), start + k);
        const uint32_t word = ring.NODECOUNT(reader->TAILN);
        ASSERT_LE(word, start + k) << "the tail word ahead of the reader";
        ASSERT_LT(start + k - word, LAZY) << "the tail word too far behind the reader";
        word_moves += word != word_before;
        word_before = word;
        ASSERT_NE(reader->read(&s), 0u);
    }
    EXPECT_LE(word_moves, WRITTEN / LAZY + 1) << "stored lazily, not after every read";
    EXPECT_EQ(reader->nodes_to_read(), 0u);
    // Idle: looks that find nothing store it, and so does a wait.
    for (int k = 0; k < 5000; ++k) ASSERT_EQ(reader->read(&s), 0u);
    EXPECT_EQ(ring.NODECOUNT(reader->TAILN), reader->head_position()) << "after looks that found nothing";
    test::fill_record(s, 4, WRITTEN);
    writer->write(&s, sizeof s);
    ASSERT_NE(reader->read(&s), 0u);
    EXPECT_EQ(reader->wait_for_data(std::chrono::nanoseconds(0)), data_wait::timed_out);
    EXPECT_EQ(ring.NODECOUNT(reader->TAILN), reader->head_position()) << "after a wait";
    // Closing stores it: the slot's next holder, claiming it without a reset, resumes there.
    writer->write(&s, sizeof s);
    ASSERT_NE(reader->read(&s), 0u);
    const int32_t slot = reader->TAILN;
    const uint32_t at = reader->tail_position();
    reader.reset();
    EXPECT_EQ(writer->H->NODECOUNT(slot), at) << "after the close";

    // Nearly a ring behind, every read shows in the tail word at once: a
    // writer that waits for room before it overwrites (a lossless replay)
    // sees the room each read makes.
    auto behind = open_stream(name.c_str());
    for (uint32_t k = 0; k < STANDARD_NODES - 8; ++k) writer->write(&s, sizeof s);
    for (int k = 0; k < 3; ++k) {
        ASSERT_NE(behind->read(&s), 0u);
        EXPECT_EQ(behind->H->NODECOUNT(behind->TAILN), behind->tail_position()) << "read " << k;
        EXPECT_EQ(behind->H->unread_count(behind->TAILN), STANDARD_NODES - 9 - k);
    }
}

}  // namespace
}  // namespace quorvel
