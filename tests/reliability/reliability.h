// Shared by the reliability tests: memory shared with forked children, a read-only look at a region's words, what the
// process has open, and a private mount namespace.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <new>
#include <string>

#include "quorvel32.h"
#include "regionlayout.h"
#include "support.h"

namespace quorvel::test {

// One T in memory shared with every child forked after it is made.
template <class T>
class Shared {
public:
    Shared() {
        void* p = ::mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        value_ = new (p) T{};
    }
    ~Shared() { ::munmap(value_, sizeof(T)); }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;
    T* operator->() const { return value_; }
    T& operator*() const { return *value_; }

private:
    T* value_;
};

// The region header of a backing file, mapped read-only: what other
// processes see of head, tails and tail map.
class RegionWords {
public:
    explicit RegionWords(const std::string& file) {
        int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        void* p = ::mmap(nullptr, REGION_HEADER_SIZE, PROT_READ, MAP_SHARED, fd, 0);
        ::close(fd);
        if (p != MAP_FAILED) header_ = static_cast<const TREGIONHEADER*>(p);
    }
    ~RegionWords() {
        if (header_ != nullptr) ::munmap(const_cast<TREGIONHEADER*>(header_), REGION_HEADER_SIZE);
    }
    RegionWords(const RegionWords&) = delete;
    RegionWords& operator=(const RegionWords&) = delete;

    bool mapped() const { return header_ != nullptr; }
    uint32_t head() const { return load(header_->HEAD); }
    uint32_t tail(int slot) const { return load(header_->TAIL[slot]); }
    uint32_t tail_map() const { return load(header_->TAILMAP); }

private:
    static uint32_t load(const uint32_t& word) {
        // Pairs with the library's release stores of heads and tails.
        return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(word)).load(std::memory_order_acquire);
    }
    const TREGIONHEADER* header_ = nullptr;
};

// Lines of /proc/self/maps that name PATH_PART: the process's mappings of
// files under it.
inline size_t mappings_of(const std::string& path_part) {
    std::ifstream maps("/proc/self/maps");
    size_t n = 0;
    for (std::string line; std::getline(maps, line);) n += line.find(path_part) != std::string::npos;
    return n;
}

// Exit status of a child that could not set up what its test needs.
inline constexpr int SKIPPED = 77;

// In a forked child: a mount namespace of its own, with a tmpfs of SIZE
// (mount's "size=" syntax) on DIRECTORY that nobody else sees. Then body's
// result is the child's exit status; SKIPPED without the privilege.
inline int in_private_tmpfs(const std::string& directory, const std::string& size, const std::function<int()>& body) {
    return wait_for(spawn([&] {
        if (::unshare(CLONE_NEWNS) != 0) return SKIPPED;
        if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return SKIPPED;
        const std::string options = "size=" + size + ",mode=0700";
        if (::mount("tmpfs", directory.c_str(), "tmpfs", 0, options.c_str()) != 0) return SKIPPED;
        return body();
    }));
}

}  // namespace quorvel::test
