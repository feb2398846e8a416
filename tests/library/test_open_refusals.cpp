// ds_Open refuses what it cannot open safely, says why through errno, and
// leaves nothing behind: no file created, no descriptor open, no slot taken.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../support.h"
#include "library_binding.h"

namespace quorvel {
namespace {

using test::library;
using test::TempDir;

constexpr uint32_t REGION_SIZE = 8192 + 4096 * 2620;

// A standard region made by the library, then changed on disk.
void make_region(const TempDir& dir, const std::function<void(std::vector<uint8_t>&)>& change) {
    QVHANDLE h = library().Open(dir.stream("s").c_str());
    ASSERT_NE(h, nullptr);
    library().Close(h);
    std::vector<uint8_t> bytes = test::read_file(dir.file("s"));
    change(bytes);
    test::write_file(dir.file("s"), bytes);
}

// Prepares a standard region whose stored geometry is NODES of NODE_SIZE.
std::function<std::string(const TempDir&)> stored_geometry(int32_t nodes, uint32_t node_size) {
    return [=](const TempDir& dir) {
        make_region(dir, [&](std::vector<uint8_t>& bytes) {
            test::set_word(bytes, 8, static_cast<uint32_t>(nodes));
            test::set_word(bytes, 80, node_size);
        });
        return std::string("s");
    };
}

struct Refusal {
    const char* what;
    int expected_errno;
    // Prepares the directory; returns the name to open, relative to it.
    std::function<std::string(const TempDir&)> prepare;
    bool needs_root = false;
};

const Refusal REFUSALS[] = {
    {"empty name", EINVAL, [](const TempDir&) { return std::string(); }},
    {"symbolic link", ELOOP,
     [](const TempDir& dir) {
         test::write_file(dir.path() + "/victim", std::vector<uint8_t>(REGION_SIZE, 0));
         if (::symlink((dir.path() + "/victim").c_str(), dir.file("s").c_str()) != 0) std::abort();
         return std::string("s");
     }},
    {"directory", EISDIR,
     [](const TempDir& dir) {
         if (::mkdir(dir.file("s").c_str(), 0700) != 0) std::abort();
         return std::string("s");
     }},
    {"fifo", EINVAL,
     [](const TempDir& dir) {
         if (::mkfifo(dir.file("s").c_str(), 0600) != 0) std::abort();
         return std::string("s");
     }},
    {"short file", EINVAL,
     [](const TempDir& dir) {
         test::write_file(dir.file("s"), std::vector<uint8_t>(REGION_SIZE - 1, 0));
         return std::string("s");
     }},
    {"missing directory", ENOENT, [](const TempDir&) { return std::string("nodir/s"); }},
    {"another owner", EPERM,
     [](const TempDir& dir) {
         test::write_file(dir.file("s"), std::vector<uint8_t>(REGION_SIZE, 0));
         if (::chown(dir.file("s").c_str(), 65534, 65534) != 0) std::abort();
         return std::string("s");
     },
     true},
    // The ring geometry fits the standard file, but nodes larger than 2620
    // bytes could carry payloads larger than a caller's 2604-byte record.
    {"2048 nodes of 5240 bytes", EINVAL, stored_geometry(2048, 5240)},
    {"2 nodes of 5365760 bytes", EINVAL, stored_geometry(2, 5365760)},
    {"one node of 2624 bytes", EINVAL, stored_geometry(1, 2624)},
    {"nodes past the file", EINVAL, stored_geometry(4097, 2620)},
    // Names whose backing file, the name and ".#", would not fit in 255
    // bytes: "NAME." or NAME itself would back them.
    {"a name of 254 bytes", ENAMETOOLONG, [](const TempDir&) { return std::string(254, 'n'); }},
    {"a name of 255 bytes, a file of that name there", ENAMETOOLONG,
     [](const TempDir& dir) {
         test::write_file(dir.path() + "/" + std::string(255, 'n'), std::vector<uint8_t>(REGION_SIZE, 0));
         return std::string(255, 'n');
     }},
    {"a name of 300 bytes", ENAMETOOLONG, [](const TempDir&) { return std::string(300, 'n'); }},
};

class Refused : public ::testing::TestWithParam<Refusal> {};

// The bytes of PATH if it is a regular file (reading a fifo would block).
std::vector<uint8_t> regular_file_bytes(const std::string& path) {
    return std::filesystem::is_regular_file(path) ? test::read_file(path) : std::vector<uint8_t>();
}

std::vector<std::string> entries_of(const std::string& path) {
    std::vector<std::string> names;
    for (auto& entry : std::filesystem::directory_iterator(path)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST_P(Refused, OpenGivesNullWithItsReasonAndLeavesNothing) {
    const Refusal& r = GetParam();
    if (r.needs_root && ::geteuid() != 0) GTEST_SKIP() << "needs root";
    TempDir dir;
    const std::string name = r.prepare(dir);
    const std::vector<std::string> before = entries_of(dir.path());
    const std::vector<uint8_t> file_before = regular_file_bytes(dir.file("s"));
    // Relative names resolve in the test directory, so an empty name that
    // slipped through would show as a ".#" file there.
    test::WorkingDirectory in_test_directory(dir.path());
    const size_t descriptors = test::open_descriptor_count();
    errno = 0;
    EXPECT_EQ(library().Open(name.c_str()), nullptr);
    EXPECT_EQ(errno, r.expected_errno) << std::strerror(errno);
    EXPECT_EQ(test::open_descriptor_count(), descriptors);
    EXPECT_EQ(entries_of(dir.path()), before);
    EXPECT_TRUE(regular_file_bytes(dir.file("s")) == file_before) << "the refused file is left byte for byte";
}

INSTANTIATE_TEST_SUITE_P(Cases, Refused, ::testing::ValuesIn(REFUSALS),
                         [](const auto& info) { return test::case_name(info.param.what); });

TEST(Refused, ANullNameIsRefused) {
    errno = 0;
    EXPECT_EQ(library().Open(nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

// Runs BODY in a child process whose result is its exit status.
int in_child(const std::function<int()>& body) { return test::wait_for(test::spawn(body)); }

TEST(Refused, ADirectoryThatMayNotBeEnteredGivesEacces) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    TempDir dir;  // mode 0700, owned by root
    // Loaded as root: the other user may not be able to reach the build (a
    // clone in a private directory).
    library();
    const int result = in_child([&] {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 2;
        errno = 0;
        if (library().Open(dir.stream("s").c_str()) != nullptr) return 3;
        return errno == EACCES ? 0 : 10;
    });
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(entries_of(dir.path()).empty());
}

TEST(Refused, AFullFileSystemGivesEnospc) {
    TempDir dir;
    const int result = in_child([&] {
        // A private mount of a tiny file system over the test directory.
        if (::unshare(CLONE_NEWNS) != 0) return 77;
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
        if (::mount("quorvel-test", dir.path().c_str(), "tmpfs", 0, "size=1m") != 0) return 77;
        errno = 0;
        if (library().Open(dir.stream("s").c_str()) != nullptr) return 3;
        const int e = errno;
        return e == ENOSPC && entries_of(dir.path()).empty() ? 0 : 10;
    });
    if (result == 77) GTEST_SKIP() << "no private mounts here";
    EXPECT_EQ(result, 0);
}

}  // namespace
}  // namespace quorvel
