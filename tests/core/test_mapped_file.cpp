// mapped_file: one owner for a mapped backing file's descriptor, view and
// byte locks.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <utility>

#include "posix/mapped_file.h"
#include "posix/ummfposix.h"
#include "regionlayout.h"
#include "support.h"

namespace quorvel {
namespace {

std::string make_file(const test::TempDir& dir, size_t size) {
    const std::string file = dir.file("m");
    test::write_file(file, std::vector<uint8_t>(size, 0x5A));
    return file;
}

TEST(MappedFile, OwnsDescriptorViewAndLocksAndGivesThemUpOnce) {
    test::TempDir dir;
    const std::string file = make_file(dir, 3 * 4096);
    const size_t descriptors = test::open_descriptor_count();
    mapped_file outer;
    {
        mapped_file region = mapped_file::MAP(file, 2 * 4096);
        ASSERT_TRUE(region.mapped());
        EXPECT_EQ(region.size(), 2u * 4096);
        EXPECT_EQ(region.view()[4095], 0x5A);
        EXPECT_TRUE(region.try_lock_byte(slot_lock_byte(3)));
        EXPECT_TRUE(region.try_lock_byte(WRITER_IDENTITY_LOCKS + 7));  // far beyond the end of the file
        // Another description of the same file sees both locks, and the range test finds the far one.
        mapped_file other = mapped_file::map_whole(file, false, 1);
        EXPECT_TRUE(other.locked_elsewhere(slot_lock_byte(3)));
        EXPECT_FALSE(other.locked_elsewhere(slot_lock_byte(4)));
        EXPECT_TRUE(other.locked_elsewhere(WRITER_IDENTITY_LOCKS, 0));
        EXPECT_FALSE(other.try_lock_byte(slot_lock_byte(3)));
        // Moving hands everything over; the moved-from object owns nothing.
        outer = std::move(region);
        EXPECT_FALSE(region.mapped());
        region.UNMAP();
        EXPECT_TRUE(other.locked_elsewhere(slot_lock_byte(3)));
        outer.UNMAP();
        outer.UNMAP();
        EXPECT_FALSE(other.locked_elsewhere(slot_lock_byte(3)));
        EXPECT_FALSE(other.locked_elsewhere(WRITER_IDENTITY_LOCKS, 0));
    }
    EXPECT_EQ(test::open_descriptor_count(), descriptors);
}

TEST(MappedFile, RefusesFilesTooShortForTheirUse) {
    test::TempDir dir;
    const std::string file = make_file(dir, 4096);
    const size_t descriptors = test::open_descriptor_count();
    EXPECT_THROW(mapped_file::MAP(file, 4097), region_error);
    EXPECT_THROW(mapped_file::map_whole(file, false, 4097), region_error);
    EXPECT_THROW(mapped_file::MAP(dir.file("missing"), 1), region_error);
    EXPECT_EQ(test::open_descriptor_count(), descriptors);
    EXPECT_EQ(mapped_file::map_whole(file, false, 4096).size(), 4096u);
}

// Faulting pages in must never change a byte, even one that another
// process's mapping is writing at that moment: a store of a value read
// before would now and then put an older count back.
TEST(MappedFile, FaultingPagesInChangesNoByteWhileAnotherMappingWrites) {
    constexpr size_t PAGES = 8;
    constexpr uint32_t ROUNDS = 20000;
    test::TempDir dir;
    const std::string file = make_file(dir, PAGES * 4096);
    mapped_file writer = mapped_file::MAP(file, PAGES * 4096);
    mapped_file toucher = mapped_file::MAP(file, PAGES * 4096);
    std::atomic<bool> done{false};
    std::thread counting([&] {
        for (uint32_t round = 0; round < ROUNDS; ++round)
            for (size_t page = 0; page < PAGES; ++page)
                std::atomic_ref<uint8_t>(writer.view()[page * 4096]).fetch_add(1, std::memory_order_relaxed);
        done.store(true);
    });
    uint32_t passes = 0;
    while (!done.load() || passes < 2) {
        touch_each_page(toucher.view(), toucher.size());
        toucher.prefault();
        ++passes;
    }
    counting.join();
    const auto counted = static_cast<uint8_t>(0x5A + ROUNDS);
    for (size_t at = 0; at < PAGES * 4096; ++at)
        ASSERT_EQ(std::atomic_ref<uint8_t>(writer.view()[at]).load(), at % 4096 == 0 ? counted : 0x5A) << at;
}

}  // namespace
}  // namespace quorvel
