#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "stream_directory.h"
#include "stream_snapshot.h"
#include "support.h"
#include "uadrtl.h"

namespace quorvel {
namespace {

using inspect::snapshot_of;
using inspect::stream_snapshot;
using namespace quorvel::test;

TSTREAMSAMPLE sample_record(uint32_t seq) {
    TSTREAMSAMPLE record{};
    fill_record(record, 0, seq);
    return record;
}

void write_samples(TMMFHANDLE& handle, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        const TSTREAMSAMPLE record = sample_record(i);
        ASSERT_NE(handle.write(&record, sizeof record), 0u);
    }
}

// A child that writes COUNT samples through a handle of its own and keeps
// it open until its parent closes the pipe HOLD.
pid_t writing_child(const std::string& name, uint32_t count, const int (&hold)[2], int ready_fd) {
    return spawn([&] {
        ::close(hold[1]);
        auto handle = open_stream(name.c_str());
        for (uint32_t i = 0; i < count; ++i) {
            const TSTREAMSAMPLE record = sample_record(i);
            if (handle->write(&record, sizeof record) == 0) return 1;
        }
        char c = 1;
        if (::write(ready_fd, &c, 1) != 1) return 2;
        ::read(hold[0], &c, 1);  // until the parent closes its end
        return 0;
    });
}

TEST(Inspect, LagCountsSamplesAndAWriterAndReaderInOneProcessIsNoWriter) {
    TempDir dir;
    const std::string name = dir.stream("s");
    // A process that only writes, started before this one opens anything
    // (a child inherits its parent's descriptors, and their locks): its one
    // slot, 0, is the writer's.
    int hold[2], ready[2];
    ASSERT_EQ(::pipe(hold), 0);
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = writing_child(name, 5, hold, ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);

    auto writer = open_stream(name.c_str());  // slot 1, never read
    auto reader = open_stream(name.c_str());  // slot 2
    auto idle = open_stream(name.c_str());    // slot 3, reads nothing
    write_samples(*writer, 7);
    TSTREAMSAMPLE record;
    for (int i = 0; i < 4; ++i) ASSERT_GT(reader->read(&record), 0u);
    // A reader that stops with samples left shows the lag its tail word
    // was last stored with (fewer than 64 behind); here: where it opened.

    stream_snapshot s = snapshot_of(name);
    EXPECT_TRUE(s.settled);
    EXPECT_EQ(s.latest_number, 12u);
    EXPECT_TRUE(s.slots[0].writer);
    EXPECT_EQ(s.slots[0].lag, std::nullopt);
    // This process writes and reads: none of its slots is taken for a writer's.
    for (int n : {1, 2, 3}) EXPECT_FALSE(s.slots[n].writer) << n;
    EXPECT_EQ(s.slots[1].lag, 7u);
    EXPECT_EQ(s.slots[2].lag, 7u);
    EXPECT_EQ(s.slots[3].lag, 7u);
    EXPECT_EQ(s.slots[4].lag, std::nullopt) << "free";
    // A look without the processes sees the same slots, and takes none for a writer's.
    const stream_snapshot quick = snapshot_of(name, inspect::look::without_processes);
    EXPECT_FALSE(quick.slots[0].writer);
    EXPECT_EQ(quick.slots[0].lag, 12u);  // its tail never moved
    EXPECT_EQ(quick.count(slot_state::live), s.count(slot_state::live));
    EXPECT_EQ(quick.latest_number, 12u);
    for (int i = 0; i < 3; ++i) ASSERT_GT(reader->read(&record), 0u);
    // Caught up and waiting: exact.
    EXPECT_EQ(reader->wait_for_data(std::chrono::nanoseconds(0)), data_wait::timed_out);
    EXPECT_EQ(snapshot_of(name).slots[2].lag, 0u);
    // A node whose writer stored its number and not yet the head: the reader
    // takes it by its number, its tail one past the head, and is in step,
    // not a ring behind.
    TUSEMMAPRINGBUF& ring = *writer->H;
    const uint32_t head = ring.head_now();
    record = sample_record(12);
    std::memcpy(ring.payload_at(head), &record, sizeof record);
    std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(ring.PMAP + head + NODE_SIZE_WORD)).store(sizeof record);
    std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(ring.PMAP + head + NODE_NUMBER_LOW)).store(13);
    ASSERT_GT(reader->read(&record), 0u);
    EXPECT_EQ(reader->wait_for_data(std::chrono::nanoseconds(0)), data_wait::timed_out);
    ASSERT_EQ(ring.tail_now(reader->TAILN), ring.next_position(head));
    EXPECT_EQ(snapshot_of(name).slots[2].lag, 0u);
    EXPECT_EQ(ring.unread_count(reader->TAILN), 0u);

    ::close(hold[1]);
    EXPECT_EQ(wait_for(child), 0);
    for (int fd : {hold[0], ready[0], ready[1]}) ::close(fd);
}

// With the writer and a reader both running flat out, every look shows each
// tail behind the head it is counted against: no lag above what was written.
TEST(Inspect, NoTailIsShownAheadOfAMovingHead) {
    TempDir dir;
    const std::string name = dir.stream("s");
    auto writer = open_stream(name.c_str());
    constexpr uint32_t SAMPLES = 3000;  // below a ring: a true lag never exceeds the newest number
    const pid_t reader = spawn([&] {
        auto handle = open_stream(name.c_str());
        TSTREAMSAMPLE record;
        uint32_t got = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (got < SAMPLES && std::chrono::steady_clock::now() < deadline) got += handle->read(&record) > 0;
        return got == SAMPLES ? 0 : 1;
    });
    const auto opened_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (snapshot_of(name).count(slot_state::live) < 2) {
        ASSERT_LT(std::chrono::steady_clock::now(), opened_by) << "the reader never opened the stream";
        std::this_thread::yield();
    }
    std::atomic<bool> done{false};
    std::thread writing([&] {
        for (uint32_t i = 0; i < SAMPLES; ++i) {
            const TSTREAMSAMPLE record = sample_record(i);
            writer->write(&record, sizeof record);
            if (i % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        done = true;
    });
    int looks = 0;
    while (!done || looks < 10) {
        const stream_snapshot s = snapshot_of(name);
        ++looks;
        for (const inspect::slot_snapshot& slot : s.slots) {
            if (!slot.lag) continue;
            // A tail ahead of the head would be nearly a ring behind it.
            const uint32_t behind = (s.head.node + 4096 - slot.tail.node % 4096) % 4096;
            EXPECT_LE(behind, s.latest_number) << "slot " << slot.slot << ", look " << looks;
            EXPECT_LE(*slot.lag, s.latest_number) << "slot " << slot.slot << ", look " << looks;
        }
    }
    writing.join();
    EXPECT_EQ(wait_for(reader), 0);
    std::printf("%d looks while the writer ran\n", looks);
}

TEST(Inspect, DirectoryListsStreamsAndSaysWhyAFileIsRefused) {
    TempDir dir;
    { auto a = open_stream(dir.stream("a").c_str()); }
    write_file(dir.file("b"), std::vector<uint8_t>(100, 0));  // far shorter than any region
    write_file(dir.path() + "/.quorvel-building.#", {});
    const std::vector<inspect::directory_entry> entries = inspect::inspect_directory(dir.path());
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].stream, dir.stream("a"));
    ASSERT_TRUE(entries[0].snapshot);
    EXPECT_EQ(entries[0].snapshot->header.stream_name(), "a");
    EXPECT_EQ(entries[1].stream, dir.stream("b"));
    EXPECT_FALSE(entries[1].snapshot);
    EXPECT_FALSE(entries[1].refused.empty());
    EXPECT_THROW(inspect::inspect_directory(dir.path() + "/none"), std::system_error);
}

}  // namespace
}  // namespace quorvel
