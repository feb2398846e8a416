// Hostile and broken backing files through ds_Open, and full disks.
#include <gtest/gtest.h>

#include <map>

#include "reliability.h"

namespace quorvel {
namespace {

using namespace test;

// Every file under DIRECTORY (not following links) with its bytes or link
// target: what "writes nothing anywhere" compares.
std::map<std::string, std::string> snapshot(const std::string& directory) {
    std::map<std::string, std::string> files;
    for (auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
        const std::string path = entry.path();
        // Asked before is_regular_file, which follows links: a link would otherwise be recorded as
        // its target's bytes, and one replaced by a plain copy would compare equal.
        if (entry.is_symlink()) {
            files[path] = "link to " + std::filesystem::read_symlink(path).string();
        } else if (entry.is_regular_file()) {
            auto bytes = read_file(path);
            files[path] = std::string(bytes.begin(), bytes.end());
        } else {
            // Directories and FIFOs are recorded by kind alone. Opening a FIFO to read it would
            // block until a writer came.
            files[path] = "not a file";
        }
    }
    return files;
}

// ASSERT_NE returns from this helper only, so a caller carries on after a failure, though the test
// is marked failed.
void make_region(const std::string& name) {
    QVHANDLE h = ds_Open(name.c_str());
    ASSERT_NE(h, nullptr);
    ds_Close(h);
}

struct Hostile {
    const char* what;
    // Plants the hostile thing for stream "s" in the directory; returns the
    // stream name to open.
    std::function<std::string(const TempDir&)> plant;
};

// Each entry plants its file afresh in the test's own directory. The names must stay unique, since
// the test names are built from them.
const std::vector<Hostile> HOSTILE = {
    {"symlink to a region of ours",
     [](const TempDir& d) {
         make_region(d.stream("ours"));
         EXPECT_EQ(::symlink(d.file("ours").c_str(), d.file("s").c_str()), 0);
         return d.stream("s");
     }},
    {"symlink to a file of another owner",
     [](const TempDir& d) {
         // As long as a whole region, so its size alone gives no ground for refusal. Being inside
         // the directory, it is in the snapshot too, and a write through the link would show.
         write_file(d.path() + "/theirs", std::vector<uint8_t>(STANDARD_REGION_SIZE, 0x11));
         EXPECT_EQ(::chown((d.path() + "/theirs").c_str(), 65534, 65534), 0);
         EXPECT_EQ(::symlink((d.path() + "/theirs").c_str(), d.file("s").c_str()), 0);
         return d.stream("s");
     }},
    {"file of another owner",
     [](const TempDir& d) {
         make_region(d.stream("s"));
         EXPECT_EQ(::chown(d.file("s").c_str(), 65534, 65534), 0);
         return d.stream("s");
     }},
    {"directory",
     [](const TempDir& d) {
         std::filesystem::create_directory(d.file("s"));
         return d.stream("s");
     }},
    {"FIFO",
     [](const TempDir& d) {
         EXPECT_EQ(::mkfifo(d.file("s").c_str(), 0600), 0);
         return d.stream("s");
     }},
    {"file shorter than the region",
     [](const TempDir& d) {
         make_region(d.stream("s"));
         // Exactly one node short: the header is still as the library wrote it, and only the
         // file's length disagrees with it.
         std::filesystem::resize_file(d.file("s"), STANDARD_REGION_SIZE - STANDARD_NODESIZE);
         return d.stream("s");
     }},
    {"stored geometry beyond the file",
     [](const TempDir& d) {
         make_region(d.stream("s"));
         auto bytes = read_file(d.file("s"));
         // The file keeps its length while its header now claims nodes twice as large, so the
         // later nodes would lie past the end of the file.
         set_word(bytes, offsetof(TREGIONHEADER, NODESIZE), STANDARD_NODESIZE * 2);
         write_file(d.file("s"), bytes);
         return d.stream("s");
     }},
    {"stored data offset inside the header",
     [](const TempDir& d) {
         make_region(d.stream("s"));
         auto bytes = read_file(d.file("s"));
         set_word(bytes, offsetof(TREGIONHEADER, DATAOFFSET), 64);
         write_file(d.file("s"), bytes);
         return d.stream("s");
     }},
    {"directory that does not exist", [](const TempDir& d) { return d.path() + "/missing/s"; }},
};

class HostileFile : public ::testing::TestWithParam<Hostile> {};

TEST_P(HostileFile, OpenGivesNullWritesNothingAndKeepsNothingOpen) {
    // Skips every kind, including those that need no chown, because the check comes before the
    // parameter is looked at.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of another owner";
    TempDir dir;
    const std::string name = GetParam().plant(dir);
    // Taken after planting, so that the planted files count as the starting state and only what
    // ds_Open itself does can make a difference.
    const auto before = snapshot(dir.path());
    const size_t descriptors = open_descriptor_count();
    const size_t mappings = mappings_of(dir.path());
    EXPECT_EQ(ds_Open(name.c_str()), nullptr);
    EXPECT_EQ(open_descriptor_count(), descriptors);
    EXPECT_EQ(mappings_of(dir.path()), mappings);
    // Compared inside EXPECT_TRUE: EXPECT_EQ would print both maps on failure, and they hold the
    // bytes of whole regions.
    EXPECT_TRUE(snapshot(dir.path()) == before);
}

INSTANTIATE_TEST_SUITE_P(Kinds, HostileFile, ::testing::ValuesIn(HOSTILE), [](const auto& info) {
    std::string name = info.param.what;
    // GoogleTest accepts only letters, digits and underscores in parameter names, so "file of
    // another owner" becomes file_of_another_owner. Other punctuation in a description would need
    // replacing here as well.
    std::replace(name.begin(), name.end(), ' ', '_');
    return name;
});

TEST(HostileFile, DirectoryThatCannotBeWrittenGivesNull) {
    TempDir dir;
    const std::string locked = dir.path() + "/locked";
    std::filesystem::create_directory(locked);
    ::chmod(locked.c_str(), 0555);
    ::chmod(dir.path().c_str(), 0755);
    // Root writes anywhere: the open is made by an ordinary user.
    const int status = wait_for(spawn([&] {
        // The group goes first: once setuid has given up root, setgid to another group would be
        // refused. A run that isn't root to begin with keeps its own user.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return SKIPPED;
        const size_t descriptors = open_descriptor_count();
        if (ds_Open((locked + "/s").c_str()) != nullptr) return 1;
        return open_descriptor_count() == descriptors ? 0 : 2;
    }));
    if (status == SKIPPED) GTEST_SKIP() << "cannot become an ordinary user";
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(std::filesystem::is_empty(locked));
}

// Fills the file system at PATH with one file until it is full.
void fill_up(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    std::vector<char> block(1 << 16, 'x');
    // Near the end write stores what still fits and returns a short count, which keeps the loop
    // going; the next call fails with -1 and ends it.
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
}

// Runs in a child with its own small tmpfs and reports through the exit status, a different number
// for each failed step. First ds_Open must fail without leftovers while a ballast file takes the
// room; then, with the ballast gone, a region is made, the disk is filled again, and the region
// must still take writes and give them back.
TEST(FullDisk, ARegionThatDoesNotFitFailsCleanlyAndOneThatWasMadeNeverFaults) {
    TempDir dir;
    // 12 MiB: one region of 10.24 MiB fits, with less than 2 MiB to spare.
    const int status = in_private_tmpfs(dir.path(), "12m", [&] {
        const std::string ballast = dir.path() + "/ballast";
        // 4 MiB of the 12 leaves 8, too little for a region of 10.24 MiB.
        write_file(ballast, std::vector<uint8_t>(4 << 20, 1));
        const size_t descriptors = open_descriptor_count();
        const size_t mappings = mappings_of(dir.path());
        if (ds_Open(dir.stream("s").c_str()) != nullptr) return 1;
        if (open_descriptor_count() != descriptors || mappings_of(dir.path()) != mappings) return 2;
        if (snapshot(dir.path()).size() != 1) return 3;  // the ballast only: no partial file anywhere

        ::unlink(ballast.c_str());
        QVHANDLE h = ds_Open(dir.stream("s").c_str());
        if (h == nullptr) return 4;
        fill_up(ballast);
        // Every node and the header area stored into on a full disk: a
        // sparse region would raise SIGBUS here.
        TSTREAMSAMPLE s{};
        // One record fewer than the ring has nodes, so none is overwritten before the loop below
        // reads them all back through the same handle, in order from 0.
        for (uint32_t seq = 0; seq < STANDARD_NODES - 1; ++seq) {
            fill_record(s, 0, seq);
            ds_Write(h, &s, sizeof s);
        }
        ds_XMLSetSamplerate(h, 1000);
        // The failed write that ended fill_up left errno set, so this passes only if a library
        // call since then has cleared it.
        if (errno != 0) return 5;
        for (uint32_t seq = 0; seq < STANDARD_NODES - 1; ++seq) {
            TSTREAMSAMPLE got{};
            if (!record_intact(got, ds_Read(h, &got)) || static_cast<uint32_t>(got.EVENT) != seq) return 6;
        }
        ds_Close(h);
        return 0;
    });
    if (status == SKIPPED) GTEST_SKIP() << "needs root for a private mount namespace";
    // wait_for reports a child killed by a signal as 128 plus the signal's number, which keeps a
    // crash apart from the step numbers 1 to 6.
    EXPECT_EQ(status, 0) << "7 + 128 is SIGBUS";
}

}  // namespace
}  // namespace quorvel
