// Header edits while other processes read and edit the same header: a reader
// sees the old text or the new one, never a mix, and two editors never lose
// each other's changes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "support.h"
#include "uadrtl.h"

namespace quorvel {
namespace {

using test::spawn;
using test::TempDir;
using test::wait_for;

// Only the editing child watches this time; the reader loops until that child has exited, so this
// also sets roughly how long the test reads.
constexpr auto EDITING_TIME = std::chrono::milliseconds(700);

// Rates of different lengths and digits: a text mixed from two of them
// would show another rate, or no well-formed header at all.
constexpr int32_t RATE_A = 5;
constexpr int32_t RATE_B = 987654;

TEST(HeaderEdits, AReaderNeverSeesAMixedText) {
    TempDir dir;
    const std::string name = dir.stream("s");
    auto reader = open_stream(name.c_str());
    const header_area area = header_of(*reader->H);
    // Set before the child starts, so a read that comes before its first edit already finds one of
    // the two rates that count as written.
    set_samplerate(area, RATE_A);

    const pid_t editor = spawn([&] {
        auto handle = open_stream(name.c_str());
        const header_area own = header_of(*handle->H);
        const auto end = std::chrono::steady_clock::now() + EDITING_TIME;
        // The count picks the rate: edit 1 is odd and writes RATE_B, edit 2 RATE_A, so each edit
        // changes the text the one before it left.
        int edits = 0;
        while (std::chrono::steady_clock::now() < end) set_samplerate(own, ++edits % 2 != 0 ? RATE_B : RATE_A);
        return edits > 100 ? 0 : 1;
    });

    long reads = 0, failed = 0, unwritten = 0, seen_b = 0;
    // Stays -1 while the editor runs. An exit status is 0 or more and a death by signal is stored
    // as 128, so either way of ending stops the loop.
    int status = -1;
    while (status < 0) {
        const parsed_header header = parse_stream_header(area);
        TQVOFFSETS offsets{};
        ++reads;
        try {
            fill_offsets(header, offsets);
        } catch (const header_error&) {
            ++failed;
            continue;
        }
        // Compared as text, so a mix such as 98765 counts as never written although it is a
        // well-formed number. A missing rate becomes the empty text and is counted the same way.
        const std::string rate = header.description.sampling_rate.value_or("");
        if (rate == std::to_string(RATE_B)) {
            ++seen_b;
        } else if (rate != std::to_string(RATE_A)) {
            ++unwritten;
        }
        // Asking on every 64th read keeps the loop reading rather than making system calls;
        // WNOHANG returns at once while the editor still runs.
        if (reads % 64 == 0) {
            int s = 0;
            if (::waitpid(editor, &s, WNOHANG) == editor) status = WIFEXITED(s) ? WEXITSTATUS(s) : 128;
        }
    }
    std::printf("%ld reads during the edits: %ld failed walks, %ld rates never written, %ld of the second rate\n",
                reads, failed, unwritten, seen_b);
    EXPECT_EQ(status, 0) << "the editor made too few edits to test anything";
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(unwritten, 0);
    // Without this the test would also pass if no read had overlapped the edits.
    EXPECT_GT(seen_b, 0) << "the reader saw edits happen";
}

// Each child changes a field of its own, counting up to 300. Were one to write back a text it read
// before the other's last edit, that field would end at an older value, such as 299.
TEST(HeaderEdits, TwoEditorsLoseNoChange) {
    TempDir dir;
    const std::string name = dir.stream("s");
    auto handle = open_stream(name.c_str());
    constexpr int EDITS = 300;
    const pid_t rates = spawn([&] {
        auto own = open_stream(name.c_str());
        for (int i = 1; i <= EDITS; ++i) set_samplerate(header_of(*own->H), i);
        return 0;
    });
    const pid_t sizes = spawn([&] {
        auto own = open_stream(name.c_str());
        for (int i = 1; i <= EDITS; ++i) set_datasize(header_of(*own->H), i, 4);
        return 0;
    });
    EXPECT_EQ(wait_for(rates), 0);
    EXPECT_EQ(wait_for(sizes), 0);
    const parsed_header header = parse_stream_header(header_of(*handle->H));
    ASSERT_EQ(header.error_code, 0) << header.error;
    EXPECT_EQ(header.description.rate(), EDITS);
    EXPECT_EQ(header.description.items, EDITS);
}

// A recorder opened before its writer declares the stream: the generation
// tells it the header changed, and the header then says what the samples are.
TEST(HeaderEdits, AReaderOpenedBeforeTheWriterDeclaresSeesTheGenerationMove) {
    TempDir dir;
    const std::string name = dir.stream("s");
    auto reader = open_stream(name.c_str());
    const parsed_header at_open = parse_stream_header(header_of(*reader->H));
    EXPECT_EQ(at_open.description.items, 0);
    EXPECT_EQ(header_generation(*reader), at_open.generation);

    const pid_t writer = spawn([&] {
        auto own = open_stream(name.c_str());
        stream_details details{item_format::float32, "EEG", "amp-7", {}};
        for (const char* label : {"Fp1", "Fp2", "C3", "C4", "P3", "P4", "O1", "O2"})
            details.channels.push_back({label, "uV"});
        set_stream_header(header_of(*own->H), 8, 4, 500, details);
        return 0;
    });
    ASSERT_EQ(wait_for(writer), 0);
    ASSERT_NE(header_generation(*reader), at_open.generation);
    const parsed_header now = parse_stream_header(header_of(*reader->H));
    // The writer has exited by now, so no edit can fall between the parse and this second look at
    // the generation.
    EXPECT_EQ(now.generation, header_generation(*reader));
    EXPECT_EQ(now.description.format(), item_format::float32);
    EXPECT_EQ(now.description.items, 8);
    ASSERT_TRUE(now.description.channels_match());
    EXPECT_EQ(now.description.details.channels[6], (channel_description{"O1", "uV"}));
}

}  // namespace
}  // namespace quorvel
