// Opening a stream from the C++ core: whether a missing backing file may be
// created, and the reason a refused open carries.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "support.h"
#include "uadrtl.h"

namespace quorvel {
namespace {

using test::TempDir;

// Gives the errno a refused open carries, or 0 when it succeeds. Catching stream_error by
// reference takes the types derived from it too; an exception of another type escapes and fails
// the test.
int code_of_open(const std::string& name, open_mode mode) {
    try {
        // The returned handle is a temporary, so a stream that does open is closed again at the
        // end of this statement.
        open_stream(name.c_str(), mode);
    } catch (const stream_error& e) {
        return e.code;
    }
    return 0;
}

TEST(OpenStream, MustExistFindsNoFileAndCreatesNothing) {
    TempDir dir;
    EXPECT_EQ(code_of_open(dir.stream("s"), open_mode::must_exist), ENOENT);
    // A refused open must leave nothing at all behind, under whatever name.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(OpenStream, MustExistOpensAStreamThatIsThere) {
    TempDir dir;
    auto writer = open_stream(dir.stream("s").c_str());
    auto reader = open_stream(dir.stream("s").c_str(), open_mode::must_exist);
    // The writer came from open_stream as well and so holds slot 0, which leaves slot 1 for this
    // reader.
    EXPECT_EQ(reader->TAILN, 1);
    EXPECT_STREQ(reader->H->GETXMLPTR(), writer->H->GETXMLPTR());
}

TEST(OpenStream, RefusalsCarryTheirErrnoThroughTheOneBase) {
    TempDir dir;
    EXPECT_EQ(code_of_open("", open_mode::create_if_missing), EINVAL);
    // Creating covers the backing file only: a missing directory is still refused.
    EXPECT_EQ(code_of_open(dir.path() + "/nodir/s", open_mode::create_if_missing), ENOENT);
    try {
        open_stream(nullptr);
        // Without this, an open that throws nothing would pass unnoticed.
        ADD_FAILURE() << "a null name opened";
    } catch (const region_error& e) {
        EXPECT_EQ(e.code, EINVAL);
    }
}

TEST(OpenStream, ANewStreamIsItsLayoutAndItsDefaultHeaderByteForByte) {
    TempDir dir;
    // Calls through a function pointer get no default arguments, so the mode is spelled out below.
    for (auto open : {open_stream, open_writer}) {
        const std::string name = dir.stream("MarkerStream");
        // Closed before the file is read: an open reader has its bit set in the slot map, while
        // the expected bytes hold no such bit.
        open(name.c_str(), open_mode::create_if_missing).reset();
        std::vector<uint8_t> expected(STANDARD_REGION_SIZE, 0);
        test::set_word(expected, 0, 8192);
        test::set_word(expected, 4, 8192);
        test::set_word(expected, 8, 4096);
        // Each reader's word starts at the same position as the head in word 0, so a new ring has
        // nothing to read. With 16 readers, the last of these words is at byte 12 + 4 * 15 = 72.
        for (int n = 0; n < MAX_READERS; ++n) test::set_word(expected, 12 + 4 * n, 8192);
        test::set_word(expected, 80, 2620);
        CREATEXMLHEADER(50, "MarkerStream", reinterpret_cast<char*>(expected.data() + 128));
        const std::vector<uint8_t> bytes = test::read_file(dir.file("MarkerStream"));
        EXPECT_EQ(test::word_at(bytes, HEADER_GENERATION), 0u) << "the first header is no edit";
        EXPECT_TRUE(bytes == expected) << "every reserved word 0, the default header in the XML area";
        // The second opener must create the stream itself, not open the one the first left.
        std::filesystem::remove(dir.file("MarkerStream"));
    }
}

TEST(OpenWriter, HoldsNoReaderSlotAndWritesWhereReadersRead) {
    TempDir dir;
    const std::string name = dir.stream("s");
    auto reader = open_stream(name.c_str());
    // Taken with the reader already in its slot, so any difference later comes from opening the
    // writer.
    const std::vector<uint8_t> before = test::read_file(dir.file("s"));
    auto writer = open_writer(name.c_str(), open_mode::must_exist);
    EXPECT_EQ(writer->TAILN, -1);
    EXPECT_EQ(*writer->H->PTAILMAP, 1u) << "only the reader's slot is taken";
    EXPECT_EQ(test::read_file(dir.file("s")), before) << "opening to write changes no byte of the region";

    const uint32_t value = 0x5157;
    EXPECT_EQ(writer->write(&value, sizeof value), 3u);
    // read is given no buffer size, so the buffer has room for the largest sample.
    uint8_t got[MAX_SAMPLE_BYTES] = {};
    EXPECT_EQ(reader->read(got), sizeof value);
    EXPECT_EQ(std::memcmp(got, &value, sizeof value), 0);
    EXPECT_EQ(writer->read(got), 0u) << "a writer-only handle reads nothing";

    // Opened while the writer is still open; had the writer claimed a slot, this reader would get
    // 2.
    auto next = open_stream(name.c_str());
    EXPECT_EQ(next->TAILN, 1) << "the writer left slot 1 free";
    writer.reset();
    // Bits 0 and 1 belong to the two readers still open.
    EXPECT_EQ(*next->H->PTAILMAP, 0b11u) << "closing the writer frees no reader's slot";
}

TEST(OpenWriter, CreatesAStreamWithItsHeaderOrRefusesAMissingOne) {
    TempDir dir;
    EXPECT_THROW(open_writer(dir.stream("s").c_str(), open_mode::must_exist), region_error);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    auto writer = open_writer(dir.stream("s").c_str());
    EXPECT_EQ(*writer->H->PTAILMAP, 0u);
    EXPECT_NE(std::string(writer->H->GETXMLPTR()).find("name=\"s\""), std::string::npos);
}

TEST(OpenWriter, OpensBesideSixteenReaders) {
    TempDir dir;
    std::vector<std::unique_ptr<TMMFHANDLE>> readers;
    // The handles are kept because closing one would free its slot, and the writer must find all
    // of them taken.
    for (int n = 0; n < MAX_READERS; ++n) readers.push_back(open_stream(dir.stream("s").c_str()));
    auto writer = open_writer(dir.stream("s").c_str());
    const uint32_t value = 7;
    EXPECT_NE(writer->write(&value, sizeof value), 0u);
    uint8_t got[MAX_SAMPLE_BYTES] = {};
    // The reader that took the last slot was opened before the write, so the sample is unread for
    // it.
    EXPECT_EQ(readers.back()->read(got), sizeof value);
    EXPECT_EQ(std::memcmp(got, &value, sizeof value), 0);
}

}  // namespace
}  // namespace quorvel
