// Several writers on one stream: processes and threads with handles of their
// own push through the writer lock, so readers that keep up get every record
// of every writer, whole, once, each writer's in its order; a writer killed
// while it holds the lock holds the others up only briefly.
#include <signal.h>
#include <sys/mman.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "support.h"
#include "uadrtl.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

constexpr int MAX_WRITERS = 8, READERS = 2;
constexpr uint32_t RECORDS_PER_WRITER = 3000;

struct WriterRun {
    std::atomic<int32_t> slots[READERS];
    std::atomic<int> readers_ready;
    std::atomic<bool> go;
};

template <class T>
T* shared_value() {
    void* p = ::mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) std::abort();
    return new (p) T{};
}

// Reads WRITERS * RECORDS_PER_WRITER records; 0 when each was whole, came
// once and in its writer's order, with consecutive sample numbers and
// nothing counted lost.
int read_all(const std::string& name, WriterRun& run, int reader, int writers) {
    auto h = open_stream(name.c_str());
    run.slots[reader] = h->TAILN;
    ++run.readers_ready;
    std::vector<uint32_t> next(static_cast<size_t>(writers), 0);
    TSTREAMSAMPLE s{};
    uint64_t previous_number = 0;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (uint32_t got = 0; got < static_cast<uint32_t>(writers) * RECORDS_PER_WRITER;) {
        const sample_read r = h->read_sample(&s);
        if (r.size == 0) {
            if (std::chrono::steady_clock::now() > deadline) return 9;
            std::this_thread::yield();
            continue;
        }
        if (!test::record_intact(s, r.size)) return 3;
        const int32_t writer = s.TIMESTAMPORIG;
        if (writer < 0 || writer >= writers) return 4;
        if (static_cast<uint32_t>(s.EVENT) != next[static_cast<size_t>(writer)]++)
            return 5;  // lost, repeated or out of order
        if (previous_number != 0 && r.number != previous_number + 1) return 6;
        previous_number = r.number;
        ++got;
    }
    return h->lost() == 0 && h->torn() == 0 ? 0 : 7;
}

// Writes RECORDS_PER_WRITER records as writer ID, never more than half a
// ring ahead of the slowest reader: the ring does not wait, the test does.
int write_all(const std::string& name, WriterRun& run, int id) {
    auto h = open_stream(name.c_str());
    while (!run.go) std::this_thread::yield();
    TSTREAMSAMPLE s{};
    for (uint32_t seq = 0; seq < RECORDS_PER_WRITER; ++seq) {
        for (int r = 0; r < READERS; ++r)
            while (h->H->unread_count(run.slots[r]) > STANDARD_NODES / 2) std::this_thread::yield();
        test::fill_record(s, id, seq);
        if (h->write(&s, sizeof s) == 0) return 2;
    }
    return 0;
}

class WriterProcesses : public ::testing::TestWithParam<int> {};

TEST_P(WriterProcesses, ReadersThatKeepUpGetEveryRecordOnceInOrder) {
    const int writers = GetParam();
    test::TempDir dir;
    const std::string name = dir.stream("writers");
    WriterRun* run = shared_value<WriterRun>();
    std::vector<pid_t> readers, writer_pids;
    for (int r = 0; r < READERS; ++r)
        readers.push_back(test::spawn([&, r] { return read_all(name, *run, r, writers); }));
    while (run->readers_ready < READERS) std::this_thread::yield();
    for (int w = 0; w < writers; ++w) writer_pids.push_back(test::spawn([&, w] { return write_all(name, *run, w); }));
    run->go = true;
    for (pid_t w : writer_pids) EXPECT_EQ(test::wait_for(w), 0) << "a write was refused";
    for (pid_t r : readers)
        EXPECT_EQ(test::wait_for(r), 0) << "3 torn, 5 lost/repeated/out of order, 6 numbers, 7 counted loss, 9 stuck";
    auto look = TUSEMMAPRINGBUF::ATTACH(name.c_str(), false);
    EXPECT_EQ(look->latest_sample_number(), static_cast<uint64_t>(writers) * RECORDS_PER_WRITER);
    EXPECT_EQ(look->writers().state().state, writer_lock_view::free);
    ::munmap(run, sizeof *run);
}

INSTANTIATE_TEST_SUITE_P(Writers, WriterProcesses, ::testing::Values(2, 4, MAX_WRITERS),
                         [](const auto& info) { return std::to_string(info.param) + "_writers"; });

// Threads of one process: four with handles of their own and two sharing a
// fifth. Fewer records than the ring holds, read after they are all written.
TEST(WriterThreads, HandlesOfTheirOwnOrOneSharedCollideNever) {
    test::TempDir dir;
    const std::string name = dir.stream("threads");
    auto reader = open_stream(name.c_str());
    constexpr int OWN = 4, SHARING = 2, PER_THREAD = 600;
    auto shared = open_stream(name.c_str());
    std::vector<std::thread> threads;
    std::atomic<int> refused{0};
    for (int t = 0; t < OWN + SHARING; ++t) {
        threads.emplace_back([&, t] {
            std::unique_ptr<TMMFHANDLE> own = t < OWN ? open_stream(name.c_str()) : nullptr;
            TMMFHANDLE& h = own ? *own : *shared;
            TSTREAMSAMPLE s{};
            for (uint32_t seq = 0; seq < PER_THREAD; ++seq) {
                test::fill_record(s, t, seq);
                refused += h.write(&s, sizeof s) == 0;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(refused, 0);
    std::vector<uint32_t> next(OWN + SHARING, 0);
    TSTREAMSAMPLE s{};
    for (uint64_t number = 1; number <= (OWN + SHARING) * PER_THREAD; ++number) {
        const sample_read r = reader->read_sample(&s);
        ASSERT_TRUE(test::record_intact(s, r.size)) << number;
        ASSERT_EQ(r.number, number);
        ASSERT_GE(s.TIMESTAMPORIG, 0);
        ASSERT_LT(s.TIMESTAMPORIG, OWN + SHARING);
        ASSERT_EQ(static_cast<uint32_t>(s.EVENT), next[static_cast<size_t>(s.TIMESTAMPORIG)]++);
    }
    EXPECT_EQ(reader->read(&s), 0u);
    EXPECT_EQ(reader->lost(), 0u);
}

// A writer pushing flat out holds the lock most of the time: killed, it
// usually dies holding it. The next writer must then get through after about
// WRITER_LOCK_PATIENCE, and rewrite the node the dead one left unfinished
// (or, when the dead one had stored its number, move the head past it).
TEST(WriterLock, AWriterKilledHoldingTheLockHoldsTheOthersUpOnlyBriefly) {
    test::TempDir dir;
    const std::string name = dir.stream("killed");
    auto survivor = open_stream(name.c_str());
    std::atomic<bool>* started = shared_value<std::atomic<bool>>();
    int attempts = 0;
    std::chrono::nanoseconds longest{0};
    int taken_over = 0;
    for (; attempts < 40 && taken_over < 3; ++attempts) {
        *started = false;
        pid_t doomed = test::spawn([&] {
            auto h = open_stream(name.c_str());
            TSTREAMSAMPLE s{};
            for (uint32_t seq = 0;; ++seq) {
                test::fill_record(s, 1, seq);
                h->write(&s, sizeof s);
                *started = true;
            }
            return 0;
        });
        while (!*started) std::this_thread::yield();
        std::this_thread::sleep_for(2ms);
        ::kill(doomed, SIGKILL);
        test::wait_for(doomed);
        const writer_lock_view lock = survivor->H->writers().state();
        if (lock.state != writer_lock_view::held_dead) continue;
        ++taken_over;
        const uint64_t before = survivor->H->latest_sample_number();
        uint32_t head = *survivor->H->PHEAD;
        const bool published = survivor->H->number_of(head) == next_sample_number(before);
        if (published) head = survivor->H->next_position(head);
        TSTREAMSAMPLE s{};
        test::fill_record(s, 2, static_cast<uint32_t>(attempts));
        const auto t0 = std::chrono::steady_clock::now();
        const uint32_t written = survivor->write(&s, sizeof s);
        const auto stall = std::chrono::steady_clock::now() - t0;
        longest = std::max(longest, std::chrono::duration_cast<std::chrono::nanoseconds>(stall));
        EXPECT_EQ(written, survivor->H->node_number_of(head)) << "the dead writer's node is written again, or kept";
        EXPECT_LT(stall, 2s) << "held up far beyond the bound";
        EXPECT_EQ(survivor->H->latest_sample_number(), before + (published ? 2 : 1));
        EXPECT_EQ(survivor->H->writers().state().state, writer_lock_view::free);
        // The node now holds the survivor's record, whole.
        TSTREAMSAMPLE got{};
        std::memcpy(&got, survivor->H->payload_at(head), sizeof got);
        EXPECT_TRUE(test::record_intact(got, sizeof got));
        EXPECT_EQ(got.TIMESTAMPORIG, 2);
    }
    EXPECT_GT(taken_over, 0) << "no writer died holding the lock in " << attempts << " attempts";
    std::printf("writer lock: %d takeovers in %d kills, longest hold-up %.3f ms\n", taken_over, attempts,
                static_cast<double>(longest.count()) / 1e6);
    ::munmap(started, sizeof *started);
}

// A child made by fork() does not keep its parent's writer identity: a
// parent that dies holding the lock shows as dead while the child lives on,
// and the child writes under an identity of its own.
TEST(WriterLock, AForkedChildDoesNotKeepItsParentsIdentity) {
    test::TempDir dir;
    const std::string name = dir.stream("forked");
    auto survivor = open_stream(name.c_str());
    struct Shared {
        std::atomic<bool> started;
        std::atomic<pid_t> child;
        std::atomic<int> child_wrote;
    };
    Shared* shared = shared_value<Shared>();
    bool held_dead = false;
    for (int attempt = 0; attempt < 40 && !held_dead; ++attempt) {
        shared->started = false;
        pid_t parent = test::spawn([&] {
            auto h = open_stream(name.c_str());
            TSTREAMSAMPLE s{};
            h->write(&s, sizeof s);
            shared->child = test::spawn([&] {
                // Through the handle inherited from the parent.
                shared->child_wrote = h->write(&s, sizeof s) != 0 ? 1 : 2;
                ::pause();
                return 0;
            });
            while (shared->child_wrote == 0) std::this_thread::yield();
            for (;;) {
                h->write(&s, sizeof s);
                shared->started = true;
            }
            return 0;
        });
        while (!shared->started) std::this_thread::yield();
        std::this_thread::sleep_for(1ms);
        ::kill(parent, SIGKILL);
        test::wait_for(parent);
        const writer_lock_view lock = survivor->H->writers().state();
        EXPECT_EQ(shared->child_wrote, 1);
        EXPECT_NE(lock.state, writer_lock_view::held_live) << "the child keeps its dead parent's identity alive";
        held_dead = lock.state == writer_lock_view::held_dead;
        if (held_dead) {
            TSTREAMSAMPLE s{};
            EXPECT_NE(survivor->write(&s, sizeof s), 0u);
        }
        ::kill(shared->child, SIGKILL);
        test::wait_for(shared->child);
        shared->child_wrote = 0;
    }
    EXPECT_TRUE(held_dead) << "the parent never died holding the lock";
    ::munmap(shared, sizeof *shared);
}

// Waits up to 60 s for a child; its exit status, or -1 (killed) when it
// was still running: a write that never returns fails the test, not the run.
int wait_bounded(pid_t pid) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            ::kill(pid, SIGKILL);
            test::wait_for(pid);
            return -1;
        }
        std::this_thread::sleep_for(1ms);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::atomic_ref<uint32_t> lock_word(const TMMFHANDLE& h) {
    return std::atomic_ref<uint32_t>(*h.H->PUNUSED[WRITER_LOCK_WORD]);
}

// Identities go lowest free first: the first writer of a fresh stream is 1.
constexpr uint32_t FIRST_IDENTITY = 1;

// A writer that dies holding the lock, stopped by hand at two points of its
// push: before its number (the node half written, its low number half 0),
// and after it (the node whole, the head not moved). The writer that takes
// the lock over writes the unfinished node again, and keeps the finished one,
// moving the head past it: a reader that took that sample by its number, and
// one that reads after the takeover, both get it once, and nothing is lost.
TEST(WriterLock, AWriterThatTakesTheLockOverKeepsANodeWhoseNumberIsStored) {
    struct death_case {
        const char* name;
        bool numbered;  // the dead writer stored its node's number
    };
    for (const death_case& c :
         {death_case{"died before the number", false}, death_case{"died after the number", true}}) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const std::string name = dir.stream("died");
        auto survivor = open_writer(name.c_str());
        auto early = open_stream(name.c_str());  // takes what it can before the takeover
        auto late = open_stream(name.c_str());   // reads only after it
        const pid_t doomed = test::spawn([&] {
            auto h = open_writer(name.c_str());
            TSTREAMSAMPLE s{};
            test::fill_record(s, 1, 0);
            if (h->write(&s, sizeof s) == 0) return 2;
            // The second push, by hand, under the lock, and no further.
            TUSEMMAPRINGBUF& ring = *h->H;
            lock_word(*h).store(FIRST_IDENTITY);
            const uint32_t head = ring.head_now();
            auto at = [&](uint32_t offset) {
                return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(ring.PMAP + head + offset));
            };
            at(NODE_NUMBER_LOW).store(0, std::memory_order_release);
            at(NODE_NUMBER_HIGH).store(0, std::memory_order_relaxed);
            at(NODE_SIZE_WORD).store(sizeof s, std::memory_order_relaxed);
            test::fill_record(s, 1, 1);
            std::memcpy(ring.payload_at(head), &s, c.numbered ? sizeof s : sizeof s / 2);
            if (c.numbered) at(NODE_NUMBER_LOW).store(2, std::memory_order_release);
            std::_Exit(0);  // holding the lock
        });
        ASSERT_EQ(wait_bounded(doomed), 0);
        ASSERT_EQ(survivor->H->writers().state().state, writer_lock_view::held_dead);
        const uint32_t died_at = survivor->H->head_now();
        using taken = std::vector<std::pair<uint64_t, int32_t>>;  // number, writer
        const auto take_all = [](TMMFHANDLE& reader, taken& got) {
            TSTREAMSAMPLE s{};
            for (sample_read r; (r = reader.read_sample(&s)).size != 0;) {
                EXPECT_TRUE(test::record_intact(s, r.size)) << r.number;
                got.emplace_back(r.number, s.TIMESTAMPORIG);
            }
        };
        taken early_got, late_got;
        take_all(*early, early_got);
        EXPECT_EQ(early_got, (c.numbered ? taken{{1, 1}, {2, 1}} : taken{{1, 1}}))
            << "a stored number publishes its node";

        TSTREAMSAMPLE s{};
        test::fill_record(s, 2, 0);
        const uint32_t written = survivor->write(&s, sizeof s);
        const uint32_t expected_at = c.numbered ? survivor->H->next_position(died_at) : died_at;
        EXPECT_EQ(written, survivor->H->node_number_of(expected_at));
        EXPECT_EQ(survivor->H->latest_sample_number(), c.numbered ? 3u : 2u);
        EXPECT_EQ(survivor->H->writers().state().state, writer_lock_view::free);

        take_all(*early, early_got);
        take_all(*late, late_got);
        const taken want = c.numbered ? taken{{1, 1}, {2, 1}, {3, 2}} : taken{{1, 1}, {2, 2}};
        EXPECT_EQ(early_got, want);
        EXPECT_EQ(late_got, want);
        EXPECT_EQ(early->lost(), 0u);
        EXPECT_EQ(late->lost(), 0u);
    }
}

// A writer whose own identity was left in the lock word (by anything that
// may write the region) takes it back at once: no push of its own holds it.
TEST(WriterLock, OurOwnStaleIdentityIsTakenBack) {
    test::TempDir dir;
    const std::string name = dir.stream("stale");
    auto reader = open_stream(name.c_str());
    const pid_t writer = test::spawn([&] {
        auto h = open_writer(name.c_str());
        TSTREAMSAMPLE s{};
        if (h->write(&s, sizeof s) == 0) return 2;
        lock_word(*h).store(FIRST_IDENTITY);
        if (h->write(&s, sizeof s) == 0) return 3;
        return lock_word(*h).load() == 0 ? 0 : 4;
    });
    EXPECT_EQ(wait_bounded(writer), 0) << "-1: the write never returned";
    EXPECT_EQ(reader->H->latest_sample_number(), 2u);
}

// A live writer's identity in the lock word while it is not pushing (it
// idles, or is stopped inside its push): the others' writes give up after
// the bound with ETIMEDOUT rather than wait for ever, the next one gives up
// sooner, and once that holder is gone they write again.
TEST(WriterLock, ALiveHolderThatNeverLetsGoStopsNoWriterForEver) {
    test::TempDir dir;
    const std::string name = dir.stream("held");
    auto watcher = open_stream(name.c_str());
    std::atomic<bool>* ready = shared_value<std::atomic<bool>>();
    const pid_t idle = test::spawn([&] {
        auto h = open_writer(name.c_str());
        TSTREAMSAMPLE s{};
        h->write(&s, sizeof s);
        *ready = true;
        ::pause();
        return 0;
    });
    while (!*ready) std::this_thread::yield();
    lock_word(*watcher).store(FIRST_IDENTITY);
    ASSERT_EQ(watcher->H->writers().state().state, writer_lock_view::held_live);
    const pid_t refused = test::spawn([&] {
        auto h = open_writer(name.c_str());
        TSTREAMSAMPLE s{};
        const auto t0 = std::chrono::steady_clock::now();
        if (h->write(&s, sizeof s) != 0 || errno != ETIMEDOUT) return 2;
        const auto t1 = std::chrono::steady_clock::now();
        if (h->write(&s, sizeof s) != 0 || errno != ETIMEDOUT) return 3;
        const auto t2 = std::chrono::steady_clock::now();
        std::printf("refused after %.3f s, then after %.3f s\n", std::chrono::duration<double>(t1 - t0).count(),
                    std::chrono::duration<double>(t2 - t1).count());
        return 0;
    });
    EXPECT_EQ(wait_bounded(refused), 0) << "-1: the write never returned";
    EXPECT_EQ(watcher->H->latest_sample_number(), 1u) << "nothing written past the holder";
    ::kill(idle, SIGKILL);
    test::wait_for(idle);
    const pid_t after = test::spawn([&] {
        auto h = open_writer(name.c_str());
        TSTREAMSAMPLE s{};
        return h->write(&s, sizeof s) != 0 ? 0 : 2;
    });
    EXPECT_EQ(wait_bounded(after), 0) << "a gone holder is taken over";
    EXPECT_EQ(watcher->H->latest_sample_number(), 2u);
    ::munmap(ready, sizeof *ready);
}

// An occasional writer beside one that pushes flat out: while it waits, the
// other writes about once (the push it was in when the first one came, and
// perhaps the one it had begun), not as often as it wins the race for the
// free lock. Counted in pushes, not time, so a slow machine does not fail it;
// a waiter descheduled between its two loads of the count sees thousands, and
// on a busy machine that is more than one write in ten: hence the median
// (without turns it is 10-23, with them 0-2 on a quiet machine and up to 5 at
// load 7). On a machine so busy that the waiter loses its processor in most
// waits (seen under a sanitizer at load 22: a median of 6) one round says
// nothing, so a round is tried up to three times: without turns every round
// is over the bound.
uint64_t median_pushes_during_an_occasional_write(const std::string& name) {
    auto occasional = open_writer(name.c_str());
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> flat_out_pushes{0};
    std::thread flat_out([&] {
        auto h = open_writer(name.c_str());
        TSTREAMSAMPLE s{};
        while (!stop.load(std::memory_order_relaxed)) {
            h->write(&s, sizeof s);
            flat_out_pushes.fetch_add(1, std::memory_order_relaxed);
        }
    });
    while (flat_out_pushes.load() < 1000) std::this_thread::yield();
    constexpr int WRITES = 400;
    std::vector<uint64_t> passed;
    TSTREAMSAMPLE s{};
    bool written = true;
    for (int i = 0; i < WRITES && written; ++i) {
        std::this_thread::sleep_for(200us);
        const uint64_t before = flat_out_pushes.load();
        written = occasional->write(&s, sizeof s) != 0;
        passed.push_back(flat_out_pushes.load() - before);
    }
    stop = true;
    flat_out.join();
    EXPECT_TRUE(written) << "an occasional write refused";
    std::sort(passed.begin(), passed.end());
    const uint64_t median = passed[passed.size() / 2];
    std::printf("flat-out pushes during an occasional write: median %llu, p90 %llu, p99 %llu, max %llu\n",
                static_cast<unsigned long long>(median),
                static_cast<unsigned long long>(passed[passed.size() * 9 / 10]),
                static_cast<unsigned long long>(passed[passed.size() * 99 / 100]),
                static_cast<unsigned long long>(passed.back()));
    return median;
}

TEST(WriterLock, AnOccasionalWriterWaitsAboutOnePushOfAFlatOutOne) {
    test::TempDir dir;
    const std::string name = dir.stream("turns");
    uint64_t median = 0;
    for (int round = 0; round < 3; ++round) {
        median = median_pushes_during_an_occasional_write(name);
        if (median <= 6u || ::testing::Test::HasFailure()) break;
    }
    EXPECT_LE(median, 6u);
}

}  // namespace
}  // namespace quorvel
