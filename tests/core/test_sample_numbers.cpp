// Sample numbers in the nodes, and handles that read knowing what they
// missed: exact loss counts for a lapped reader, no torn copy ever handed
// out, files of writers that store no numbers read as before, and the
// handle layer's limit of one sample record per copy.
#include <signal.h>
#include <sys/mman.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support.h"
#include "uadrtl.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

uint64_t stored_number(const TUSEMMAPRINGBUF& ring, uint32_t node) {
    uint64_t number = 0;
    std::memcpy(&number, ring.PMAP + ring.DATAOFFSET + node * ring.NODESIZE + NODE_SAMPLE_NUMBER, sizeof number);
    return number;
}

// One T in memory shared with every child forked after it is made.
template <class T>
T* shared_value() {
    void* p = ::mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) std::abort();
    return new (p) T{};
}

// A handle as ds_Open makes it.
std::unique_ptr<TMMFHANDLE> open_handle(const std::string& name) { return open_stream(name.c_str()); }

class SampleNumbers : public ::testing::Test {
protected:
    test::TempDir dir;
    const std::string name = dir.stream("numbers");
};

TEST_F(SampleNumbers, EveryPushStoresTheNextNumberAndAJoiningWriterContinues) {
    auto writer = open_handle(name);
    TSTREAMSAMPLE s{};
    for (uint32_t k = 0; k < 10; ++k) ASSERT_EQ(writer->write(&s, sizeof s), k + 3);
    for (uint32_t k = 0; k < 10; ++k) EXPECT_EQ(stored_number(*writer->H, k), k + 1) << k;
    EXPECT_EQ(writer->H->latest_sample_number(), 10u);

    writer.reset();
    auto joining = open_handle(name);
    auto reader = open_handle(name);
    joining->write(&s, sizeof s);
    EXPECT_EQ(stored_number(*joining->H, 10), 11u);
    const sample_read got = reader->read_sample(&s);
    EXPECT_EQ(got.size, sizeof s);
    EXPECT_EQ(got.number, 11u);
    EXPECT_EQ(got.lost, 0u);
    EXPECT_EQ(reader->last_number(), 11u);
}

TEST_F(SampleNumbers, NumbersWrapPastALowHalfOfZeroWithoutCountingALoss) {
    auto writer = open_handle(name);
    auto reader = open_handle(name);
    TSTREAMSAMPLE s{};
    writer->write(&s, sizeof s);
    ASSERT_EQ(reader->read(&s), sizeof s);
    // Pretend four billion samples went by: the node before the head holds
    // the last number whose low half is not yet zero.
    const uint64_t last = 0xFFFFFFFFu;
    std::memcpy(writer->H->PMAP + writer->H->DATAOFFSET + NODE_SAMPLE_NUMBER, &last, sizeof last);
    reader->start_counting();
    for (int k = 0; k < 3; ++k) writer->write(&s, sizeof s);
    const uint64_t expected[] = {0x100000001u, 0x100000002u, 0x100000003u};
    for (uint64_t number : expected) {
        const sample_read got = reader->read_sample(&s);
        EXPECT_EQ(got.number, number);
        EXPECT_EQ(got.lost, 0u);
    }
    EXPECT_EQ(reader->lost(), 0u);
}

// A writer that stores no numbers, as every writer before them did: its
// nodes carry 0 in bytes 4..15.
void push_without_number(TUSEMMAPRINGBUF& ring, const TSTREAMSAMPLE& s) {
    const uint32_t head = *ring.PHEAD;
    const uint32_t size = sizeof s;
    std::memcpy(ring.PMAP + head + NODE_SIZE_WORD, &size, sizeof size);
    std::memcpy(ring.PMAP + head + NODE_PAYLOAD, &s, sizeof s);
    const uint32_t next =
        head + ring.NODESIZE >= ring.DATAOFFSET + ring.DATASIZE ? ring.DATAOFFSET : head + ring.NODESIZE;
    std::atomic_ref<uint32_t>(*ring.PHEAD).store(next, std::memory_order_release);
}

TEST_F(SampleNumbers, AStreamWithoutNumbersReadsAsBeforeAndNumbersMayBeginLater) {
    auto old_writer = TUSEMMAPRINGBUF::INIT(name.c_str(), STANDARD_NODES, STANDARD_ITEMSIZE);
    auto reader = open_handle(name);
    TSTREAMSAMPLE s{}, got{};
    // More than a ring of them, so the reader is lapped without knowing it,
    // exactly as before.
    for (uint32_t seq = 0; seq < 5000; ++seq) {
        test::fill_record(s, 1, seq);
        push_without_number(*old_writer, s);
    }
    uint32_t seq = 4096;  // what the second lap left in the reader's node and after
    for (int k = 0; k < 10; ++k, ++seq) {
        const sample_read r = reader->read_sample(&got);
        ASSERT_TRUE(test::record_intact(got, r.size));
        EXPECT_EQ(got.EVENT, static_cast<int32_t>(seq));
        EXPECT_EQ(r.number, 0u);
        EXPECT_EQ(r.lost, 0u);
    }
    reader->reset();
    // A writer that stores numbers takes over the same stream: they begin at 1.
    auto writer = open_handle(name);
    for (uint32_t k = 0; k < 3; ++k) {
        test::fill_record(s, 2, k);
        writer->write(&s, sizeof s);
    }
    for (uint64_t number = 1; number <= 3; ++number) {
        const sample_read r = reader->read_sample(&got);
        ASSERT_TRUE(test::record_intact(got, r.size));
        EXPECT_EQ(r.number, number);
        EXPECT_EQ(r.lost, 0u);
    }
    EXPECT_EQ(reader->lost() + reader->torn(), 0u);
}

struct LapFigures {
    std::atomic<bool> stopped_once, go_on, done;
    std::atomic<uint64_t> read, lost, torn, last_event;
    std::atomic<int> failures;
};

TEST_F(SampleNumbers, AStoppedReaderLappedTwiceCountsExactlyWhatItLost) {
    auto writer = open_handle(name);
    LapFigures* figures = shared_value<LapFigures>();
    constexpr uint32_t BEFORE = 100, DURING = 2 * 4096 + 1234, AFTER = 50;
    pid_t reader = test::spawn([&] {
        auto mine = open_handle(name);
        figures->stopped_once = true;  // open: the writer may begin
        TSTREAMSAMPLE s{};
        int64_t last = -1;
        while (!figures->done || mine->has_data()) {
            const sample_read r = mine->read_sample(&s);
            if (r.size == 0) {
                std::this_thread::yield();
                continue;
            }
            if (!test::record_intact(s, r.size) || s.EVENT <= last) ++figures->failures;
            last = s.EVENT;
            ++figures->read;
            figures->last_event = static_cast<uint64_t>(s.EVENT);
        }
        figures->lost = mine->lost();
        figures->torn = mine->torn();
        return 0;
    });
    while (!figures->stopped_once) std::this_thread::yield();
    TSTREAMSAMPLE s{};
    uint32_t seq = 0;
    auto write_some = [&](uint32_t n) {
        for (uint32_t k = 0; k < n; ++k, ++seq) {
            test::fill_record(s, 0, seq);
            writer->write(&s, sizeof s);
        }
    };
    write_some(BEFORE);
    while (figures->read < BEFORE) std::this_thread::yield();
    ::kill(reader, SIGSTOP);
    write_some(DURING);
    ::kill(reader, SIGCONT);
    write_some(AFTER);
    figures->done = true;
    ASSERT_EQ(test::wait_for(reader), 0);
    EXPECT_EQ(figures->failures, 0);
    EXPECT_EQ(figures->last_event, seq - 1u);
    EXPECT_EQ(figures->read + figures->lost, seq) << "read " << figures->read << " lost " << figures->lost;
    // It resumed at the oldest sample still in the ring, while the writer
    // went on: only what the writer overwrote is lost.
    EXPECT_GE(figures->lost, DURING - 4096u) << "more counted lost than was overwritten";
    EXPECT_LE(figures->lost, DURING + AFTER - 4096u) << "samples still in the ring were not read";
    std::printf("lapped reader: %llu written, %llu read, %llu lost (%llu of them torn)\n",
                static_cast<unsigned long long>(seq), static_cast<unsigned long long>(figures->read.load()),
                static_cast<unsigned long long>(figures->lost.load()),
                static_cast<unsigned long long>(figures->torn.load()));
}

struct TornFigures {
    std::atomic<bool> stop, ready;
};

// A ring of four nodes, which a writer flat out laps every few hundred
// nanoseconds: peeks and reads copy nodes while they are rewritten, and none
// of those copies may come out.
std::unique_ptr<TMMFHANDLE> open_small_ring(const std::string& name) {
    auto h = std::make_unique<TMMFHANDLE>(name.c_str(), 4, STANDARD_ITEMSIZE);
    h->TAILN = h->H->ACQUIRETAIL(true);
    h->start_counting();
    return h;
}

TEST_F(SampleNumbers, TornCopiesAreSkippedNeverHandedOut) {
    TornFigures* figures = shared_value<TornFigures>();
    pid_t writer = test::spawn([&] {
        auto mine = open_small_ring(name);
        TSTREAMSAMPLE s{};
        figures->ready = true;
        for (uint32_t seq = 0; !figures->stop; ++seq) {
            test::fill_record(s, 0, seq);
            mine->write(&s, sizeof s);
        }
        return 0;
    });
    while (!figures->ready) std::this_thread::yield();
    auto reader = open_small_ring(name);
    TSTREAMSAMPLE got{};
    uint64_t handed_out = 0, bad = 0;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (reader->torn() < 3 && std::chrono::steady_clock::now() < deadline) {
        for (int k = 0; k < 1000; ++k) {
            const sample_read r = (k % 8 == 7) ? reader->read_sample(&got) : reader->peek_sample(&got);
            if (r.size == 0) continue;
            ++handed_out;
            bad += !test::record_intact(got, r.size);
        }
    }
    figures->stop = true;
    EXPECT_EQ(test::wait_for(writer), 0);
    EXPECT_EQ(bad, 0u) << "torn copies handed out";
    EXPECT_GE(reader->lost(), reader->torn());
    std::printf("torn: %llu copies handed out, %llu torn copies skipped, %llu lost\n",
                static_cast<unsigned long long>(handed_out), static_cast<unsigned long long>(reader->torn()),
                static_cast<unsigned long long>(reader->lost()));
    // On a loaded machine the two processes may share a core for the whole
    // run, and then no copy is ever overtaken: that proves nothing either way.
    if (reader->torn() == 0) GTEST_SKIP() << "the writer never overtook a copy in 5 s: no torn copy to refuse";
}

TEST_F(SampleNumbers, ResetAndRewindCountNothingTheyPassAsLost) {
    auto writer = open_handle(name);
    auto reader = open_handle(name);
    TSTREAMSAMPLE s{};
    for (int k = 0; k < 5; ++k) writer->write(&s, sizeof s);
    reader->reset();
    writer->write(&s, sizeof s);
    EXPECT_EQ(reader->read_sample(&s).number, 6u);
    EXPECT_EQ(reader->rewind(3), 3u);
    for (uint64_t number = 4; number <= 6; ++number) {
        const sample_read r = reader->read_sample(&s);
        EXPECT_EQ(r.number, number);
        EXPECT_EQ(r.lost, 0u);
    }
    EXPECT_EQ(reader->lost(), 0u);
}

TEST_F(SampleNumbers, AZeroCopyReaderChecksTheNumberAfterItsAccess) {
    auto writer = open_handle(name);
    auto reader = open_handle(name);
    TSTREAMSAMPLE s{};
    writer->write(&s, sizeof s);
    void* payload = nullptr;
    ASSERT_EQ(reader->read_ptr(&payload), sizeof s);
    const uint64_t number = reader->last_number();
    EXPECT_EQ(number, 1u);
    EXPECT_TRUE(sample_still_valid(payload, number));
    // A whole ring later the node holds another sample.
    for (int k = 0; k < STANDARD_NODES; ++k) writer->write(&s, sizeof s);
    EXPECT_FALSE(sample_still_valid(payload, number));
    EXPECT_TRUE(sample_still_valid(payload, number + STANDARD_NODES));
}

// The handle layer hands out at most one sample record, whatever the region's
// nodes could hold, and refuses buffers it cannot use.
TEST_F(SampleNumbers, TheHandleLayerNeverCopiesMoreThanOneRecord) {
    // Nodes of 5016 bytes: the ring itself takes payloads up to 5000.
    TMMFHANDLE big(name.c_str(), 100, 5000 + 12);
    big.TAILN = big.H->ACQUIRETAIL(true);
    big.start_counting();
    std::vector<uint8_t> payload(5000, 0x5A);
    ASSERT_EQ(big.write(payload.data(), 2605), 0u) << "more than a record";
    ASSERT_NE(big.H->PUSH(payload.data(), 3000), 0u) << "the ring keeps its own capacity";
    // A buffer of exactly one record with a guard page right after it.
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    auto* area =
        static_cast<uint8_t*>(::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(area, MAP_FAILED);
    ASSERT_EQ(::mprotect(area + page, page, PROT_NONE), 0);
    void* record = area + page - MAX_SAMPLE_BYTES;
    void* address = nullptr;
    EXPECT_EQ(big.read(record), 0u);
    EXPECT_EQ(big.peek(record), 0u);
    EXPECT_EQ(big.read_ptr(&address), 0u);
    EXPECT_EQ(big.nodes_to_read(), 1u) << "a node too large stays where it is";
    big.reset();
    ASSERT_NE(big.write(payload.data(), 2604), 0u);
    EXPECT_EQ(big.read(record), 2604u);
    ::munmap(area, 2 * page);
}

struct NullCase {
    const char* what;
    std::function<uint32_t(TMMFHANDLE&)> call;
};

TEST_F(SampleNumbers, NullBuffersAreRefusedWithNothingWrittenOrPassed) {
    auto h = open_handle(name);
    TSTREAMSAMPLE s{};
    h->write(&s, sizeof s);
    const NullCase cases[] = {
        {"write 100 bytes from null", [](TMMFHANDLE& x) { return x.write(nullptr, 100); }},
        {"read into null", [](TMMFHANDLE& x) { return x.read(nullptr); }},
        {"peek into null", [](TMMFHANDLE& x) { return x.peek(nullptr); }},
        {"read_ptr through null", [](TMMFHANDLE& x) { return x.read_ptr(nullptr); }},
        {"peek_ptr through null", [](TMMFHANDLE& x) { return x.peek_ptr(nullptr); }},
    };
    for (const NullCase& c : cases) {
        const uint32_t head = h->head_position(), tail = h->tail_position();
        EXPECT_EQ(c.call(*h), 0u) << c.what;
        EXPECT_EQ(h->head_position(), head) << c.what;
        EXPECT_EQ(h->tail_position(), tail) << c.what;
    }
    // An empty node needs no data.
    EXPECT_EQ(h->write(nullptr, 0), 4u);
}

}  // namespace
}  // namespace quorvel
