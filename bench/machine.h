// What the benchmarks need from the machine: a nanosecond clock, the cores
// this process may run on, pinning to one of them, and a fresh directory for
// the streams a benchmark makes, removed with everything in it at the end.
#pragma once

#include <sched.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace qvbench {

inline uint64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// The cores in this process's affinity mask, in order.
inline std::vector<int> usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &set)) cpus.push_back(c);
    if (cpus.empty()) cpus.push_back(0);
    return cpus;
}

// Pins the calling thread to the INDEX-th usable core, wrapping around when
// there are fewer cores than roles: on a small machine roles share cores.
inline int pin_to(int index) {
    static const std::vector<int> cpus = usable_cpus();
    const int cpu = cpus[static_cast<size_t>(index) % cpus.size()];
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
    return cpu;
}

inline int cpu_count() {
    return static_cast<int>(usable_cpus().size());
}

// A fresh directory under /dev/shm (or the temporary directory when there is
// no /dev/shm), removed with its streams when the object goes.
class scratch_dir {
public:
    scratch_dir() {
        std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path().string();
        std::string pattern = base + "/quorvel-bench-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) throw std::filesystem::filesystem_error("mkdtemp", std::error_code(errno, std::generic_category()));
        path_ = pattern;
    }
    ~scratch_dir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;

    // A stream name inside the directory: its backing file is NAME + ".#".
    std::string stream(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace qvbench
