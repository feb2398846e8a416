// Batch reading: read_batch hands out exactly what read_sample would, row by
// row (sizes, numbers, losses, the bytes), stores the tail once per batch,
// and keeps up with a writer in another process without a torn row.
#include <sys/mman.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "support.h"
#include "uadrtl.h"

namespace quorvel {
namespace {

struct taken {
    uint32_t size;
    uint64_t number, lost;
    int32_t event;
    bool intact;
    bool operator==(const taken&) const = default;
};

// Everything read_sample hands out until there is nothing.
std::vector<taken> drain_one_by_one(TMMFHANDLE& reader) {
    std::vector<taken> got;
    TSTREAMSAMPLE s{};
    for (sample_read r; (r = reader.read_sample(&s)).size != 0;)
        got.push_back({r.size, r.number, r.lost, s.EVENT, test::record_intact(s, r.size)});
    return got;
}

// Everything read_batch hands out until there is nothing, BATCH rows a call.
std::vector<taken> drain_in_batches(TMMFHANDLE& reader, size_t batch) {
    std::vector<taken> got;
    std::vector<TSTREAMSAMPLE> rows(batch);
    std::vector<batch_sample> info(batch);
    for (size_t n; (n = reader.read_batch(rows.data(), sizeof(TSTREAMSAMPLE), batch, info.data())) != 0;) {
        EXPECT_LE(n, batch);
        for (size_t i = 0; i < n; ++i)
            got.push_back({info[i].size, info[i].number, info[i].lost, rows[i].EVENT,
                           test::record_intact(rows[i], info[i].size)});
    }
    return got;
}

struct batch_case {
    const char* description;
    size_t batch;
    std::vector<uint32_t> writes;  // written before each drain; above 4096 laps the readers
};

class ReadBatch : public ::testing::TestWithParam<batch_case> {
protected:
    test::TempDir dir;
    const std::string name = dir.stream("batch");
};

TEST_P(ReadBatch, HandsOutWhatReadSampleWould) {
    const batch_case& c = GetParam();
    auto writer = open_stream(name.c_str());
    auto one_by_one = open_stream(name.c_str());
    auto in_batches = open_stream(name.c_str());
    TSTREAMSAMPLE s{};
    uint32_t seq = 0;
    for (uint32_t count : c.writes) {
        for (uint32_t k = 0; k < count; ++k, ++seq) {
            test::fill_record(s, 1, seq);
            ASSERT_NE(writer->write(&s, sizeof s), 0u);
        }
        const std::vector<taken> expected = drain_one_by_one(*one_by_one);
        const std::vector<taken> got = drain_in_batches(*in_batches, c.batch);
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_TRUE(got[i].intact) << i;
            EXPECT_EQ(got[i], expected[i]) << "row " << i;
        }
        EXPECT_EQ(in_batches->nodes_to_read(), 0u);
        EXPECT_EQ(in_batches->tail_position(), one_by_one->tail_position());
    }
    EXPECT_EQ(in_batches->lost(), one_by_one->lost());
    EXPECT_EQ(in_batches->torn(), 0u);
    EXPECT_EQ(in_batches->last_number(), one_by_one->last_number());
    EXPECT_EQ(in_batches->last_number(), seq);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadBatch,
                         ::testing::Values(batch_case{"one row a call", 1, {10, 300}},
                                           batch_case{"rows a few at a time", 7, {100, 1, 0, 250}},
                                           batch_case{"a batch as large as the ring", STANDARD_NODES, {4095, 17}},
                                           batch_case{"lapped once, then read", 64, {5000}},
                                           batch_case{"lapped twice between reads", 500, {300, 9000, 20}}),
                         [](const ::testing::TestParamInfo<batch_case>& info) {
                             return test::case_name(info.param.description);
                         });

TEST(ReadBatchArguments, RefusesWhatCannotHoldARecordAndPassesNothing) {
    test::TempDir dir;
    const std::string name = dir.stream("arguments");
    auto writer = open_stream(name.c_str());
    auto reader = open_stream(name.c_str());
    TSTREAMSAMPLE s{};
    for (int k = 0; k < 3; ++k) writer->write(&s, sizeof s);
    std::vector<uint8_t> rows(3 * sizeof(TSTREAMSAMPLE));
    EXPECT_EQ(reader->read_batch(nullptr, sizeof(TSTREAMSAMPLE), 3), 0u);
    EXPECT_EQ(reader->read_batch(rows.data(), sizeof(TSTREAMSAMPLE) - 1, 3), 0u);
    EXPECT_EQ(reader->read_batch(rows.data(), sizeof(TSTREAMSAMPLE), 0), 0u);
    EXPECT_EQ(reader->nodes_to_read(), 3u);
    // Wider rows are fine; INFO may be left out.
    std::vector<uint8_t> wide(2 * (sizeof(TSTREAMSAMPLE) + 60));
    EXPECT_EQ(reader->read_batch(wide.data(), sizeof(TSTREAMSAMPLE) + 60, 2), 2u);
    EXPECT_EQ(reader->nodes_to_read(), 1u);
    EXPECT_EQ(reader->last_number(), 2u);
}

// A writer process flat out, a reader taking batches as they come: every row
// whole, numbers rising by one plus what was lost before each, and in the end
// every record written either read or counted lost.
TEST(ReadBatchConcurrent, KeepsUpWithAWriterInAnotherProcessAndCountsWhatItMisses) {
    test::TempDir dir;
    const std::string name = dir.stream("concurrent");
    constexpr uint32_t WRITES = 200000;
    auto* done = static_cast<std::atomic<bool>*>(
        ::mmap(nullptr, sizeof(std::atomic<bool>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(done, MAP_FAILED);
    new (done) std::atomic<bool>(false);
    auto reader = open_stream(name.c_str());
    const pid_t writer = test::spawn([&] {
        auto mine = open_stream(name.c_str());
        TSTREAMSAMPLE s{};
        for (uint32_t seq = 0; seq < WRITES; ++seq) {
            test::fill_record(s, 7, seq);
            mine->write(&s, sizeof s);
        }
        done->store(true, std::memory_order_release);
        return 0;
    });
    constexpr size_t BATCH = 256;
    std::vector<TSTREAMSAMPLE> rows(BATCH);
    std::vector<batch_sample> info(BATCH);
    uint64_t received = 0, previous = 0, bad = 0, misnumbered = 0;
    // Torn copies at the end of a batch, which no row reports.
    uint64_t unreported = 0;
    for (;;) {
        const bool finished = done->load(std::memory_order_acquire);
        const uint64_t lost_before = reader->lost();
        const size_t n = reader->read_batch(rows.data(), sizeof(TSTREAMSAMPLE), BATCH, info.data());
        uint64_t reported = 0;
        for (size_t i = 0; i < n; ++i) {
            bad += !test::record_intact(rows[i], info[i].size);
            // The writer's first sample is number 1, its record seq 0.
            misnumbered += info[i].number != previous + 1 + info[i].lost + (i == 0 ? unreported : 0);
            misnumbered += static_cast<uint64_t>(rows[i].EVENT) + 1 != info[i].number;
            previous = info[i].number;
            reported += info[i].lost;
        }
        if (n > 0) unreported = 0;
        unreported += reader->lost() - lost_before - reported;
        received += n;
        if (n == 0 && finished) break;
    }
    EXPECT_EQ(test::wait_for(writer), 0);
    EXPECT_EQ(bad, 0u) << "torn rows handed out";
    EXPECT_EQ(misnumbered, 0u);
    EXPECT_EQ(reader->last_number(), WRITES);
    // A torn copy at the very end of a batch shows in lost() only.
    EXPECT_EQ(received + reader->lost(), WRITES);
    std::printf("read %llu of %u in batches, %llu lost (%llu torn)\n", static_cast<unsigned long long>(received),
                WRITES, static_cast<unsigned long long>(reader->lost()),
                static_cast<unsigned long long>(reader->torn()));
    ::munmap(done, sizeof(std::atomic<bool>));
}

}  // namespace
}  // namespace quorvel
