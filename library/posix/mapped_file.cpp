/*
 * Opens an existing backing file, checks its length and maps it shared, then ties the descriptor
 * and view to one movable owner. Both factories go through open_and_map, which either hands back a
 * complete pair or closes the descriptor and throws. The byte lock functions work on a bare
 * descriptor, so they need no mapping. Locks last only while that descriptor's open file
 * description does, hence releasing the mapping also ends them.
 */
#include "posix/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <utility>

#include "posix/ummfposix.h"

namespace quorvel {

namespace {

// Zeroing the struct matters: the F_OFD commands fail with EINVAL unless l_pid is 0.
struct flock byte_lock(uint64_t offset, uint64_t length, short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off_t>(offset);
    lock.l_len = static_cast<off_t>(length);
    return lock;
}

// Maps SIZE bytes of FD, which the caller still owns; throws region_error.
uint8_t* map_view(int fd, uint32_t size, bool writable, const std::string& file) {
    void* view = ::mmap(nullptr, size, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) {
        // Saved first, because building the message allocates and may change errno.
        const int e = errno;
        throw region_error(e, "cannot map " + file + ": " + std::strerror(e));
    }
    return static_cast<uint8_t*>(view);
}

// Opens FILE as the acceptance rules allow and maps it: SIZE bytes, or with
// SIZE 0 the whole file if it holds at least MIN_SIZE bytes.
void open_and_map(const std::string& file, bool writable, uint32_t size, uint32_t min_size, int& fd, uint8_t*& view,
                  uint32_t& mapped) {
    uint64_t file_size = 0;
    fd = open_backing_file(file, writable, file_size);
    try {
        if (size != 0 && file_size < size)
            throw region_error(
                EINVAL,
                "refusing " + file + ": file is shorter than the region (" + std::to_string(file_size) + " of " +
                    std::to_string(size) +
                    " bytes; cut by another program?): remove it (quorvel rm --force NAME) and open the stream again");
        // The upper bound keeps the cast to 32 bits below lossless.
        if (size == 0 && (file_size < min_size || file_size > UINT32_MAX))
            throw region_error(
                EINVAL, "refusing " + file + ": not the size of a stream region: remove it if it is no stream's");
        mapped = size != 0 ? size : static_cast<uint32_t>(file_size);
        view = map_view(fd, mapped, writable, file);
    } catch (...) {
        ::close(fd);
        throw;
    }
}

}  // namespace

mapped_file mapped_file::MAP(const std::string& MMFILENAME, uint32_t SIZE) {
    int fd = -1;
    uint8_t* view = nullptr;
    uint32_t mapped = 0;
    // SIZE 0 takes the whole-file branch with a minimum of 0; an empty file passes that test, and
    // mmap then refuses the zero length.
    open_and_map(MMFILENAME, true, SIZE, 0, fd, view, mapped);
    return mapped_file(fd, view, mapped);
}

mapped_file mapped_file::map_whole(const std::string& file, bool writable, uint32_t min_size) {
    int fd = -1;
    uint8_t* view = nullptr;
    uint32_t mapped = 0;
    open_and_map(file, writable, 0, min_size, fd, view, mapped);
    return mapped_file(fd, view, mapped);
}

mapped_file::mapped_file(mapped_file&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      view_(std::exchange(other.view_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

mapped_file& mapped_file::operator=(mapped_file&& other) noexcept {
    if (this != &other) {
        // Releases the old file first, or its descriptor, view and locks would leak. The
        // self-assignment test keeps this from destroying the very mapping being assigned.
        UNMAP();
        fd_ = std::exchange(other.fd_, -1);
        view_ = std::exchange(other.view_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

void mapped_file::UNMAP() noexcept {
    if (view_ != nullptr) ::munmap(view_, size_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    view_ = nullptr;
    size_ = 0;
}

void touch_each_page(uint8_t* view, size_t size) noexcept {
    // Never a plain store of a value read before: that could put an older
    // value back over another process's newer one.
    const long page = ::sysconf(_SC_PAGESIZE);
    // With 4096-byte pages and a size of 10000, the loop touches offsets 0, 4096 and 8192, so the
    // partial last page is included.
    const size_t step = page > 0 ? static_cast<size_t>(page) : 4096;
    for (size_t at = 0; at < size; at += step)
        std::atomic_ref<uint8_t>(view[at]).fetch_add(0, std::memory_order_relaxed);
}

void mapped_file::prefault() const noexcept {
    if (view_ == nullptr) return;
#ifdef MADV_POPULATE_WRITE
    // Linux 5.14 on: the kernel faults the range in as stores would, without
    // storing anything. Older kernels refuse the advice (EINVAL).
    if (::madvise(view_, size_, MADV_POPULATE_WRITE) == 0) return;
#endif
    // Reached after any madvise failure. The view must be writable, since even adding 0 is a store
    // and faults on a read-only mapping.
    touch_each_page(view_, size_);
}

bool try_lock_byte(int fd, uint64_t offset) {
    struct flock lock = byte_lock(offset, 1, F_WRLCK);
    // F_OFD_SETLK returns at once instead of waiting. A write lock needs a descriptor open for
    // writing.
    return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

void unlock_byte(int fd, uint64_t offset) {
    struct flock lock = byte_lock(offset, 1, F_UNLCK);
    ::fcntl(fd, F_OFD_SETLK, &lock);
}

bool locked_elsewhere(int fd, uint64_t offset, uint64_t length) {
    struct flock lock = byte_lock(offset, length, F_WRLCK);
    if (::fcntl(fd, F_OFD_GETLK, &lock) != 0) return true;
    // The kernel overwrites the struct with a conflicting lock, or sets only the type to F_UNLCK
    // when there is none. Locks taken through this same description never conflict, so they go
    // unreported.
    return lock.l_type != F_UNLCK;
}

}  // namespace quorvel
