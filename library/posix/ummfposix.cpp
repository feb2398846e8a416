#include "posix/ummfposix.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

namespace quorvel {

namespace {

std::string errno_text(int error_number) {
    return std::strerror(error_number);
}

[[noreturn]] void fail(int error_number, const std::string& step, const std::string& file) {
    throw region_error(error_number, step + " " + file + ": " + errno_text(error_number));
}

std::string directory_of(const std::string& file) {
    auto slash = file.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return file.substr(0, slash);
}

bool write_all(int fd, const void* data, size_t size, off_t offset) {
    auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::pwrite(fd, bytes, size, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes += n;
        size -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

}  // namespace

int open_backing_file(const std::string& MMFILENAME, bool WRITABLE, uint64_t& FILE_SIZE) {
    // O_NOFOLLOW: a link planted under our name is refused, not followed.
    // O_NONBLOCK: a FIFO planted there must not hang the opener.
    int fd = ::open(MMFILENAME.c_str(), (WRITABLE ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) fail(errno, "cannot open", MMFILENAME);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        fail(e, "cannot stat", MMFILENAME);
    }
    auto refuse = [&](int e, const char* why) {
        ::close(fd);
        throw region_error(e, "refusing " + MMFILENAME + ": " + why);
    };
    if (!S_ISREG(st.st_mode)) refuse(EINVAL, "not a regular file");
    if (st.st_uid != ::geteuid()) refuse(EPERM, "owned by another user");
    FILE_SIZE = static_cast<uint64_t>(st.st_size);
    return fd;
}

void* map_view(int FD, uint32_t SIZE, bool WRITABLE, const std::string& MMFILENAME) {
    void* view = ::mmap(nullptr, SIZE, WRITABLE ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, FD, 0);
    if (view == MAP_FAILED) fail(errno, "cannot map", MMFILENAME);
    return view;
}

void* MAP(const std::string& MMFILENAME, uint32_t SIZE, int& HMMF) {
    uint64_t file_size = 0;
    int fd = open_backing_file(MMFILENAME, true, file_size);
    try {
        // A store past the end of the file would raise SIGBUS.
        if (file_size < SIZE) throw region_error(EINVAL, "refusing " + MMFILENAME + ": file is shorter than the region");
        void* view = map_view(fd, SIZE, true, MMFILENAME);
        HMMF = fd;
        return view;
    } catch (...) {
        ::close(fd);
        throw;
    }
}

void UNMAP(void* HMAP, uint32_t SIZE, int HMMF) {
    if (HMAP != nullptr) ::munmap(HMAP, SIZE);
    if (HMMF >= 0) ::close(HMMF);
}

namespace {

// Fills a new backing file: all of its blocks, the laid-out header, the
// owner-only mode. Throws region_error; the caller still owns FD.
void fill_new_file(int fd, const std::string& MMFILENAME, const void* HEADER, uint32_t HEADER_SIZE,
                   uint32_t NODESIZE, uint32_t NODE_BLOCKS) {
    const off_t length = static_cast<off_t>(HEADER_SIZE) + static_cast<off_t>(NODESIZE) * NODE_BLOCKS;
    // Real blocks, not a sparse file: a full disk must fail here, not raise
    // SIGBUS in some reader's store months later.
    if (int e = ::posix_fallocate(fd, 0, length); e != 0) fail(e, "cannot allocate", MMFILENAME);
    if (!write_all(fd, HEADER, HEADER_SIZE, 0)) fail(errno, "cannot write", MMFILENAME);
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) fail(errno, "cannot set the mode of", MMFILENAME);
}

// Gives the unnamed file FD the name MMFILENAME: through /proc where it is
// mounted, else by the descriptor itself (which needs privilege on older
// kernels). 0, or -1 with errno.
int link_unnamed(int fd, const std::string& MMFILENAME) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, MMFILENAME.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    if (errno != ENOENT) return -1;
    return ::linkat(fd, "", AT_FDCWD, MMFILENAME.c_str(), AT_EMPTY_PATH);
}

}  // namespace

bool create_backing_file(const std::string& MMFILENAME, const void* HEADER, uint32_t HEADER_SIZE,
                         uint32_t NODESIZE, uint32_t NODE_BLOCKS) {
    const std::string directory = directory_of(MMFILENAME);
    // A link never replaces: of several creators exactly one publishes, and
    // the others open what it published.
    //
    // First an unnamed file, so that a creator killed before publishing
    // leaves nothing behind.
    int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd >= 0) {
        try {
            fill_new_file(fd, MMFILENAME, HEADER, HEADER_SIZE, NODESIZE, NODE_BLOCKS);
        } catch (...) {
            ::close(fd);
            throw;
        }
        const int linked = link_unnamed(fd, MMFILENAME);
        const int e = errno;
        ::close(fd);
        if (linked == 0) return true;
        if (e == EEXIST) return false;
        if (e != ENOENT && e != EPERM && e != EACCES) fail(e, "cannot create", MMFILENAME);
        // No way to name it here (no /proc, no privilege): a named temporary.
    } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        fail(errno, "cannot create a backing file beside", MMFILENAME);
    }

    // Where the file system has no unnamed files: a hidden temporary name.
    std::string pattern = directory + "/.quorvel-XXXXXX";
    std::vector<char> temp(pattern.begin(), pattern.end());
    temp.push_back('\0');
    fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) fail(errno, "cannot create a backing file beside", MMFILENAME);
    try {
        fill_new_file(fd, MMFILENAME, HEADER, HEADER_SIZE, NODESIZE, NODE_BLOCKS);
    } catch (...) {
        ::close(fd);
        ::unlink(temp.data());
        throw;
    }
    ::close(fd);
    const bool published = ::link(temp.data(), MMFILENAME.c_str()) == 0;
    const int e = errno;
    ::unlink(temp.data());
    if (!published && e != EEXIST) fail(e, "cannot create", MMFILENAME);
    return published;
}

uint32_t timestamp_ms() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Seconds times 1000 stays in 64 bits for 584 million years of uptime.
    uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

}  // namespace quorvel
