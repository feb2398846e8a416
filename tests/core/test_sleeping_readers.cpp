// Readers that sleep until a writer moves the head, and the writers that
// wake them: across processes, with nothing to wait for, without a slot, at
// the timeout, and the sleeping bit a killed sleeper leaves behind.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support.h"
#include "uadrtl.h"

namespace quorvel {
namespace {

using test::TempDir;

constexpr int64_t LONG_NS = 30'000'000'000;  // longer than any test runs

uint32_t sleeping_word(const TUSEMMAPRINGBUF& ring) {
    return std::atomic_ref<uint32_t>(*ring.PUNUSED[SLEEPING_READERS_WORD]).load(std::memory_order_acquire);
}

// Waits up to 10 s for PREDICATE; whether it came true.
template <class Predicate>
bool eventually(Predicate predicate) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(SleepingReaders, AWriterInAnotherProcessWakesASleeper) {
    TempDir dir;
    const auto reader = open_stream(dir.stream("s").c_str());
    const int32_t slot = reader->TAILN;
    const pid_t writer = test::spawn([&] {
        const auto handle = open_stream(dir.stream("s").c_str());
        // Only once the reader sleeps, so the wake is what ends its sleep.
        if (!eventually([&] { return (sleeping_word(*handle->H) & (1u << slot)) != 0; })) return 2;
        const TSTREAMSAMPLE sample{};
        return handle->H->PUSH(&sample, sizeof sample) != 0 ? 0 : 3;
    });
    EXPECT_EQ(reader->H->sleep_until_written(slot, LONG_NS), word_wait::woken);
    EXPECT_EQ(test::wait_for(writer), 0);
    EXPECT_EQ(nodes_to_read(*reader), 1u);
    EXPECT_EQ(sleeping_word(*reader->H), 0u);
}

TEST(SleepingReaders, NothingToWaitForEndsTheSleepAtOnce) {
    TempDir dir;
    const auto reader = open_stream(dir.stream("s").c_str());
    const TSTREAMSAMPLE sample{};
    reader->H->PUSH(&sample, sizeof sample);
    EXPECT_EQ(reader->H->sleep_until_written(reader->TAILN, LONG_NS), word_wait::changed);
    EXPECT_EQ(reader->H->sleep_until_written(-1, LONG_NS), word_wait::timed_out);  // no slot: never anything
    EXPECT_EQ(sleeping_word(*reader->H), 0u);
}

TEST(SleepingReaders, ASleepEndsAtItsTimeoutAndClearsItsBit) {
    TempDir dir;
    const auto reader = open_stream(dir.stream("s").c_str());
    const auto other = open_stream(dir.stream("s").c_str());
    std::atomic<bool> seen_asleep{false};
    std::thread watcher(
        [&] { seen_asleep = eventually([&] { return sleeping_word(*other->H) == (1u << reader->TAILN); }); });
    EXPECT_EQ(reader->H->sleep_until_written(reader->TAILN, 300'000'000), word_wait::timed_out);
    watcher.join();
    EXPECT_TRUE(seen_asleep);
    EXPECT_EQ(sleeping_word(*reader->H), 0u);
}

TEST(SleepingReaders, TheBitOfAKilledSleeperGoesWithItsSlot) {
    for (const bool reclaim : {true, false}) {
        SCOPED_TRACE(reclaim ? "reclaimed by an opener" : "released as dead");
        TempDir dir;
        const auto watcher = open_stream(dir.stream("s").c_str());
        const pid_t sleeper = test::spawn([&] {
            const auto handle = open_stream(dir.stream("s").c_str());
            handle->H->sleep_until_written(handle->TAILN, LONG_NS);
            return 1;
        });
        ASSERT_TRUE(eventually([&] { return sleeping_word(*watcher->H) != 0; }));
        const uint32_t bits = sleeping_word(*watcher->H);
        ::kill(sleeper, SIGKILL);
        EXPECT_EQ(test::wait_for(sleeper), 128 + SIGKILL);
        EXPECT_EQ(sleeping_word(*watcher->H), bits) << "a killed sleeper leaves its bit";
        const int32_t slot = __builtin_ctz(bits);
        // A ring of its own, holding no slot, as another process's opener.
        const auto ring = TUSEMMAPRINGBUF::ATTACH(dir.stream("s").c_str(), true);
        if (reclaim) {
            EXPECT_EQ(ring->slots().reclaim_dead(), slot);
        } else {
            EXPECT_TRUE(ring->slots().release_dead(slot));
        }
        EXPECT_EQ(sleeping_word(*watcher->H), 0u);
    }
}

// The slot of a reader killed asleep may stay taken for ever (nobody
// reclaims it while free slots remain): the next write clears its bit, and
// the writes after it find the word 0 and make no system call.
TEST(SleepingReaders, TheBitOfAKilledSleeperIsClearedByTheNextWrite) {
    TempDir dir;
    const auto writer = open_writer(dir.stream("s").c_str());
    const pid_t sleeper = test::spawn([&] {
        const auto handle = open_stream(dir.stream("s").c_str());
        handle->H->sleep_until_written(handle->TAILN, LONG_NS);
        return 1;
    });
    ASSERT_TRUE(eventually([&] { return sleeping_word(*writer->H) != 0; }));
    ::kill(sleeper, SIGKILL);
    EXPECT_EQ(test::wait_for(sleeper), 128 + SIGKILL);
    ASSERT_NE(sleeping_word(*writer->H), 0u);
    const TSTREAMSAMPLE sample{};
    ASSERT_NE(writer->write(&sample, sizeof sample), 0u);
    EXPECT_EQ(sleeping_word(*writer->H), 0u) << "the writer that woke the sleepers cleared their bits";
    EXPECT_EQ(writer->H->slots().state_of(0), slot_state::dead) << "the slot itself stays for its release";
}

}  // namespace
}  // namespace quorvel
