// mapped_file: one backing file mapped into this process. It owns the
// descriptor, the view and the byte locks taken through that descriptor,
// and gives all of them up together, once.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace quorvel {

// Byte locks: open-file-description write locks on one byte of a file (any
// offset, also beyond its end), through descriptor FD. A lock is kernel
// state, never a byte of the file, and the kernel drops it however its
// holder ends; a child made by fork() shares its parent's descriptors, and so
// their locks. Two descriptors opened apart are two holders, even in one
// process.
// Whether the lock on byte OFFSET was free and is now FD's; false with errno
// (EAGAIN or EACCES: another holder has it).
bool try_lock_byte(int fd, uint64_t offset);
void unlock_byte(int fd, uint64_t offset);
// Whether another open file description holds a lock on any of the LENGTH
// bytes from OFFSET (LENGTH 0: up to every end). A failed test answers true:
// a holder is assumed rather than denied.
bool locked_elsewhere(int fd, uint64_t offset, uint64_t length = 1);

// Faults in for writing every page of the SIZE bytes from VIEW, a shared
// writable mapping, by an atomic add of 0 to the first byte of each page: a
// store that changes nothing, even while another process writes there. What
// mapped_file::prefault does where the kernel cannot populate a range.
void touch_each_page(uint8_t* view, size_t size) noexcept;

class mapped_file {
public:
    // MAP: SIZE bytes of the existing file MMFILENAME, shared read/write,
    // from offset 0. The file must be one the acceptance rules allow
    // (open_backing_file) and hold at least SIZE bytes: a store past the end
    // of a file raises SIGBUS. Never creates the file. Throws region_error,
    // with nothing left open.
    static mapped_file MAP(const std::string& MMFILENAME, uint32_t SIZE);
    // The whole existing file, read-only unless WRITABLE, for a look at a
    // region whose geometry is not known yet. Refuses, as MAP does, and also
    // a file shorter than MIN_SIZE or longer than a 32-bit view.
    static mapped_file map_whole(const std::string& file, bool writable, uint32_t min_size);

    mapped_file() = default;
    mapped_file(mapped_file&& other) noexcept;
    mapped_file& operator=(mapped_file&& other) noexcept;
    mapped_file(const mapped_file&) = delete;
    mapped_file& operator=(const mapped_file&) = delete;
    ~mapped_file() { UNMAP(); }

    // Unmaps the view and closes the descriptor, which drops every byte lock
    // taken through it. Nothing happens the second time.
    void UNMAP() noexcept;

    // Faults every page of the view in for writing, so that no later store
    // into it waits for the kernel to find the page a block. Never changes a
    // byte: another process may already be writing into the file. Costs what
    // the first store to each page would have cost, once, here.
    void prefault() const noexcept;

    uint8_t* view() const { return view_; }
    uint32_t size() const { return size_; }
    int descriptor() const { return fd_; }
    bool mapped() const { return view_ != nullptr; }

    // The byte locks above, through this file's descriptor.
    bool try_lock_byte(uint64_t offset) const { return quorvel::try_lock_byte(fd_, offset); }
    void unlock_byte(uint64_t offset) const { quorvel::unlock_byte(fd_, offset); }
    bool locked_elsewhere(uint64_t offset, uint64_t length = 1) const {
        return quorvel::locked_elsewhere(fd_, offset, length);
    }

private:
    mapped_file(int fd, uint8_t* view, uint32_t size) : fd_(fd), view_(view), size_(size) {}

    int fd_ = -1;
    uint8_t* view_ = nullptr;
    uint32_t size_ = 0;
};

}  // namespace quorvel
