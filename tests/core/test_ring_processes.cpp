// One writer and several readers in separate processes on one region.
#include <gtest/gtest.h>

#include <thread>

#include "dataformat.h"
#include "support.h"
#include "uadmmf.h"

namespace quorvel {
namespace {

constexpr uint32_t SAMPLES = 200000;
constexpr int READERS = 3;

TEST(RingProcesses, EveryReaderSeesEverySampleOnceInOrder) {
    test::TempDir dir;
    const std::string name = dir.stream("stream");
    auto ring = TUSEMMAPRINGBUF::INIT(name.c_str(), STANDARD_NODES, STANDARD_ITEMSIZE);
    // Claimed here so the writer starts only once every reader has a tail.
    std::vector<int32_t> slots;
    for (int r = 0; r < READERS; ++r) slots.push_back(ring->ACQUIRETAIL(true));

    std::vector<pid_t> readers;
    for (int r = 0; r < READERS; ++r) {
        readers.push_back(test::spawn([&, r] {
            auto mine = TUSEMMAPRINGBUF::INIT(name.c_str(), STANDARD_NODES, STANDARD_ITEMSIZE);
            TSTREAMSAMPLE s{};
            uint32_t next = 0;
            while (next < SAMPLES) {
                uint32_t n = (r % 2 == 0) ? mine->POP(&s, slots[r]) : 0;
                if (r % 2 == 1) {
                    void* p = nullptr;
                    n = mine->POPPTR(&p, slots[r]);
                    if (n != 0) std::memcpy(&s, p, n);
                }
                if (n == 0) {
                    std::this_thread::yield();
                    continue;
                }
                if (!test::record_intact(s, n) || s.EVENT != static_cast<int32_t>(next)) return 1;
                ++next;
            }
            return 0;
        }));
    }
    pid_t writer = test::spawn([&] {
        auto mine = TUSEMMAPRINGBUF::INIT(name.c_str(), STANDARD_NODES, STANDARD_ITEMSIZE);
        TSTREAMSAMPLE s{};
        for (uint32_t seq = 0; seq < SAMPLES; ++seq) {
            // The ring never waits for readers; the test does, so that none
            // is lapped and every sample must arrive.
            for (;;) {
                uint32_t lag = 0;
                for (int32_t slot : slots) lag = std::max(lag, mine->unread_count(slot));
                if (lag < 2048) break;
                std::this_thread::yield();
            }
            test::fill_record(s, 0, seq);
            mine->PUSH(&s, sizeof s);
        }
        return 0;
    });
    EXPECT_EQ(test::wait_for(writer), 0);
    for (pid_t r : readers) EXPECT_EQ(test::wait_for(r), 0) << "a reader missed, repeated or saw a torn sample";
}

}  // namespace
}  // namespace quorvel
