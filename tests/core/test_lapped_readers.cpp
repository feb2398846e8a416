// Readers a writer laps: every read path resumes at the oldest sample still
// in the ring, counts exactly the samples overwritten, and never hands out a
// torn, older or unnumbered copy, on rings of any size, with writers killed
// in the middle of their pushes.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support.h"
#include "uadrtl.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// The prefix of a record that the path reading only a prefix copies: the 44
// bytes of a one-stream record's fields and one item.
constexpr uint32_t PREFIX = 48;

// TIMESTAMPSENT, which record_checksum leaves out, checks the fields in the
// prefix, so that a torn prefix shows too.
uint32_t prefix_check(int32_t origin, int32_t event) {
    return static_cast<uint32_t>(origin) * 2654435761u ^ static_cast<uint32_t>(event) * 40503u ^ 0x5a5a5a5au;
}

void fill(TSTREAMSAMPLE& s, int32_t generation, uint32_t seq) {
    test::fill_record(s, generation, seq);
    s.TIMESTAMPSENT = static_cast<decltype(s.TIMESTAMPSENT)>(prefix_check(s.TIMESTAMPORIG, s.EVENT));
}

// One way of reading, as a caller of the handle (or of the ds_* export that
// calls it) takes samples.
enum class read_path { read, read_ptr, peek_then_read, batch, prefix_batch };

struct path_case {
    read_path path;
    const char* name;
};

const path_case PATHS[] = {
    {read_path::read, "ds_Read"},
    {read_path::read_ptr, "ds_ReadPtr"},
    {read_path::peek_then_read, "ds_Peek then ds_Read"},
    {read_path::batch, "read_batch"},
    {read_path::prefix_batch, "read_records of a prefix"},
};

// What a reader was handed.
struct handed_out {
    uint64_t number = 0;  // 0: nothing handed out after a peek
    uint64_t lost = 0;    // reported just before it
    bool intact = true;
    bool discarded = false;  // overwritten under a zero-copy caller, who drops it
};

// Takes what PATH hands out now into OUT; returns how many (0: nothing now).
// A zero-copy sample overwritten while the caller copied it counts as lost,
// as the caller's after-check tells it: CALLER_LOST.
size_t take(TMMFHANDLE& reader, read_path path, std::vector<handed_out>& out, uint64_t& caller_lost) {
    constexpr size_t BATCH = 32;
    TSTREAMSAMPLE s{};
    switch (path) {
        case read_path::read: {
            const sample_read r = reader.read_sample(&s);
            if (r.size == 0) return 0;
            out.push_back({r.number, r.lost, test::record_intact(s, r.size)});
            return 1;
        }
        case read_path::read_ptr: {
            const uint64_t lost_before = reader.lost();
            void* payload = nullptr;
            const uint32_t size = reader.read_ptr(&payload);
            if (size == 0) return 0;
            std::memcpy(&s, payload, std::min<uint32_t>(size, sizeof s));
            if (!sample_still_valid(payload, reader.last_number())) {
                ++caller_lost;
                out.push_back({reader.last_number(), reader.lost() - lost_before, true, true});
                return 1;
            }
            out.push_back({reader.last_number(), reader.lost() - lost_before, test::record_intact(s, size)});
            return 1;
        }
        case read_path::peek_then_read: {
            const sample_read peeked = reader.peek_sample(&s);
            if (peeked.size == 0) return 0;
            bool intact = test::record_intact(s, peeked.size);
            const sample_read r = reader.read_sample(&s);
            // The writer may have lapped the reader between the two: the read
            // then resumed elsewhere, and counts what it lost since the peek.
            if (r.size == 0) {
                out.push_back({0, peeked.lost, intact});
                return 1;
            }
            intact = intact && test::record_intact(s, r.size);
            out.push_back({r.number, peeked.lost + r.lost, intact});
            return 1;
        }
        case read_path::batch: {
            std::vector<TSTREAMSAMPLE> rows(BATCH);
            std::vector<batch_sample> info(BATCH);
            const size_t n = reader.read_batch(rows.data(), sizeof(TSTREAMSAMPLE), BATCH, info.data());
            for (size_t i = 0; i < n; ++i)
                out.push_back({info[i].number, info[i].lost, test::record_intact(rows[i], info[i].size)});
            return n;
        }
        case read_path::prefix_batch: {
            std::vector<uint8_t> rows(BATCH * PREFIX);
            std::vector<sample_read> info(BATCH);
            const size_t n = reader.read_records(rows.data(), PREFIX, PREFIX, BATCH, info.data());
            for (size_t i = 0; i < n; ++i) {
                TSTREAMSAMPLE row{};
                std::memcpy(&row, rows.data() + i * PREFIX, PREFIX);
                const bool intact = info[i].size == sizeof row && static_cast<uint32_t>(row.TIMESTAMPSENT) ==
                                                                      prefix_check(row.TIMESTAMPORIG, row.EVENT);
                out.push_back({info[i].number, info[i].lost, intact});
            }
            return n;
        }
    }
    return 0;
}

// Checks what a reader that expected sample FIRST was handed: whole copies,
// numbers that only rise, and each number exactly one above the last plus
// what was reported lost between them. Returns the samples lost in all.
uint64_t check_handed_out(const std::vector<handed_out>& got, uint64_t first, const std::string& what) {
    uint64_t expected = first, lost = 0;
    size_t bad = 0, out_of_step = 0;
    for (const handed_out& h : got) {
        bad += !h.intact;
        lost += h.lost;
        if (h.number == 0) {
            // Nothing read after a peek: the peeked sample comes next.
            expected += h.lost;
            continue;
        }
        if (h.number != expected + h.lost) ++out_of_step;
        expected = h.number + 1;
    }
    EXPECT_EQ(bad, 0u) << what << ": torn copies handed out";
    EXPECT_EQ(out_of_step, 0u) << what << ": samples older than, or not following, the one before with its loss";
    return lost;
}

// Writes N whole samples through WRITER, their records numbered on from SEQ.
void write_samples(TMMFHANDLE& writer, uint32_t n, uint32_t& seq) {
    TSTREAMSAMPLE s{};
    for (uint32_t k = 0; k < n; ++k) {
        fill(s, 1, seq++);
        ASSERT_NE(writer.write(&s, sizeof s), 0u);
    }
}

class LappedReaders : public ::testing::Test {
protected:
    test::TempDir dir;
    std::string name = dir.stream("lapped");
};

// A reader that read 10 samples, stood still while WRITTEN more were written,
// then read everything there is: it gets what the ring of 4096 still holds.
struct lap_case {
    const char* what;
    uint32_t written;
};

const lap_case LAPS[] = {
    {"4095 behind, not lapped", 4095},
    {"exactly a ring behind", 4096},
    {"lapped by 1", 4096 + 1},
    {"lapped by 4095", 4096 + 4095},
    {"lapped by exactly 4096", 4096 + 4096},
    {"lapped by exactly 8192", 4096 + 8192},
    {"3 rings and 7 behind", 3 * 4096 + 7},
};

TEST_F(LappedReaders, ReadEverythingTheRingStillHoldsAndCountExactlyTheRest) {
    for (const path_case& p : PATHS) {
        for (const lap_case& lap : LAPS) {
            const std::string what = std::string(p.name) + ", " + lap.what;
            std::remove(dir.file("lapped").c_str());
            auto writer = open_stream(name.c_str());
            auto reader = open_stream(name.c_str());
            uint32_t seq = 0;
            const auto write = [&](uint32_t n) { write_samples(*writer, n, seq); };
            std::vector<handed_out> got;
            uint64_t caller_lost = 0;
            write(10);
            while (take(*reader, p.path, got, caller_lost) != 0) {
            }
            ASSERT_EQ(got.size(), 10u) << what;
            got.clear();
            write(lap.written);
            EXPECT_TRUE(reader->has_data()) << what;
            while (take(*reader, p.path, got, caller_lost) != 0) {
            }
            const uint32_t held = std::min<uint32_t>(lap.written, STANDARD_NODES);
            EXPECT_EQ(got.size(), held) << what << ": the samples still in the ring";
            EXPECT_EQ(check_handed_out(got, 11, what), lap.written - held) << what << ": lost";
            EXPECT_EQ(reader->lost(), lap.written - held) << what;
            EXPECT_EQ(reader->last_number(), 10u + lap.written) << what;
            EXPECT_EQ(caller_lost, 0u) << what;
            EXPECT_FALSE(reader->has_data()) << what;
            // Caught up: the next sample follows without a loss.
            write(1);
            got.clear();
            ASSERT_EQ(take(*reader, p.path, got, caller_lost), 1u) << what;
            EXPECT_EQ(got[0].number, 11u + lap.written) << what;
            EXPECT_EQ(got[0].lost, 0u) << what;
        }
    }
}

// An empty read of a reader whole rings behind is no empty ring: the wait
// sees the data too (ds_NodesToRead, and ds_GetItemsize by it, still say 0).
TEST_F(LappedReaders, AReaderWholeRingsBehindHasData) {
    auto writer = open_stream(name.c_str());
    auto reader = open_stream(name.c_str());
    TSTREAMSAMPLE s{};
    for (uint32_t k = 0; k < 2 * STANDARD_NODES; ++k) {
        fill(s, 1, k);
        writer->write(&s, sizeof s);
    }
    EXPECT_EQ(reader->nodes_to_read(), 0u);
    EXPECT_TRUE(reader->has_data());
    EXPECT_EQ(reader->wait_for_data(0ns), data_wait::ready);
}

// A stream removed and made anew under its name: the old handle says so,
// its wait ends with replaced, and the new stream is read from its start.
TEST_F(LappedReaders, AStreamMadeAnewIsNoticedAndReadFromItsStart) {
    auto writer = open_stream(name.c_str());
    auto reader = open_stream(name.c_str());
    TSTREAMSAMPLE s{};
    fill(s, 1, 0);
    writer->write(&s, sizeof s);
    EXPECT_EQ(reader->read_sample(&s).number, 1u);
    EXPECT_EQ(reader->file_state(), stream_file::same);
    EXPECT_FALSE(reader->file_replaced_lately()) << "the first look only starts the clock";
    ASSERT_EQ(std::remove(dir.file("lapped").c_str()), 0);
    EXPECT_EQ(reader->file_state(), stream_file::removed);
    auto remade = open_stream(name.c_str());
    for (uint32_t k = 0; k < 3; ++k) {
        fill(s, 2, k);
        remade->write(&s, sizeof s);
    }
    EXPECT_EQ(reader->file_state(), stream_file::replaced);
    // The wait looks at the file about once a second.
    EXPECT_EQ(reader->wait_for_data(30s), data_wait::replaced);
    auto fresh = open_stream(name.c_str(), open_mode::must_exist);
    fresh->read_from_start();
    for (uint64_t number = 1; number <= 3; ++number) {
        const sample_read r = fresh->read_sample(&s);
        EXPECT_EQ(r.number, number);
        EXPECT_EQ(r.lost, 0u);
        EXPECT_TRUE(test::record_intact(s, r.size));
    }
    EXPECT_FALSE(fresh->has_data());
}

// Flat-out writers, each killed at a random moment of its pushes and
// followed by the next, while a reader reads through PATH. On every ring
// size, nothing bad is handed out and the counts add up to what was written.
struct ring_case {
    int32_t nodes;
};

const int32_t RING_SIZES[] = {2, 3, 4, 16, 64, 4096};

std::unique_ptr<TMMFHANDLE> open_ring(const std::string& name, int32_t nodes, bool with_slot) {
    auto h = std::make_unique<TMMFHANDLE>(name.c_str(), nodes, STANDARD_ITEMSIZE);
    if (with_slot) {
        h->TAILN = h->H->ACQUIRETAIL(true);
        h->start_counting();
    }
    return h;
}

TEST_F(LappedReaders, NothingBadOnAnyRingThroughAnyPathWithWritersKilled) {
    constexpr int GENERATIONS = 4;
    std::mt19937 random(12345);
    for (const int32_t nodes : RING_SIZES) {
        for (const path_case& p : PATHS) {
            const std::string what = std::string(p.name) + " on " + std::to_string(nodes) + " nodes";
            std::remove(dir.file("lapped").c_str());
            auto reader = open_ring(name, nodes, true);
            std::vector<handed_out> got;
            uint64_t caller_lost = 0;
            for (int generation = 1; generation <= GENERATIONS; ++generation) {
                const pid_t writer = test::spawn([&] {
                    auto mine = open_ring(name, nodes, false);
                    TSTREAMSAMPLE s{};
                    for (uint32_t seq = 0;; ++seq) {
                        fill(s, generation, seq);
                        mine->write(&s, sizeof s);
                    }
                    return 0;
                });
                const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(10 + random() % 30);
                while (std::chrono::steady_clock::now() < until) take(*reader, p.path, got, caller_lost);
                ::kill(writer, SIGKILL);
                EXPECT_EQ(test::wait_for(writer), 128 + SIGKILL);
            }
            // The writers are gone: whatever the ring holds now is read to the end.
            for (int round = 0; round < 4 * nodes + 8 && (reader->has_data() || round == 0); ++round)
                take(*reader, p.path, got, caller_lost);
            // A writer killed after it stored its sample's number, before it
            // moved the head, leaves that sample whole one node past the head:
            // readers take it (the next writer would keep it and move the head
            // past it), so it counts as written.
            const uint64_t published = reader->H->latest_sample_number();
            ASSERT_LE(reader->last_number(), published + 1) << what << ": a sample beyond the head's next node";
            const uint64_t written = std::max(published, reader->last_number());
            const uint64_t lost = check_handed_out(got, 1, what);
            size_t read = 0;
            for (const handed_out& h : got) read += h.number != 0 && !h.discarded;
            EXPECT_EQ(read + lost + caller_lost, written) << what << ": read " << read << ", lost " << lost;
            EXPECT_EQ(reader->lost(), lost) << what;
            EXPECT_FALSE(reader->has_data()) << what << ": not caught up";
            std::printf("%s: %llu written, %zu read, %llu lost (%llu torn copies met), %llu dropped by the caller\n",
                        what.c_str(), static_cast<unsigned long long>(written), read,
                        static_cast<unsigned long long>(lost), static_cast<unsigned long long>(reader->torn()),
                        static_cast<unsigned long long>(caller_lost));
        }
    }
}

// A reader beside another handle, placed on a sample number: it hands out
// that sample and those after it when the ring still holds them, else the
// oldest it holds, with exactly the samples between counted lost; it holds
// no slot and leaves the other handle's tail where it was.
struct from_case {
    const char* what;
    uint32_t written;  // samples in the stream, numbered 1 up
    uint64_t from;     // the number asked for
    uint64_t first;    // the first number handed out; 0: none
};

const from_case FROMS[] = {
    {"the newest", 100, 100, 100},
    {"from the first, all still held", 100, 1, 1},
    {"from the middle", 5000, 3000, 3000},
    {"the oldest the ring holds", 5000, 5000 - 4095, 5000 - 4095},
    {"one older than the ring holds", 5000, 5000 - 4096, 5000 - 4095},
    {"from the first, long gone", 3 * 4096 + 7, 1, 3 * 4096 + 7 - 4095},
    {"the next one, not yet written", 100, 101, 0},
    {"far beyond the next: taken as the next", 100, 1'000'000, 0},
};

TEST_F(LappedReaders, AReaderBesideIsPlacedOnASampleNumberAndCountsWhatIsGone) {
    for (const path_case& p : PATHS) {
        for (const from_case& c : FROMS) {
            const std::string what = std::string(p.name) + ", " + c.what;
            std::remove(dir.file("lapped").c_str());
            auto writer = open_writer(name.c_str());
            auto reader = open_stream(name.c_str());
            uint32_t seq = 0;
            const auto write = [&](uint32_t n) { write_samples(*writer, n, seq); };
            write(c.written);
            const uint32_t tail_before = reader->tail_position();
            const uint32_t map_before = *reader->H->PTAILMAP;
            auto beside = TMMFHANDLE::reader_beside(*reader);
            EXPECT_EQ(beside->TAILN, -1) << what;
            EXPECT_FALSE(beside->has_data()) << what << ": nothing before it is placed";
            ASSERT_TRUE(beside->read_from(c.from)) << what;
            std::vector<handed_out> got;
            uint64_t caller_lost = 0;
            while (take(*beside, p.path, got, caller_lost) != 0) {
            }
            const uint64_t asked = std::min<uint64_t>(c.from, c.written + 1);
            if (c.first == 0) {
                EXPECT_TRUE(got.empty()) << what;
            } else {
                ASSERT_FALSE(got.empty()) << what;
                EXPECT_EQ(got.front().number, c.first) << what;
                EXPECT_EQ(got.back().number, c.written) << what;
                EXPECT_EQ(check_handed_out(got, asked, what), c.first - asked) << what << ": lost";
                EXPECT_EQ(beside->lost(), c.first - asked) << what;
            }
            EXPECT_FALSE(beside->has_data()) << what;
            // The next sample written follows without a loss.
            write(1);
            got.clear();
            ASSERT_EQ(take(*beside, p.path, got, caller_lost), 1u) << what;
            EXPECT_EQ(got[0].number, c.written + 1u) << what;
            EXPECT_EQ(got[0].lost, 0u) << what;
            EXPECT_EQ(caller_lost, 0u) << what;
            // The slot reader and the region's slots are as they were.
            EXPECT_EQ(reader->tail_position(), tail_before) << what;
            EXPECT_EQ(*reader->H->PTAILMAP, map_before) << what;
            got.clear();
            while (take(*reader, p.path, got, caller_lost) != 0) {
            }
            EXPECT_EQ(got.size(), std::min<uint32_t>(c.written + 1, STANDARD_NODES))
                << what << ": the slot reader's own";
        }
    }
}

TEST_F(LappedReaders, AReaderBesideNeedsNumbersToGoBy) {
    auto writer = open_writer(name.c_str());
    auto reader = open_stream(name.c_str());
    auto beside = TMMFHANDLE::reader_beside(*reader);
    EXPECT_FALSE(beside->read_from(1)) << "a stream that holds no sample yet";
    TSTREAMSAMPLE s{};
    fill(s, 1, 0);
    ASSERT_NE(writer->write(&s, sizeof s), 0u);
    EXPECT_FALSE(beside->read_from(0)) << "number 0";
    EXPECT_FALSE(reader->read_from(1)) << "a handle with a slot keeps its tail in the region";
    EXPECT_TRUE(beside->read_from(1));
    // Several beside one handle, each at its own place.
    auto other = TMMFHANDLE::reader_beside(*reader);
    ASSERT_TRUE(other->read_from(2));
    EXPECT_FALSE(other->has_data());
    EXPECT_TRUE(beside->has_data());
    EXPECT_EQ(beside->read_sample(&s).number, 1u);
    // One that outlives the handle it was made beside still reads the ring.
    reader.reset();
    ASSERT_NE(writer->write(&s, sizeof s), 0u);
    EXPECT_EQ(other->read_sample(&s).number, 2u);
}

// A reader beside, placed on an old number while a writer pushes flat out:
// it is lapped over and over, and still hands out whole copies in order
// with every sample either handed out or counted lost.
TEST_F(LappedReaders, AReaderBesideLappedByAWriterFlatOutCountsExactly) {
    for (const int32_t nodes : RING_SIZES) {
        for (const path_case& p : PATHS) {
            const std::string what = std::string(p.name) + " on " + std::to_string(nodes) + " nodes";
            std::remove(dir.file("lapped").c_str());
            auto reader = open_ring(name, nodes, true);
            auto mine = open_ring(name, nodes, false);
            TSTREAMSAMPLE s{};
            for (uint32_t seq = 0; seq < 3u * static_cast<uint32_t>(nodes); ++seq) {
                fill(s, 1, seq);
                ASSERT_NE(mine->write(&s, sizeof s), 0u);
            }
            auto beside = TMMFHANDLE::reader_beside(*reader);
            ASSERT_TRUE(beside->read_from(1)) << what;
            std::atomic<bool> done{false};  // set after the writer's last push / loaded before the last reads
            std::thread writing([&] {
                TSTREAMSAMPLE w{};
                for (uint32_t seq = 0; seq < 20000; ++seq) {
                    fill(w, 2, seq);
                    mine->write(&w, sizeof w);
                }
                done.store(true, std::memory_order_release);
            });
            std::vector<handed_out> got;
            uint64_t caller_lost = 0;
            while (!done.load(std::memory_order_acquire)) take(*beside, p.path, got, caller_lost);
            writing.join();
            for (int round = 0; round < 4 * nodes + 8 && (beside->has_data() || round == 0); ++round)
                take(*beside, p.path, got, caller_lost);
            const uint64_t written = reader->H->latest_sample_number();
            const uint64_t lost = check_handed_out(got, 1, what);
            size_t read = 0;
            for (const handed_out& h : got) read += h.number != 0 && !h.discarded;
            EXPECT_EQ(read + lost + caller_lost, written) << what << ": read " << read << ", lost " << lost;
            EXPECT_FALSE(beside->has_data()) << what << ": not caught up";
        }
    }
}

}  // namespace
}  // namespace quorvel
