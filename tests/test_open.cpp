// Opening a stream from the C++ core: whether a missing backing file may be
// created, and the reason a refused open carries.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "support.h"
#include "uadrtl.h"

namespace quorvel {
namespace {

using test::TempDir;

// Each test works in a temporary directory of its own and compares an errno value with what the
// open threw. code_of_open turns the outcome into one number: the code of a caught stream_error,
// or 0 when the open succeeded, its handle being dropped at once.
int code_of_open(const std::string& name, open_mode mode) {
    try {
        open_stream(name.c_str(), mode);
    } catch (const stream_error& e) {
        return e.code;
    }
    return 0;
}

TEST(OpenStream, MustExistFindsNoFileAndCreatesNothing) {
    TempDir dir;
    EXPECT_EQ(code_of_open(dir.stream("s"), open_mode::must_exist), ENOENT);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(OpenStream, MustExistOpensAStreamThatIsThere) {
    TempDir dir;
    auto writer = open_stream(dir.stream("s").c_str());
    auto reader = open_stream(dir.stream("s").c_str(), open_mode::must_exist);
    EXPECT_EQ(reader->TAILN, 1);
    EXPECT_STREQ(reader->H->GETXMLPTR(), writer->H->GETXMLPTR());
}

TEST(OpenStream, RefusalsCarryTheirErrnoThroughTheOneBase) {
    TempDir dir;
    EXPECT_EQ(code_of_open("", open_mode::create_if_missing), EINVAL);
    EXPECT_EQ(code_of_open(dir.path() + "/nodir/s", open_mode::create_if_missing), ENOENT);
    // The null name bypasses code_of_open, since a std::string's c_str() is never null.
    // ADD_FAILURE is reached only if nothing was thrown.
    try {
        open_stream(nullptr);
        ADD_FAILURE() << "a null name opened";
    } catch (const region_error& e) {
        EXPECT_EQ(e.code, EINVAL);
    }
}

}  // namespace
}  // namespace quorvel
