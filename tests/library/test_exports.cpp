// The eighteen exports, bound the way callers bind them: by "_ds_..." name
// from the loaded library file.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "../support.h"
#include "library_binding.h"
#include "marker_sample.h"

namespace quorvel {
namespace {

using test::library;
using test::TempDir;

// The text a newly created stream is expected to hold, 307 characters without its closing 0. The
// stream's bytes="16" is the sum of the four 4-byte fields, since the data element still counts 0
// bytes and 0 items.
const std::string DEFAULT_HEADER =
    "<streamsample><reserved bytes=\"24\"/><filesample><stream_count bytes=\"4\"/><sample><stream "
    "name=\"MarkerStream\" bytes=\"16\" sampling_rate=\"50\"><timestamp bytes=\"4\"/><event bytes=\"4\"/><data_items "
    "bytes=\"4\"/><item_size bytes=\"4\" value=\"0\"/><data bytes=\"0\" items=\"0\"/></stream></sample></filesample>"
    "</streamsample>";

// What the default becomes after a data size of 0 items of 4 bytes and a rate of 256. The item
// size goes from 0 to 4 at the same length, and "256" is one digit longer than "50", which makes
// 308 characters.
const std::string MARKER_HEADER =
    "<streamsample><reserved bytes=\"24\"/><filesample><stream_count bytes=\"4\"/><sample><stream "
    "name=\"MarkerStream\" bytes=\"16\" sampling_rate=\"256\"><timestamp bytes=\"4\"/><event bytes=\"4\"/><data_items "
    "bytes=\"4\"/><item_size bytes=\"4\" value=\"4\"/><data bytes=\"0\" items=\"0\"/></stream></sample></filesample>"
    "</streamsample>";

// A handle that closes itself.
struct Stream {
    // A refused open leaves h null instead of failing here, so a test that depends on the handle
    // has to check it.
    explicit Stream(const std::string& name) : h(library().Open(name.c_str())) {}
    ~Stream() {
        if (h != nullptr) library().Close(h);
    }
    // A copy would close the same handle a second time. With no move either, a container has to
    // hold these through unique_ptr.
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    QVHANDLE h;
};

// The same seq goes into the first data value, so records can be told apart when read back. Tests
// that check GetItemsize pass a distinct item_size per record.
TSTREAMSAMPLE record(int32_t seq, int32_t item_size = 4) {
    TSTREAMSAMPLE s = marker_sample(seq, 0);
    s.BUF.ITEM_SIZE = item_size;
    s.BUF.BUFL[0] = seq;
    return s;
}

// A new stream gives its first handle slot 0, with head and tail both at position 3, so nothing is
// unread. The first handle stays open while the second opens, which is why the second gets slot 1
// and not 0 again.
TEST(Exports, FreshStreamHoldsSlotZeroAndTheDefaultHeader) {
    TempDir dir;
    Stream first(dir.stream("MarkerStream"));
    ASSERT_NE(first.h, nullptr);
    EXPECT_EQ(library().TailIs(first.h), 0);
    EXPECT_EQ(library().NodesToRead(first.h), 0u);
    EXPECT_EQ(library().HeadPos(first.h), 3u);
    EXPECT_EQ(library().TailPos(first.h), 3u);
    const char* xml = library().XMLHeader(first.h);
    EXPECT_EQ(std::string(xml), DEFAULT_HEADER);
    EXPECT_EQ(std::strlen(xml), 307u);

    // Taken after the first open, so the comparison isolates what the second open alone writes to
    // the file. Slot 1 is bit 1 of byte 76, hence the mask 0x02 applied to this copy.
    auto before = test::read_file(dir.file("MarkerStream"));
    Stream second(dir.stream("MarkerStream"));
    EXPECT_EQ(library().TailIs(second.h), 1);
    auto after = test::read_file(dir.file("MarkerStream"));
    // Only the tail map changed: slot 1 is now taken.
    before[76] |= 0x02;
    EXPECT_TRUE(before == after);
}

TEST(Exports, TheMarkerStreamEditsGiveThe308ByteText) {
    TempDir dir;
    Stream s(dir.stream("MarkerStream"));
    // Seeded with an error so that the 0 expected below proves the call clears errno on success,
    // and did not merely leave it alone.
    errno = EINVAL;
    library().XMLSetDatasize(s.h, 0, 4);
    EXPECT_EQ(errno, 0);
    library().XMLSetSamplerate(s.h, 256);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(std::string(library().XMLHeader(s.h)), MARKER_HEADER);
    // Opening again never resets an edited header.
    Stream again(dir.stream("MarkerStream"));
    EXPECT_EQ(std::string(library().XMLHeader(again.h)), MARKER_HEADER);

    TQVOFFSETS offsets{};
    library().XMLFillOffsets(s.h, &offsets);
    EXPECT_EQ(errno, 0);
    // The offsets add up field by field: 24 reserved bytes, the stream count at 24, the timestamp
    // at 28, the event at 32, data_items at 36, item_size at 40 and the data at 44. With 0 data
    // bytes the record also ends at 44.
    EXPECT_EQ(offsets.OFFSET, 44);
    EXPECT_EQ(offsets._STREAM_COUNT, 24);
    EXPECT_EQ(offsets._SAMPLE[0]._EVENT, 32);
    EXPECT_EQ(offsets._SAMPLE[0]._DATA, 44);
}

// A description another writer stored after the layout: the C edits keep it
// byte for byte and the offset walk does not see it.
TEST(Exports, TheHeaderEditsKeepADescriptionAndTheWalkIgnoresIt) {
    TempDir dir;
    Stream s(dir.stream("MarkerStream"));
    const std::string description =
        "<description type=\"EEG\" format=\"float32\" source_id=\"amp-7\"><channel unit=\"uV\" label=\"Fp1\"/>"
        "<channel unit=\"uV\" label=\"Fp2\"/></description>";
    // Cuts the closing tag off the header, appends the description and closes it again, so the
    // description becomes the last child of streamsample.
    auto with_description = [&](const std::string& header) {
        return header.substr(0, header.size() - std::string("</streamsample>").size()) + description +
               "</streamsample>";
    };
    // Two items of 4 bytes make 8 data bytes, so the stream's own size becomes 16 + 8 = 24. The
    // result is copied into a string because the area it came from is overwritten below.
    library().XMLSetDatasize(s.h, 2, 4);
    const std::string plain = library().XMLHeader(s.h);
    const std::string described = with_description(plain);
    // XMLHeader points into the live stream, so this stores the text directly. The extra byte
    // carries the terminating 0.
    std::memcpy(library().XMLHeader(s.h), described.c_str(), described.size() + 1);

    TQVOFFSETS offsets{};
    library().XMLFillOffsets(s.h, &offsets);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(offsets.OFFSET, 44 + 8);
    library().XMLSetSamplerate(s.h, 500);
    // Four items of 2 bytes are again 8 data bytes, so both byte counts stay as they were and only
    // items and value change. The rate grows from "50" to "500", which means the description has
    // to move by one byte and still arrive intact.
    library().XMLSetDatasize(s.h, 4, 2);
    EXPECT_EQ(errno, 0);
    std::string expected = plain;
    expected.replace(expected.find("sampling_rate=\"50\""), 18, "sampling_rate=\"500\"");
    // Puts back the same ten characters, because the stream's size stays 24. The line still
    // demands that the text is there: a failed find gives npos, and replace then throws. The word
    // "sampling" in the search tells this attribute from the reserved element's bytes="24".
    expected.replace(expected.find("bytes=\"24\" sampling"), 10, "bytes=\"24\"");
    expected.replace(expected.find("value=\"4\""), 9, "value=\"2\"");
    expected.replace(expected.find("<data bytes=\"8\" items=\"2\"/>"), 27, "<data bytes=\"8\" items=\"4\"/>");
    EXPECT_EQ(std::string(library().XMLHeader(s.h)), with_description(expected));
}

// Two kinds of failure are told apart: an empty header gives EINVAL, and one that breaks off
// partway through the layout gives EBADMSG. In both cases the stored text must stay as it was.
TEST(Exports, HeaderFailuresAreReportedThroughErrnoAndChangeNothing) {
    TempDir dir;
    Stream s(dir.stream("s"));
    char* xml = library().XMLHeader(s.h);
    xml[0] = 0;
    std::vector<char> area(xml, xml + 8064);
    TQVOFFSETS offsets;
    // A recognisable fill: if the refused walk leaves the record alone, OFFSET still reads
    // 0x77777777.
    std::memset(&offsets, 0x77, sizeof offsets);
    library().XMLSetDatasize(s.h, 1, 4);
    EXPECT_EQ(errno, EINVAL);
    library().XMLSetSamplerate(s.h, 1);
    EXPECT_EQ(errno, EINVAL);
    library().XMLFillOffsets(s.h, &offsets);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(std::vector<char>(xml, xml + 8064) == area);
    EXPECT_EQ(offsets.OFFSET, 0x77777777);

    std::strcpy(xml, "<streamsample><reserved bytes=\"24\"/>");
    library().XMLSetSamplerate(s.h, 1);
    EXPECT_EQ(errno, EBADMSG);
    EXPECT_STREQ(xml, "<streamsample><reserved bytes=\"24\"/>");
}

// Base names: the part after the last '/' or '\' names the stream.
struct BaseNameCase {
    const char* relative;  // stream name relative to the test directory
    // Created before the open. It also shows how the name resolves: data\x/s3 gets only the
    // directory data/x, so its backslash has to act as a separator.
    const char* subdirectory;
    // The name as it appears inside the XML attribute, already escaped, so "a b&c" is expected as
    // "a b&amp;c". It is empty for a name that ends in a separator.
    const char* header_name;
};

class BaseNames : public ::testing::TestWithParam<BaseNameCase> {};

TEST_P(BaseNames, NameTheStreamInItsHeader) {
    TempDir dir;
    const BaseNameCase& c = GetParam();
    std::filesystem::create_directories(dir.path() + "/" + c.subdirectory);
    // Relative names resolve against the working directory.
    test::WorkingDirectory in_test_directory(dir.path());
    Stream s(c.relative);
    ASSERT_NE(s.h, nullptr) << c.relative;
    // Including both quotes and the following attribute makes the match exact, so a longer name or
    // a leftover directory part would not pass.
    std::string expected = std::string("<stream name=\"") + c.header_name + "\" bytes=\"16\"";
    EXPECT_NE(std::string(library().XMLHeader(s.h)).find(expected), std::string::npos) << c.relative;
    // Whatever the name, the default header is one the walk reads.
    TQVOFFSETS offsets{};
    library().XMLFillOffsets(s.h, &offsets);
    EXPECT_EQ(errno, 0) << c.relative;
    EXPECT_EQ(offsets.OFFSET, 44) << c.relative;
}

INSTANTIATE_TEST_SUITE_P(Cases, BaseNames,
                         ::testing::Values(BaseNameCase{"MarkerStream", "", "MarkerStream"},
                                           BaseNameCase{"./MarkerStream", "", "MarkerStream"},
                                           BaseNameCase{"data\\s1", "data", "s1"},
                                           BaseNameCase{"data/x\\s2", "data/x", "s2"},
                                           BaseNameCase{"data\\x/s3", "data/x", "s3"},
                                           BaseNameCase{"data/", "data", ""}, BaseNameCase{"a b&c", "", "a b&amp;c"},
                                           // Control characters XML cannot carry: their pictures.
                                           BaseNameCase{"ctl\x01name\x1F", "", "ctl\xE2\x90\x81name\xE2\x90\x9F"}),
                         [](const auto& info) { return test::case_name(info.param.relative); });

// The ring has 4096 nodes. Writes return positions 3 to 4098, and the next one returns 3 again,
// over the oldest record. The refused 2605-byte write must not advance the head, which therefore
// stands at 4, one past the last accepted write.
TEST(Exports, WritesAreNumberedFromThreeAndWrap) {
    TempDir dir;
    Stream s(dir.stream("s"));
    TSTREAMSAMPLE r = record(0);
    for (uint32_t k = 0; k < 4096; ++k) ASSERT_EQ(library().Write(s.h, &r, sizeof r), 3 + k);
    EXPECT_EQ(library().Write(s.h, &r, sizeof r), 3u);
    EXPECT_EQ(library().Write(s.h, &r, 2605), 0u) << "more than a node holds is refused";
    EXPECT_EQ(library().HeadPos(s.h), 4u);
}

TEST(Exports, ReadsPeeksAndPointersFollowTheWrites) {
    TempDir dir;
    // The reader opens before anything is written, so its tail stands at the first record and all
    // three count as unread.
    Stream reader(dir.stream("s"));
    Stream writer(dir.stream("s"));
    for (int32_t seq = 1; seq <= 3; ++seq) {
        TSTREAMSAMPLE r = record(seq, seq * 10);
        library().Write(writer.h, &r, sizeof r);
    }
    EXPECT_EQ(library().NodesToRead(reader.h), 3u);
    EXPECT_EQ(library().GetItemsize(reader.h), 10);

    TSTREAMSAMPLE got{};
    // Peek and PeekPtr leave the tail in place, so both see record 1 and the following Read still
    // returns it. Read and ReadPtr each move on by one, which is why ReadPtr gives record 2 and
    // the item size next in line is then 30, that of record 3.
    EXPECT_EQ(library().Peek(reader.h, &got), 2604u);
    EXPECT_EQ(got.EVENT, 1);
    void* peeked = nullptr;
    EXPECT_EQ(library().PeekPtr(reader.h, &peeked), 2604u);
    EXPECT_EQ(static_cast<TSTREAMSAMPLE*>(peeked)->EVENT, 1);
    EXPECT_EQ(library().Read(reader.h, &got), 2604u);
    EXPECT_EQ(got.EVENT, 1);
    void* read = nullptr;
    EXPECT_EQ(library().ReadPtr(reader.h, &read), 2604u);
    EXPECT_EQ(static_cast<TSTREAMSAMPLE*>(read)->EVENT, 2);
    EXPECT_EQ(library().GetItemsize(reader.h), 30);
    EXPECT_EQ(library().Read(reader.h, &got), 2604u);
    EXPECT_EQ(got.EVENT, 3);
    EXPECT_EQ(library().Read(reader.h, &got), 0u);
    EXPECT_EQ(library().GetItemsize(reader.h), 0);
    EXPECT_EQ(library().NodesToRead(reader.h), 0u);
}

TEST(Exports, ResetTailSkipsEverythingUnread) {
    TempDir dir;
    Stream s(dir.stream("s"));
    TSTREAMSAMPLE r = record(1);
    for (int i = 0; i < 5; ++i) library().Write(s.h, &r, sizeof r);
    EXPECT_EQ(library().NodesToRead(s.h), 5u);
    // Moves the tail up to the head, so the five records are passed over without being read.
    library().ResetTail(s.h);
    EXPECT_EQ(library().NodesToRead(s.h), 0u);
    EXPECT_EQ(library().TailPos(s.h), library().HeadPos(s.h));
}

// Unread records are the distance from tail to head, so 4095 is the most that can be told. The
// 4096th write brings the head back to the tail at position 3, and that looks the same as an empty
// stream.
TEST(Exports, AReaderAWholeRingBehindReadsZero) {
    TempDir dir;
    Stream reader(dir.stream("s"));
    Stream writer(dir.stream("s"));
    TSTREAMSAMPLE r = record(1);
    for (int i = 0; i < 4095; ++i) library().Write(writer.h, &r, sizeof r);
    EXPECT_EQ(library().NodesToRead(reader.h), 4095u);
    library().Write(writer.h, &r, sizeof r);
    EXPECT_EQ(library().NodesToRead(reader.h), 0u);
    EXPECT_EQ(library().GetItemsize(reader.h), 0);
}

// Slots 0 to 15 go out in order and a further handle gets -1. It can still write, and slot holders
// see its records, but with no tail of its own it reads nothing and reports the head as its tail
// position.
TEST(Exports, TheSeventeenthHandleHoldsNoSlotButWrites) {
    TempDir dir;
    std::vector<std::unique_ptr<Stream>> handles;
    for (int32_t n = 0; n < 16; ++n) {
        handles.push_back(std::make_unique<Stream>(dir.stream("s")));
        ASSERT_EQ(library().TailIs(handles.back()->h), n);
    }
    Stream extra(dir.stream("s"));
    ASSERT_NE(extra.h, nullptr);
    EXPECT_EQ(library().TailIs(extra.h), -1);
    TSTREAMSAMPLE r = record(9);
    EXPECT_EQ(library().Write(extra.h, &r, sizeof r), 3u);
    EXPECT_EQ(library().NodesToRead(handles[0]->h), 1u);
    TSTREAMSAMPLE got{};
    void* ptr = nullptr;
    EXPECT_EQ(library().Read(extra.h, &got), 0u);
    EXPECT_EQ(library().PeekPtr(extra.h, &ptr), 0u);
    EXPECT_EQ(library().NodesToRead(extra.h), 0u);
    EXPECT_EQ(library().GetItemsize(extra.h), 0);
    EXPECT_EQ(library().TailPos(extra.h), library().HeadPos(extra.h));
    library().ResetTail(extra.h);

    // Destroying the wrapper closes the handle and frees slot 6, the only free one, so the next
    // open must take it.
    handles[6].reset();
    Stream next(dir.stream("s"));
    EXPECT_EQ(library().TailIs(next.h), 6);
}

TEST(Exports, RefusedStreamsGiveNullAndClaimNothing) {
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.file("s").c_str(), 0700), 0);
    // Counted before the refused open, so an equal count afterwards shows that the failure path
    // left no descriptor open. The open is refused because a directory stands where the backing
    // file belongs.
    size_t descriptors = test::open_descriptor_count();
    EXPECT_EQ(library().Open(dir.stream("s").c_str()), nullptr);
    EXPECT_EQ(test::open_descriptor_count(), descriptors);
    EXPECT_EQ(library().Open((dir.path() + "/missing/s").c_str()), nullptr);
}

TEST(Exports, ANullHandleIsHarmless) {
    uint8_t buf[2604];
    // Points at a known place, so the later check shows that the refused pointer calls did not
    // store anything through it.
    void* ptr = &buf;
    TQVOFFSETS offsets{};
    EXPECT_EQ(library().Write(nullptr, buf, 10), 0u);
    EXPECT_EQ(library().Read(nullptr, buf), 0u);
    EXPECT_EQ(library().Peek(nullptr, buf), 0u);
    EXPECT_EQ(library().ReadPtr(nullptr, &ptr), 0u);
    EXPECT_EQ(library().PeekPtr(nullptr, &ptr), 0u);
    EXPECT_EQ(ptr, &buf);
    EXPECT_EQ(library().NodesToRead(nullptr), 0u);
    EXPECT_EQ(library().GetItemsize(nullptr), 0);
    EXPECT_EQ(library().TailPos(nullptr), 0u);
    EXPECT_EQ(library().HeadPos(nullptr), 0u);
    EXPECT_EQ(library().TailIs(nullptr), -1);
    EXPECT_EQ(library().XMLHeader(nullptr), nullptr);
    library().ResetTail(nullptr);
    library().XMLSetDatasize(nullptr, 1, 1);
    EXPECT_EQ(errno, EINVAL);
    library().XMLSetSamplerate(nullptr, 1);
    library().XMLFillOffsets(nullptr, &offsets);
    library().Close(nullptr);
}

TEST(Exports, TheClockIsMonotonicMillisecondsOfTheMachine) {
    // Read between two readings of CLOCK_MONOTONIC, however long the calls
    // take on a loaded machine (the first one also loads the library).
    const auto monotonic_ms = [] {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        // Widened to 64 bits before multiplying, then cut to the low 32, so the value wraps about
        // every 49.7 days. For example, 5 s and 250000000 ns give 5250.
        return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000);
    };
    const uint32_t before = monotonic_ms();
    uint32_t previous = library().TimestampMs();
    const uint32_t after = monotonic_ms();
    // Unsigned differences keep this true across the wrap. With before 0xFFFFFFFE, a reading of 1
    // and after 3, it compares 3 with 5, whereas a reading earlier than before would become a huge
    // number and fail.
    EXPECT_LE(previous - before, after - before) << "the same clock as CLOCK_MONOTONIC";
    for (int i = 0; i < 200000; ++i) {
        uint32_t t = library().TimestampMs();
        // A step back of 1 ms would come out as 4294967295 and fail. The bound also means that two
        // successive readings may lie at most a second apart.
        ASSERT_LE(t - previous, 1000u) << "never decreases (modulo the 2^32 wrap)";
        previous = t;
    }
}

}  // namespace
}  // namespace quorvel
