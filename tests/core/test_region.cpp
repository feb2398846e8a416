// The mapped stream region: creating, laying out, reopening and refusing
// backing files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support.h"
#include "uadmmf.h"

namespace quorvel {
namespace {

using test::read_file;
using test::TempDir;
using test::word_at;

// Creates the region if its file is missing and opens the existing one otherwise. The caller owns
// the ring, so a test that wants it closed before reading the file puts it in a block of its own.
std::unique_ptr<TUSEMMAPRINGBUF> standard_ring(const std::string& name) {
    return TUSEMMAPRINGBUF::INIT(name.c_str(), STANDARD_NODES, STANDARD_ITEMSIZE);
}

TEST(Region, NewRegionIsLaidOutByteForByte) {
    TempDir dir;
    { auto ring = standard_ring(dir.stream("MarkerStream")); }
    auto bytes = read_file(dir.file("MarkerStream"));
    // 8192 bytes of header and 4096 nodes of 2620 bytes: 8192 + 10731520 = 10739712.
    ASSERT_EQ(bytes.size(), 10739712u);
    std::vector<uint8_t> expected(10739712u, 0);
    // The head at byte 0 and the sixteen tails from byte 12 start at the first node, 8192, which
    // is what makes a new ring empty. Bytes 4, 8 and 80 hold the geometry: data offset, node
    // count, node size. All other bytes must be zero.
    test::set_word(expected, 0, 8192);
    test::set_word(expected, 4, 8192);
    test::set_word(expected, 8, 4096);
    for (int n = 0; n < 16; ++n) test::set_word(expected, 12 + 4 * n, 8192);
    test::set_word(expected, 80, 2620);
    EXPECT_TRUE(bytes == expected);

    struct stat st {};
    ASSERT_EQ(::stat(dir.file("MarkerStream").c_str(), &st), 0);
    // The mask keeps the setuid, setgid and sticky bits in view, so none of them may be set
    // either.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST(Region, ModeIsPrivateWhateverTheUmask) {
    TempDir dir;
    // With no umask every mode bit asked for reaches the file, so 0600 has to come from the region
    // code itself. The umask belongs to the whole process and is put back before the first
    // assertion that could leave the test.
    mode_t old = ::umask(0);
    { auto ring = standard_ring(dir.stream("s")); }
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("s").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(Region, ReopeningChangesNoByte) {
    TempDir dir;
    {
        auto ring = standard_ring(dir.stream("s"));
        // A claimed tail, a pushed node and a header text make the region differ from a new one,
        // so an open that laid it out again would show in the byte comparison.
        ring->ACQUIRETAIL(true);
        char payload[] = "sample";
        ring->PUSH(payload, sizeof payload);
        std::strcpy(ring->GETXMLPTR(), "<streamsample/>");
    }
    auto before = read_file(dir.file("s"));
    {
        auto again = standard_ring(dir.stream("s"));
        auto third = standard_ring(dir.stream("s"));
        // Slot -1 counts from the head. One push moved it to 8192 + 2620 = 10812, and 10812 / 2620
        // gives 4; a region laid out afresh would give 3.
        EXPECT_EQ(again->NODECOUNT(-1), 4u);
    }
    EXPECT_TRUE(read_file(dir.file("s")) == before);
}

TEST(Region, BackslashesAndSlashesNameTheSameRegion) {
    TempDir dir;
    std::string slashed = dir.stream("s1");
    std::string backslashed = slashed;
    std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
    auto a = standard_ring(slashed);
    auto b = standard_ring(backslashed);
    EXPECT_EQ(b->BUFNAME, slashed);
    uint8_t payload[4] = {1, 2, 3, 4};
    a->PUSH(payload, 4);
    // The push went through the other ring, so a count of 4 here shows that both names reached the
    // same file.
    EXPECT_EQ(b->NODECOUNT(-1), 4u);
}

TEST(Region, StoredGeometryGovernsTheRing) {
    TempDir dir;
    // A region created with 16 nodes, opened again with the standard 4096.
    { auto small = TUSEMMAPRINGBUF::INIT(dir.stream("s").c_str(), 16, STANDARD_ITEMSIZE); }
    auto ring = standard_ring(dir.stream("s"));
    EXPECT_EQ(ring->ITEMS, 16);
    // The view keeps the standard size however few nodes the stored geometry names.
    EXPECT_EQ(ring->view_size(), STANDARD_REGION_SIZE);
    uint8_t payload[8] = {};
    // A push returns its node's position divided by the node size. Node 0 at 8192 gives 3 and node
    // 15 at 47492 gives 18. The seventeenth push would give 19 if the requested 4096 nodes were in
    // force.
    for (uint32_t k = 0; k < 16; ++k) EXPECT_EQ(ring->PUSH(payload, 8), 3 + k);
    EXPECT_EQ(ring->PUSH(payload, 8), 3u) << "wraps after node 15";
}

TEST(Region, NoNodesMeansNoRegion) {
    TempDir dir;
    // INIT does not throw here but returns a ring without a region, and each operation on it has
    // to cope with that: reads and pushes give 0, and claiming a slot gives -1.
    auto ring = TUSEMMAPRINGBUF::INIT(dir.stream("s").c_str(), 0, STANDARD_ITEMSIZE);
    EXPECT_FALSE(ring->has_region());
    EXPECT_FALSE(std::filesystem::exists(dir.file("s")));
    uint8_t buf[16] = {};
    void* ptr = nullptr;
    EXPECT_EQ(ring->PUSH(buf, 4), 0u);
    EXPECT_EQ(ring->POP(buf, 0), 0u);
    EXPECT_EQ(ring->POPPTR(&ptr, 0), 0u);
    EXPECT_EQ(ring->PEEK(buf, 0), 0u);
    EXPECT_EQ(ring->PEEKPTR(&ptr, 0), 0u);
    EXPECT_EQ(ring->NODECOUNT(-1), 0u);
    EXPECT_EQ(ring->ACQUIRETAIL(true), -1);
    // These two return nothing to compare; the check is that they get through without a region.
    ring->RELEASETAIL(0);
    ring->slots().reset_tail(0);
}

TEST(Region, NewRegionHasAnEmptyHeaderText) {
    TempDir dir;
    auto ring = standard_ring(dir.stream("s"));
    // The text starts at byte 128, past the last header word at byte 80, and has to end before the
    // nodes at 8192.
    EXPECT_EQ(ring->GETXMLPTR(), reinterpret_cast<char*>(ring->PMAP) + 128);
    EXPECT_EQ(ring->GETXMLPTR()[0], 0);
}

// A backing file is always the name and ".#": a name too long for that
// (254 bytes or more) is refused, and nothing is made.
TEST(Region, NamesTooLongForTheirBackingFileAreRefused) {
    TempDir dir;
    for (const size_t length : {253u, 254u, 255u, 300u}) {
        std::string name = dir.path() + "/";
        // The length is that of the whole path, directory included. The temporary directory's path
        // must be shorter than 253 bytes, or this subtraction wraps around.
        name += std::string(length - name.size(), 'n');
        // 253 bytes and the two of the suffix make 255, the longest that is accepted; 254 would
        // need 256.
        if (length == 253) {
            auto ring = standard_ring(name);
            EXPECT_EQ(ring->file_name(), name + ".#");
            EXPECT_TRUE(std::filesystem::is_regular_file(name + ".#"));
            continue;
        }
        try {
            standard_ring(name);
            ADD_FAILURE() << length << " bytes: opened";
        } catch (const region_error& e) {
            EXPECT_EQ(e.code, ENAMETOOLONG) << length;
        }
        // Looks for what a cut-off name would have created: the first 255 bytes of a long name, or
        // a 254-byte name with only the dot of its suffix.
        const std::string cut = name.substr(0, std::min<size_t>(name.size(), 255));
        EXPECT_FALSE(std::filesystem::exists(cut)) << length;
        EXPECT_FALSE(std::filesystem::exists(cut + ".")) << length;
    }
}

// Files that must never be used as a region: each open fails, writes
// nothing and leaves no descriptor behind.
class RefusedFile : public ::testing::TestWithParam<const char*> {};

TEST_P(RefusedFile, OpenFailsAndLeavesNothing) {
    TempDir dir;
    const std::string file = dir.file("s");
    const std::string victim = dir.path() + "/victim";
    // The victim has the full region size, so a followed symlink would not be refused for being
    // short, and the 0xAB filling shows any write to it.
    test::write_file(victim, std::vector<uint8_t>(STANDARD_REGION_SIZE, 0xAB));
    const std::string kind = GetParam();
    if (kind == "symlink") {
        ASSERT_EQ(::symlink(victim.c_str(), file.c_str()), 0);
    } else if (kind == "dangling symlink") {
        // An open that created the file through this link would leave a third entry, "nowhere",
        // for the count at the end to catch.
        ASSERT_EQ(::symlink((dir.path() + "/nowhere").c_str(), file.c_str()), 0);
    } else if (kind == "directory") {
        ASSERT_EQ(::mkdir(file.c_str(), 0700), 0);
    } else if (kind == "fifo") {
        ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    } else if (kind == "short file") {
        test::write_file(file, std::vector<uint8_t>(STANDARD_REGION_SIZE - 1, 0));
    } else if (kind == "another owner") {
        // Only root may give a file away, so this kind is skipped for other users.
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another owner";
        test::write_file(file, std::vector<uint8_t>(STANDARD_REGION_SIZE, 0));
        ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    } else if (kind == "missing directory") {
        // The stream's directory does not exist: nothing to create it in.
    }
    std::string name = kind == "missing directory" ? dir.path() + "/nodir/s" : dir.stream("s");
    auto before_victim = read_file(victim);
    // Counted after the files above are read and right before the open, so a difference can only
    // come from the refused open.
    size_t descriptors = test::open_descriptor_count();
    EXPECT_THROW(standard_ring(name), region_error);
    EXPECT_EQ(test::open_descriptor_count(), descriptors);
    EXPECT_TRUE(read_file(victim) == before_victim);
    // Nothing but the planted name and the victim is left in the directory.
    size_t entries = 0;
    for (auto& entry : std::filesystem::directory_iterator(dir.path())) {
        (void)entry;
        ++entries;
    }
    // Without the stream's directory nothing was planted, which leaves the victim alone.
    EXPECT_EQ(entries, kind == "missing directory" ? 1u : 2u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, RefusedFile,
                         ::testing::Values("symlink", "dangling symlink", "directory", "fifo", "short file",
                                           "another owner", "missing directory"),
                         [](const auto& info) { return test::case_name(info.param); });

// Stored geometries that are no ring, or reach beyond the view.
struct Geometry {
    const char* what;
    uint32_t data_offset;
    int32_t nodes;
    uint32_t node_size;
};

class RefusedGeometry : public ::testing::TestWithParam<Geometry> {};

// Starts from a valid region and overwrites just the three geometry words, so size, owner and mode
// give no other ground for refusal. The final comparison shows that the refused open did not
// repair or lay out the file again.
TEST_P(RefusedGeometry, OpenFails) {
    TempDir dir;
    { auto ring = standard_ring(dir.stream("s")); }
    auto bytes = read_file(dir.file("s"));
    const Geometry& g = GetParam();
    test::set_word(bytes, 4, g.data_offset);
    test::set_word(bytes, 8, static_cast<uint32_t>(g.nodes));
    test::set_word(bytes, 80, g.node_size);
    test::write_file(dir.file("s"), bytes);
    size_t descriptors = test::open_descriptor_count();
    EXPECT_THROW(standard_ring(dir.stream("s")), region_error) << g.what;
    EXPECT_EQ(test::open_descriptor_count(), descriptors);
    EXPECT_TRUE(read_file(dir.file("s")) == bytes);
}

// Each case breaks one rule. 4097 nodes end at 10742332, one node past the view. 0x40000000 nodes
// of 0x10 bytes make 2^34, which is 0 in 32 bits, so the product must be taken wider. The two
// unaligned cases would fit the view easily and fail only because 2621 and 8194 are not multiples
// of 4.
INSTANTIATE_TEST_SUITE_P(Cases, RefusedGeometry,
                         ::testing::Values(Geometry{"more nodes than the view holds", 8192, 4097, 2620},
                                           Geometry{"nodes larger than the view holds", 8192, 4096, 2624},
                                           Geometry{"node size below the framing", 8192, 4096, 12},
                                           Geometry{"no nodes", 8192, 0, 2620},
                                           Geometry{"negative node count", 8192, -1, 2620},
                                           Geometry{"data offset inside the header", 4096, 16, 2620},
                                           Geometry{"data offset past the view", 0xFFFFF000u, 1, 2620},
                                           Geometry{"unaligned node size", 8192, 16, 2621},
                                           Geometry{"unaligned data offset", 8194, 16, 2620},
                                           Geometry{"product overflows 32 bits", 8192, 0x40000000, 0x10}),
                         [](const auto& info) { return test::case_name(info.param.what); });

TEST(Region, ConcurrentCreatorsMakeOneRegion) {
    // Processes racing to create the same new region: one file, laid out,
    // and every opener sees the header complete.
    for (int round = 0; round < 5; ++round) {
        // A new directory each round, so that every round races to create the file and not merely
        // to open it.
        TempDir dir;
        const std::string name = dir.stream("race");
        std::vector<pid_t> children;
        for (int p = 0; p < 8; ++p) {
            children.push_back(test::spawn([&] {
                auto ring = standard_ring(name);
                auto* region = reinterpret_cast<const uint32_t*>(ring->PMAP);
                // Word 20 is the node size at byte 80. Nobody pushes in this test, so the head in
                // word 0 must still be 8192 whenever a child looks.
                bool laid_out = region[0] == 8192 && region[1] == 8192 && region[2] == 4096 && region[20] == 2620;
                // Eight children share sixteen slots, so each must get one even if no other child
                // has let go of its own.
                return laid_out && ring->ACQUIRETAIL(true) >= 0 ? 0 : 1;
            }));
        }
        for (pid_t child : children) EXPECT_EQ(test::wait_for(child), 0);
        auto bytes = read_file(dir.file("race"));
        EXPECT_EQ(bytes.size(), STANDARD_REGION_SIZE);
        size_t entries = 0;
        for (auto& entry : std::filesystem::directory_iterator(dir.path())) {
            (void)entry;
            ++entries;
        }
        EXPECT_EQ(entries, 1u) << "no temporary file is left behind";
    }
}

}  // namespace
}  // namespace quorvel
