// Helpers shared by the tests: a fresh directory for stream files, reading
// backing files, child processes, and sample records that prove themselves.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "quorvel32.h"

namespace quorvel::test {

// A sample that carries who wrote it (generation), its sequence number and a
// checksum over everything else: a torn or half-written record fails it.
inline uint32_t record_checksum(const TSTREAMSAMPLE& s) {
    uint32_t h = 2166136261u;
    const auto* bytes = reinterpret_cast<const uint8_t*>(&s);
    for (size_t i = offsetof(TSTREAMSAMPLE, BUF.BUFL) + 4; i < sizeof s; ++i) h = (h ^ bytes[i]) * 16777619u;
    return h ^ static_cast<uint32_t>(s.TIMESTAMPORIG) ^ (static_cast<uint32_t>(s.EVENT) << 7);
}

inline void fill_record(TSTREAMSAMPLE& s, int32_t generation, uint32_t seq) {
    s.NMAXITEMS = MAXITEMS;
    s.NSTREAMS = 1;
    s.TIMESTAMPORIG = generation;
    s.EVENT = static_cast<int32_t>(seq);
    s.NITEMS = MAXITEMS - 1;
    s.BUF.ITEM_SIZE = 4;
    uint32_t x = seq * 2654435761u + static_cast<uint32_t>(generation);
    for (int k = 1; k < MAXITEMS; ++k) {
        x = x * 1103515245u + 12345u;
        s.BUF.BUFL[k] = static_cast<int32_t>(x);
    }
    s.BUF.BUFL[0] = static_cast<int32_t>(record_checksum(s));
}

inline bool record_intact(const TSTREAMSAMPLE& s, uint32_t size) {
    return size == sizeof s && static_cast<uint32_t>(s.BUF.BUFL[0]) == record_checksum(s);
}

// A directory of its own under the system's temporary directory, removed
// with everything in it at the end of the test.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-test-XXXXXX").string();
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (::mkdtemp(name.data()) == nullptr) std::abort();
        path_ = name.data();
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // A stream name in this directory, and its backing file.
    std::string stream(const std::string& base) const { return path_ + "/" + base; }
    std::string file(const std::string& base) const { return stream(base) + ".#"; }

private:
    std::string path_;
};

inline std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline uint32_t word_at(const std::vector<uint8_t>& bytes, size_t offset) {
    uint32_t w = 0;
    std::memcpy(&w, bytes.data() + offset, sizeof w);
    return w;
}

inline void set_word(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) {
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}

// Runs body in a child process; the child's exit status is body's result.
inline pid_t spawn(const std::function<int()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) {
        int status = 1;
        try {
            status = body();
        } catch (...) {
            status = 99;
        }
        ::_exit(status);
    }
    return pid;
}

// Waits for a child; its exit status, or 128 + signal.
inline int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// A test-case name made of a description: letters and digits only.
inline std::string case_name(const std::string& description) {
    std::string name;
    for (char c : description) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

// Makes PATH the working directory for its lifetime; the previous one is
// given back however the scope ends.
struct WorkingDirectory {
    explicit WorkingDirectory(const std::string& path) : previous(std::filesystem::current_path()) {
        std::filesystem::current_path(path);
    }
    ~WorkingDirectory() { std::filesystem::current_path(previous); }
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;
    std::filesystem::path previous;
};

// Descriptors this process has open, to show that a failure leaves none.
inline size_t open_descriptor_count() {
    size_t n = 0;
    for (auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++n;
    }
    return n;
}

}  // namespace quorvel::test
