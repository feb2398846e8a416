// What the benchmarks need from the machine: a nanosecond clock, the cores
// this process was started on and pinning a thread to one of them, medians
// of paired rounds, and a fresh directory for the streams a benchmark makes,
// removed with everything in it at the end.
#pragma once

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace qvbench {

inline uint64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// The cores in the process's affinity mask as it started, in order. Read
// once, before main pins anything: a thread inherits its creator's mask, so
// asking later from a pinned thread would see one core.
inline std::vector<int> affinity_at_start() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &set)) cpus.push_back(c);
    if (cpus.empty()) cpus.push_back(0);
    return cpus;
}
inline const std::vector<int> STARTING_CPUS = affinity_at_start();

inline int cpu_count() {
    return static_cast<int>(STARTING_CPUS.size());
}

// The core of role INDEX: role 0 on the first usable core, role 1 on the
// second and so on, wrapping around when there are more roles than cores.
inline int core_of(int index) {
    return STARTING_CPUS[static_cast<size_t>(index) % STARTING_CPUS.size()];
}

// Pins the calling thread to exactly CPU and returns the core it then runs
// on, which the benchmarks print beside their figures.
inline int pin_to_cpu(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) std::fprintf(stderr, "bench: cannot pin to core %d\n", cpu);
    return sched_getcpu();
}

// Pins the calling thread to the core of role INDEX.
inline int pin_to(int index) {
    return pin_to_cpu(core_of(index));
}

// The median of a few rounds' figures, and their spread.
struct spread {
    double median = 0, low = 0, high = 0;
};

inline spread spread_of(std::vector<double> v) {
    spread s;
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    s.low = v.front();
    s.high = v.back();
    return s;
}

// The median over rounds of A[i] / B[i]: two variants measured in the same
// rounds, each round's ratio taken before the median, so that a slow moment
// of the machine moves both sides of one ratio instead of one side of it.
inline spread ratio_of_rounds(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> ratios;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (a[i] > 0 && b[i] > 0) ratios.push_back(a[i] / b[i]);
    return spread_of(ratios);
}

// A list of cores as "3,4,5" for the tables.
inline std::string core_list(const std::vector<int>& cores) {
    std::string text;
    for (int c : cores) {
        if (!text.empty()) text += ',';
        text += std::to_string(c);
    }
    return text.empty() ? "-" : text;
}

// The "--name value" arguments of a benchmark program, one at a time.
class arguments {
public:
    arguments(int argc, char** argv) : argc_(argc), argv_(argv) {}
    // The next argument's name, false at the end.
    bool next(std::string& name) {
        if (++at_ >= argc_) return false;
        name = argv_[at_];
        return true;
    }
    // The value that follows the argument just named.
    std::string value() {
        if (at_ + 1 >= argc_) throw std::invalid_argument(std::string(argv_[at_]) + " needs a value");
        return argv_[++at_];
    }

private:
    int argc_;
    char** argv_;
    int at_ = 0;
};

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
