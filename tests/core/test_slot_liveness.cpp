// Reader slots of processes that died: the kernel-held lock of each slot
// tells a live holder from a gone one, and a dead slot is reclaimed only when
// no slot is free.
#include <poll.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <thread>

#include "support.h"
#include "uadrtl.h"

namespace quorvel {
namespace {

using test::spawn;
using test::TempDir;
using test::wait_for;

// A child that opens the stream, reports its slot through a pipe, and then
// holds it until killed.
struct Holder {
    pid_t pid = -1;
    // -2 stands for no answer from the child: it is no slot index and differs from the -1 that an
    // open without a slot gives.
    int32_t slot = -2;
};

// Forks a child that opens the stream and sends its TAILN back through a pipe. The parent closes
// its write end before it reads, so a child that dies without writing ends the read with 0 bytes
// and slot stays -2 instead of the test hanging. The caller ends the process with kill_holder.
Holder hold_slot(const std::string& name) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    Holder h;
    h.pid = spawn([&] {
        ::close(fds[0]);
        auto handle = open_stream(name.c_str());
        int32_t slot = handle->TAILN;
        if (::write(fds[1], &slot, sizeof slot) != sizeof slot) return 1;
        // The handle stays in scope here, so the lock of its slot stays held; pause returns after
        // a handled signal, hence the loop.
        for (;;) ::pause();
    });
    ::close(fds[1]);
    if (::read(fds[0], &h.slot, sizeof h.slot) != sizeof h.slot) h.slot = -2;
    ::close(fds[0]);
    return h;
}

// SIGKILL runs no destructor, so the slot is not given back and stays taken with nobody holding
// its lock. Waiting for the process makes sure that it is gone before the caller looks at the
// slot.
void kill_holder(const Holder& h) {
    ::kill(h.pid, SIGKILL);
    wait_for(h.pid);
}

TEST(SlotLiveness, AKilledReaderShowsAsDeadAtOnce) {
    TempDir dir;
    const std::string name = dir.stream("s");
    Holder live = hold_slot(name);
    Holder doomed = hold_slot(name);
    ASSERT_EQ(live.slot, 0);
    ASSERT_EQ(doomed.slot, 1);
    auto observer = TUSEMMAPRINGBUF::ATTACH(name.c_str(), false);
    EXPECT_EQ(observer->slots().state_of(1), slot_state::live);
    kill_holder(doomed);
    EXPECT_EQ(observer->slots().state_of(0), slot_state::live);
    EXPECT_EQ(observer->slots().state_of(1), slot_state::dead);
    // Slot 2 is still free although the observer is attached: ATTACH takes no reader slot of its
    // own.
    EXPECT_EQ(observer->slots().state_of(2), slot_state::free);
    kill_holder(live);
}

TEST(SlotLiveness, OnlyDeadSlotsAreReleasedAsDead) {
    TempDir dir;
    const std::string name = dir.stream("s");
    Holder live = hold_slot(name);
    Holder doomed = hold_slot(name);
    kill_holder(doomed);
    auto tool = TUSEMMAPRINGBUF::ATTACH(name.c_str(), true);
    EXPECT_FALSE(tool->slots().release_dead(0)) << "slot 0 is live";
    EXPECT_FALSE(tool->slots().release_dead(2)) << "slot 2 is free";
    EXPECT_TRUE(tool->slots().release_dead(1));
    // Slots 0 and 1 were taken, bits 0x3; the release cleared bit 1 and left that of the live slot
    // 0.
    EXPECT_EQ(*tool->PTAILMAP, 0x1u);
    EXPECT_EQ(tool->slots().state_of(1), slot_state::free);
    auto next = open_stream(name.c_str());
    EXPECT_EQ(next->TAILN, 1) << "the released slot is free for the next reader";
    kill_holder(live);
}

TEST(SlotLiveness, FreeSlotsAreStillTakenLowestFirst) {
    TempDir dir;
    const std::string name = dir.stream("s");
    std::vector<Holder> holders;
    for (int i = 0; i < 4; ++i) holders.push_back(hold_slot(name));
    kill_holder(holders[1]);  // slot 1 dead
    {
        auto handle = open_stream(name.c_str());  // slot 4 is free: no reclaim
        EXPECT_EQ(handle->TAILN, 4);
    }
    // Holder 1 is left out because its process was already waited for: its pid could belong to
    // another process by now.
    for (auto& h : {holders[0], holders[2], holders[3]}) kill_holder(h);
}

TEST(SlotLiveness, AfterSixteenDeathsANewReaderGetsASlotAndReads) {
    TempDir dir;
    const std::string name = dir.stream("s");
    // Each holder dies before the next one opens, and dead slots are passed over while free ones
    // remain, so the 16 rounds leave slots 0 to 15 all dead.
    for (int i = 0; i < 16; ++i) kill_holder(hold_slot(name));
    auto writer = open_stream(name.c_str());
    ASSERT_GE(writer->TAILN, 0) << "a dead slot is reclaimed rather than giving -1";
    auto reader = open_stream(name.c_str());
    ASSERT_GE(reader->TAILN, 0);
    EXPECT_NE(reader->TAILN, writer->TAILN);
    EXPECT_EQ(nodes_to_read(*reader), 0u) << "a reclaimed slot starts at the head";
    TSTREAMSAMPLE s{};
    s.EVENT = 5;
    writer->H->PUSH(&s, sizeof s);
    TSTREAMSAMPLE got{};
    EXPECT_EQ(reader->H->POP(&got, reader->TAILN), sizeof got);
    EXPECT_EQ(got.EVENT, 5);
}

TEST(SlotLiveness, TwoReclaimersNeverGetTheSameSlot) {
    for (int round = 0; round < 10; ++round) {
        TempDir dir;
        const std::string name = dir.stream("s");
        std::vector<Holder> holders;
        // The holders are forked before the pipes exist, so none of them keeps a pipe end open and
        // the end-of-file signals below work.
        for (int i = 0; i < 16; ++i) holders.push_back(hold_slot(name));
        kill_holder(holders[round % 16]);  // exactly one dead slot
        int fds[2], done[2];
        ASSERT_EQ(::pipe(fds), 0);
        ASSERT_EQ(::pipe(done), 0);
        std::vector<pid_t> racers;
        for (int r = 0; r < 4; ++r) {
            // Each racer closes its copy of done[1]; with a copy left open, its read of done[0]
            // would not end when the parent closes its own.
            racers.push_back(spawn([&] {
                ::close(done[1]);
                auto handle = open_stream(name.c_str());
                int32_t slot = handle->TAILN;
                if (::write(fds[1], &slot, sizeof slot) != sizeof slot) return 1;
                // Hold it until every racer has tried: a slot given back
                // earlier would be free, not dead, for a racer that starts late.
                char end = 0;
                (void)::read(done[0], &end, 1);
                return 0;
            }));
        }
        ::close(fds[1]);
        ::close(done[0]);
        std::vector<int32_t> got;
        int32_t slot = 0;
        // A racer that failed before it wrote sends nothing: wait a bounded time.
        pollfd ready{fds[0], POLLIN, 0};
        while (got.size() < racers.size() && ::poll(&ready, 1, 10000) == 1 &&
               ::read(fds[0], &slot, sizeof slot) == sizeof slot)
            got.push_back(slot);
        ::close(done[1]);
        ::close(fds[0]);
        for (pid_t r : racers) EXPECT_EQ(wait_for(r), 0);
        std::sort(got.begin(), got.end());
        // One racer wins the dead slot and three get -1, which sorts first: round 3 gives -1, -1,
        // -1, 3. A slot given twice would show as a second 3.
        EXPECT_EQ(got, (std::vector<int32_t>{-1, -1, -1, round % 16})) << "round " << round;
        for (size_t i = 0; i < holders.size(); ++i)
            if (static_cast<int>(i) != round % 16) kill_holder(holders[i]);
    }
}

TEST(SlotLiveness, ALiveReaderKeepsItsSlotThroughAStormOfOpens) {
    TempDir dir;
    const std::string name = dir.stream("s");
    constexpr int32_t SAMPLES = 20000;
    // Slots 1 to 15 dead, so that every storm open goes through the reclaim.
    auto reader = open_stream(name.c_str());
    ASSERT_EQ(reader->TAILN, 0);
    for (int i = 0; i < 15; ++i) kill_holder(hold_slot(name));

    pid_t writer = spawn([&] {
        auto ring = TUSEMMAPRINGBUF::INIT(name.c_str(), STANDARD_NODES, STANDARD_ITEMSIZE);
        TSTREAMSAMPLE s{};
        // The ring does not hold a writer back, so the writer waits while slot 0 has more than
        // 1024 unread samples; otherwise the reader could lose some and fail the order check.
        for (int32_t seq = 0; seq < SAMPLES; ++seq) {
            while (ring->unread_count(0) > 1024) std::this_thread::yield();
            s.EVENT = seq;
            ring->PUSH(&s, sizeof s);
        }
        return 0;
    });
    std::vector<pid_t> storm;
    for (int p = 0; p < 3; ++p) {
        storm.push_back(spawn([&] {
            for (int i = 0; i < 300; ++i) {
                auto handle = open_stream(name.c_str());
                if (handle->TAILN == 0) return 1;  // took the live reader's slot
            }
            return 0;
        }));
    }
    TSTREAMSAMPLE got{};
    int32_t expected = 0;
    while (expected < SAMPLES) {
        if (reader->H->POP(&got, reader->TAILN) == 0) {
            std::this_thread::yield();
            continue;
        }
        ASSERT_EQ(got.EVENT, expected) << "read out of order: the slot was shared";
        ++expected;
    }
    EXPECT_EQ(wait_for(writer), 0);
    for (pid_t p : storm) EXPECT_EQ(wait_for(p), 0);
    EXPECT_EQ(reader->TAILN, 0);
    EXPECT_EQ(reader->H->slots().state_of(0), slot_state::dead) << "our own lock is invisible to us, by design";
}

}  // namespace
}  // namespace quorvel
