// What the benchmarks need from the machine: a nanosecond clock, the cores
// this process was started on and pinning a thread to one of them, the order
// of each round, medians of paired rounds and goals judged against their A/A
// control, and a fresh directory for the streams a benchmark makes, removed
// with everything in it at the end.
#pragma once

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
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

inline int cpu_count() { return static_cast<int>(STARTING_CPUS.size()); }

// The core of role INDEX: role 0 on the first usable core, role 1 on the
// second and so on, wrapping around when there are more roles than cores.
inline int core_of(int index) { return STARTING_CPUS[static_cast<size_t>(index) % STARTING_CPUS.size()]; }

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
inline int pin_to(int index) { return pin_to_cpu(core_of(index)); }

// One number printed with FMT ("%.2f").
inline std::string format(const char* fmt, double value) {
    char text[64];
    std::snprintf(text, sizeof text, fmt, value);
    return text;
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

// The order in which a round runs its variants: a fresh random permutation
// each round, so that no variant keeps the same neighbour (what runs just
// before a variant warms or cools the caches it meets, and a rotation of one
// fixed cycle would give every variant the same one round after round). The
// seed is printed with the figures; QUORVEL_BENCH_SEED gives it back to
// repeat a run's orders.
class round_orders {
public:
    round_orders() : seed_(seed_to_use()), random_(seed_) {}
    uint64_t seed() const { return seed_; }
    // The next round's order of COUNT variants.
    std::vector<size_t> next(size_t count) {
        std::vector<size_t> order(count);
        for (size_t i = 0; i < count; ++i) order[i] = i;
        for (size_t i = count; i > 1; --i) std::swap(order[i - 1], order[static_cast<size_t>(random_() % i)]);
        return order;
    }

private:
    static uint64_t seed_to_use() {
        if (const char* given = std::getenv("QUORVEL_BENCH_SEED"); given != nullptr && *given != '\0')
            return std::strtoull(given, nullptr, 0);
        return std::random_device{}() ^ (static_cast<uint64_t>(now_ns()) << 20);
    }
    uint64_t seed_;
    std::mt19937_64 random_;
};

// A goal on a ratio, judged against the A/A control: the same code measured
// as if it were another variant, whose per-round ratio to the first shows
// how far this machine moves a ratio that should be 1. Which side of an A/A
// ratio is which is arbitrary, so its band goes both ways: ±h, h how far the
// lowest or highest A/A ratio strayed from 1 (whichever strayed further, the
// lowest taken as its inverse). A band wider than ±5 % cannot tell a 10 %
// goal from noise, and no goal is judged on one; otherwise the goal is held
// or not held when its bound lies outside the ratio's own band R / (1 + h) ..
// R x (1 + h), and the run cannot tell when the bound lies inside it.
enum class goal_sense {
    at_most,   // ratio <= bound
    below,     // ratio < bound
    at_least,  // ratio >= bound
};

// The widest A/A band a goal is judged with.
inline constexpr double WIDEST_AA_BAND = 0.05;

// The A/A band's half-width h (0.03 for ±3 %).
inline double aa_band(const spread& aa) {
    if (aa.low <= 0 || aa.high <= 0) return 1e9;
    return std::max({aa.high, 1 / aa.low, 1.0}) - 1;
}

inline std::string aa_band_text(const spread& aa) {
    return "±" + std::to_string(static_cast<int>(aa_band(aa) * 100 + 0.5)) + " %";
}

inline std::string verdict(const spread& ratio, const spread* aa, goal_sense sense, double bound) {
    if (ratio.median <= 0) return "not measured";
    if (aa == nullptr || aa->low <= 0) return "not judged: no A/A control";
    const double h = aa_band(*aa);
    char text[160];
    if (h > WIDEST_AA_BAND) {
        std::snprintf(text, sizeof text, "cannot tell: A/A band ±%.0f %%", 100 * h);
        return text;
    }
    const double low = ratio.median / (1 + h), high = ratio.median * (1 + h);
    bool holds = false, fails = false;
    if (sense == goal_sense::at_least) {
        holds = low >= bound;
        fails = high < bound;
    } else {
        holds = sense == goal_sense::at_most ? high <= bound : high < bound;
        fails = sense == goal_sense::at_most ? low > bound : low >= bound;
    }
    if (holds || fails) {
        std::snprintf(text, sizeof text, "%s (A/A band ±%.1f %%)", holds ? "held" : "not held", 100 * h);
        return text;
    }
    std::snprintf(text, sizeof text, "cannot tell: the bound lies within %.3f-%.3fx (A/A band ±%.1f %%)", low, high,
                  100 * h);
    return text;
}

// Counts of one kind (records lost, wake-ups missed) taken once per round:
// their minimum, median and maximum, how many rounds had none, and each
// round's count, instead of one pass or fail for the whole run.
inline std::string counts_text(const std::vector<double>& per_round, const char* rounds = "rounds") {
    if (per_round.empty()) return std::string("no ") + rounds;
    const spread s = spread_of(per_round);
    size_t none = 0;
    std::string each;
    for (double c : per_round) {
        none += c == 0 ? 1 : 0;
        each += (each.empty() ? "" : " / ") + std::to_string(static_cast<uint64_t>(c));
    }
    char text[160];
    std::snprintf(text, sizeof text, "min %.0f, median %.0f, max %.0f; 0 in %zu of %zu %s (", s.low, s.median, s.high,
                  none, per_round.size(), rounds);
    return text + each + ")";
}

// The goals a benchmark judged, one markdown row each, for the summary that
// scripts/bench puts at the top of docs/benchmarks.md: appended to the file
// QUORVEL_BENCH_GOALS names, when it does.
//   | goal | this run | A/A control | verdict | where |
inline void report_goal(const std::string& goal, const std::string& figure, const std::string& aa,
                        const std::string& verdict_text, const std::string& where) {
    const char* file = std::getenv("QUORVEL_BENCH_GOALS");
    if (file == nullptr || *file == '\0') return;
    if (std::FILE* out = std::fopen(file, "a")) {
        std::fprintf(out, "| %s | %s | %s | %s | %s |\n", goal.c_str(), figure.c_str(), aa.empty() ? "-" : aa.c_str(),
                     verdict_text.c_str(), where.c_str());
        std::fclose(out);
    }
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
        std::string base =
            std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path().string();
        std::string pattern = base + "/quorvel-bench-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::filesystem::filesystem_error("mkdtemp", std::error_code(errno, std::generic_category()));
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
