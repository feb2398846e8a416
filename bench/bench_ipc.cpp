// The process harness: real writer and reader processes on one channel,
// each pinned to a core of its own, carrying 2604-byte records. A channel's
// own threads (ZeroMQ's I/O threads, iceoryx's runtime threads) run on cores
// of their own too, and the iceoryx daemon on another. Prints, side by side
// for every channel in the same run:
//   - one-way latency at fixed rates and flat out, measured from the time
//     each record was meant to be sent, so that a stalled writer shows, with
//     the share of records the reader lost by being lapped beside it;
//   - round trip / 2 over two channels (ping-pong);
//   - Quorvel's throughput to 1, 4 and as many readers as the cores allow,
//     copying and zero-copy, and what they lost;
//   - the limit: 16-byte probes through a lossless queue between the same
//     cores (each a cache line handed over), and memcpy;
//   - a Quorvel reader that spins, yields or sleeps after an empty read:
//     its latency against the CPU it burns.
// The variants of a table run in rounds, each round one run of every
// variant in a fresh random order; a figure is the median over rounds and a
// ratio the median of the per-round ratios, so that the machine's swings
// move both sides of a ratio. Quorvel runs twice in every round, the second
// time as "Quorvel again (A/A)": how far its ratio to the first strays from
// 1 is how far this machine moves a ratio, and a goal is judged only where
// its bound lies outside that band.
//
// iceoryx keeps its sockets and lock files in /tmp and its memory pools under
// fixed names in /dev/shm: the harness runs in a mount namespace of its own
// with a private /tmp and /dev/shm, which vanish with it.
//
//   bench_ipc [--seconds S] [--reps ROUNDS] [--only SECTION[,SECTION]]
//             [--markdown FILE] [--plot-dir DIR]
// SECTION: limit latency roundtrip throughput polling.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "channel.h"
#include "latency_stats.h"
#include "machine.h"
#include "marker_sample.h"
#include "regionlayout.h"

namespace qvbench {

namespace {

// Readers besides the writer: the writer's own handle takes a reader slot.
constexpr int MAX_READERS = quorvel::MAX_READERS - 1;

// What each reader process hands back, in memory shared with the harness.
struct reader_result {
    bool ok;
    int core;
    uint64_t received;
    uint64_t lost;
    uint64_t first_ns, last_ns;
    uint64_t cpu_ns, wall_ns;
    percentiles latency;
    uint32_t histogram[HISTOGRAM_BUCKETS];
};

struct shared_control {
    std::atomic<int> ready;
    std::atomic<int> failed;
    // Set once the stop record is out: a polling reader that then finds
    // nothing has all it will get (a reader lapped by exactly a whole ring
    // never sees the stop record).
    std::atomic<bool> done;
    uint64_t sent;
    uint64_t send_ns;
    int writer_core;
    reader_result result[MAX_READERS];
};

// What a reader does after asking and finding nothing.
struct idle_strategy {
    enum { spin, yield, sleep } kind = spin;
    unsigned sleep_us = 0;
    std::string name() const {
        if (kind == spin) return "spin";
        if (kind == yield) return "sched_yield";
        return "sleep " + std::to_string(sleep_us) + " us";
    }
    void operator()() const {
        if (kind == yield) sched_yield();
        if (kind == sleep) usleep(sleep_us);
    }
};

struct options {
    double seconds = 0.5;
    int reps = 3;
    std::set<std::string> sections{"limit", "latency", "roundtrip", "throughput", "polling"};
    std::string markdown;
    std::string plot_dir;
};

uint64_t cpu_time_ns() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto ns = [](const timeval& t) {
        return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_usec) * 1000u;
    };
    return ns(usage.ru_utime) + ns(usage.ru_stime);
}

// Roles, each on a core of its own (machine.h's core_of): the writer (or
// pinger) first, then the readers, then the cores for the channel's own
// threads of the writer's side and of the readers' side, then the daemon.
constexpr int WRITER_ROLE = 0;
int reader_role(int reader) { return 1 + reader; }
int writer_helper_role(int readers) { return 1 + readers; }
int reader_helper_role(int readers) { return 2 + readers; }
constexpr int DAEMON_ROLE = 4;  // after one reader's roles

// Opens a channel end with the calling thread on the core of HELPER, so
// that threads the channel starts stay there, then pins the caller to ROLE.
template <class Open>
auto open_on(int role, int helper, Open&& open) {
    pin_to(helper);
    auto end = open();
    const int core = pin_to(role);
    return std::make_pair(std::move(end), core);
}

// How many records a reader may keep in a run: room made before it starts.
size_t expected_records(double rate, double seconds, int readers) {
    const double per_second = rate > 0 ? rate * 1.05 + 1000 : (readers == 1 ? 12e6 : 3e6);
    return static_cast<size_t>(per_second * seconds) + 1024;
}

// Runs BODY in a child process; a child that hangs is killed by its alarm.
pid_t spawn(unsigned alarm_seconds, const std::function<void()>& body) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    alarm(alarm_seconds);
    try {
        body();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_ipc: %s\n", e.what());
        _exit(1);
    }
    _exit(0);
}

bool wait_all(const std::vector<pid_t>& pids) {
    bool ok = true;
    for (pid_t pid : pids) {
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid) {
            ok = false;
        } else if (WIFSIGNALED(status)) {
            std::fprintf(stderr, "bench_ipc: a benchmark process ended by signal %d\n", WTERMSIG(status));
            ok = false;
        } else if (WEXITSTATUS(status) != 0) {
            ok = false;
        }
    }
    return ok;
}

class shared_block {
public:
    shared_block() {
        void* p = mmap(nullptr, sizeof(shared_control), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::runtime_error("mmap of the control block failed");
        control_ = new (p) shared_control{};
    }
    ~shared_block() { munmap(control_, sizeof(shared_control)); }
    shared_control* operator->() const { return control_; }
    shared_control& operator*() const { return *control_; }

private:
    shared_control* control_;
};

void wait_ready(shared_control* control, int readers, channel_sender& sender) {
    while (control->ready.load(std::memory_order_acquire) < readers) {
        if (control->failed.load(std::memory_order_acquire) != 0) throw std::runtime_error("a reader failed to start");
        usleep(200);
    }
    for (int i = 0; i < 20000 && !sender.connected(); ++i) usleep(100);
}

// A reader process's loop: receive until the stop record, stamping every
// arrival against the probe's intended send time. Records below WARMUP
// settle the channel and are not counted.
void run_reader(channel_receiver& receiver, const idle_strategy& idle, uint64_t warmup, size_t room, int core,
                reader_result& out, shared_control* control) {
    latency_recorder recorder;
    recorder.prepare(room);
    TSTREAMSAMPLE record;
    uint64_t expected = warmup;
    out = reader_result{};
    out.core = core;
    control->ready.fetch_add(1, std::memory_order_acq_rel);
    const uint64_t cpu_start = cpu_time_ns(), wall_start = now_ns();
    for (;;) {
        if (!receiver.receive(record)) {
            // Pairs with the writer's release store after the stop record.
            if (!control->done.load(std::memory_order_acquire)) {
                idle();
                continue;
            }
            if (!receiver.receive(record)) break;
        }
        const uint64_t arrived = now_ns();
        const probe p = probe_of(record);
        if (p.seq == STOP_SEQ) break;
        if (p.seq < warmup) continue;
        if (p.seq > expected) out.lost += p.seq - expected;
        expected = p.seq + 1;
        if (out.received++ == 0) out.first_ns = arrived;
        out.last_ns = arrived;
        recorder.add(arrived > p.intended_ns ? arrived - p.intended_ns : 0);
    }
    out.cpu_ns = cpu_time_ns() - cpu_start;
    out.wall_ns = now_ns() - wall_start;
    out.latency = recorder.summarise();
    std::memcpy(out.histogram, recorder.histogram().data(), sizeof out.histogram);
    out.ok = true;
}

// Records sent before the measured ones, flat out, and not counted: one whole
// lap of the ring, so that every page of a stream has been touched by both
// processes (a process's first touch of a page of its mapping is a page
// fault), and the other channels settle the same way.
constexpr uint64_t WARMUP = quorvel::STANDARD_NODES;

// The writer's schedule: the warm-up lap, then RATE records a second (0:
// flat out) for SECONDS, each stamped with the time it was meant to go,
// then the stop record.
void run_writer(channel_sender& sender, double rate, double seconds, shared_control* control) {
    TSTREAMSAMPLE record = quorvel::marker_sample(0, 0);
    uint64_t seq = 0;
    for (; seq < WARMUP; ++seq) {
        stamp(record, probe{seq, now_ns()});
        sender.send(record);
    }
    // Time for the reader to drain the warm-up before the clock starts.
    usleep(20000);
    const uint64_t start = now_ns();
    const uint64_t end = start + static_cast<uint64_t>(seconds * 1e9);
    const double period = rate > 0 ? 1e9 / rate : 0;
    for (uint64_t i = 0;; ++i, ++seq) {
        uint64_t intended;
        if (rate > 0) {
            intended = start + static_cast<uint64_t>(static_cast<double>(i) * period);
            if (intended >= end) break;
            while (now_ns() < intended) {
            }
        } else {
            intended = now_ns();
            if (intended >= end) break;
        }
        stamp(record, probe{seq, intended});
        sender.send(record);
    }
    control->sent = seq - WARMUP;
    control->send_ns = now_ns() - start;
    stamp(record, probe{STOP_SEQ, 0});
    sender.send(record);
    control->done.store(true, std::memory_order_release);
}

unsigned alarm_for(const options& o) { return static_cast<unsigned>(o.seconds * 4) + 30; }

// One run of one writer and READERS reader processes on a fresh channel.
struct one_way_run {
    bool ok = false;
    std::vector<reader_result> readers;
    uint64_t sent = 0, send_ns = 0;
    int writer_core = -1;
};

one_way_run run_one_way(const channel_kind& kind, wait_mode mode, int readers, double rate, const idle_strategy& idle,
                        const options& o, const channel_place& place) {
    shared_block control;
    std::unique_ptr<channel> ch = kind.make(place, mode);
    std::vector<pid_t> pids;
    for (int r = 0; r < readers; ++r) {
        pids.push_back(spawn(alarm_for(o), [&, r] {
            std::unique_ptr<channel_receiver> receiver;
            int core = -1;
            try {
                std::tie(receiver, core) =
                    open_on(reader_role(r), reader_helper_role(readers), [&] { return ch->open_receiver(r); });
            } catch (...) {
                control->failed.store(1, std::memory_order_release);
                throw;
            }
            run_reader(*receiver, idle, WARMUP, expected_records(rate, o.seconds, readers), core, control->result[r],
                       &*control);
        }));
    }
    pids.push_back(spawn(alarm_for(o), [&] {
        auto [sender, core] = open_on(WRITER_ROLE, writer_helper_role(readers), [&] { return ch->open_sender(); });
        control->writer_core = core;
        wait_ready(&*control, readers, *sender);
        run_writer(*sender, rate, o.seconds, &*control);
    }));
    one_way_run run;
    run.ok = wait_all(pids);
    for (int r = 0; r < readers; ++r) run.readers.push_back(control->result[r]);
    run.sent = control->sent;
    run.send_ns = control->send_ns;
    run.writer_core = control->writer_core;
    for (auto& r : run.readers) run.ok = run.ok && r.ok;
    return run;
}

// Ping-pong: the pinger sends on A and waits for the same record back on B;
// the ponger returns each record as it arrives. Half of each round trip.
one_way_run run_round_trip(const channel_kind& kind, wait_mode mode, const options& o, const channel_place& place) {
    shared_block control;
    channel_place a = place, b = place;
    a.tag += "-a";
    b.tag += "-b";
    std::unique_ptr<channel> there = kind.make(a, mode), back = kind.make(b, mode);
    std::vector<pid_t> pids;
    pids.push_back(spawn(alarm_for(o), [&] {
        pin_to(reader_helper_role(1));
        auto receiver = there->open_receiver(0);
        auto sender = back->open_sender();
        control->result[0].core = pin_to(reader_role(0));
        control->ready.fetch_add(1, std::memory_order_acq_rel);
        TSTREAMSAMPLE record;
        for (;;) {
            if (!receiver->receive(record)) continue;
            sender->send(record);
            if (probe_of(record).seq == STOP_SEQ) break;
        }
    }));
    pids.push_back(spawn(alarm_for(o), [&] {
        pin_to(writer_helper_role(1));
        auto receiver = back->open_receiver(0);
        auto sender = there->open_sender();
        control->writer_core = pin_to(WRITER_ROLE);
        wait_ready(&*control, 1, *sender);
        reader_result& out = control->result[0];
        latency_recorder recorder;
        // A round trip takes at least a few hundred ns.
        recorder.prepare(expected_records(5e6, o.seconds, 1));
        TSTREAMSAMPLE record{}, reply;
        uint64_t start = now_ns(), end = ~uint64_t{0}, cpu_start = 0;
        for (uint64_t seq = 0; now_ns() < end; ++seq) {
            if (seq == WARMUP) {
                start = now_ns();
                end = start + static_cast<uint64_t>(o.seconds * 1e9);
                cpu_start = cpu_time_ns();
            }
            const uint64_t sent = now_ns();
            stamp(record, probe{seq, sent});
            sender->send(record);
            while (!receiver->receive(reply) || probe_of(reply).seq != seq) {
            }
            const uint64_t back_at = now_ns();
            if (seq < WARMUP) continue;
            recorder.add((back_at - sent) / 2);
            ++out.received;
        }
        out.cpu_ns = cpu_time_ns() - cpu_start;
        out.wall_ns = now_ns() - start;
        stamp(record, probe{STOP_SEQ, 0});
        sender->send(record);
        while (!receiver->receive(reply) || probe_of(reply).seq != STOP_SEQ) {
        }
        out.latency = recorder.summarise();
        std::memcpy(out.histogram, recorder.histogram().data(), sizeof out.histogram);
        out.ok = true;
    }));
    one_way_run run;
    run.ok = wait_all(pids) && control->result[0].ok;
    run.readers.push_back(control->result[0]);
    run.writer_core = control->writer_core;
    return run;
}

// ---- tables ---------------------------------------------------------------

// The rows the goals are read from: Quorvel, Quorvel run a second time in
// each round (the A/A control), the floor.
const std::string QUORVEL = "Quorvel", QUORVEL_AGAIN = "Quorvel again (A/A)", FLOOR = "cache-line queue (floor, 16 B)";
// The floor of a ring of the stream's nodes: what Quorvel's readers and
// writer are held against wherever they carry the same records.
const std::string BARE_RING = "bare seqlock ring (floor)";
// The copying peer Quorvel's copying reader is held against.
const std::string COPYING_PEER = "Boost.Lockfree spsc_queue";

class report {
public:
    explicit report(const options& o) : options_(o) {}
    void heading(const std::string& text) { emit("\n## " + text + "\n"); }
    void line(const std::string& text) { emit(text + "\n"); }
    void emit(const std::string& text) {
        std::fputs(text.c_str(), stdout);
        std::fflush(stdout);
        document_ << text;
    }
    void save() const {
        if (options_.markdown.empty()) return;
        std::ofstream(options_.markdown) << document_.str();
    }

private:
    const options& options_;
    std::ostringstream document_;
};

// ns shown as ns below 10 us, else as us.
std::string ns_text(double ns) {
    if (ns < 10000) return format("%.0f ns", ns);
    if (ns < 10000000) return format("%.1f us", ns / 1000);
    return format("%.1f ms", ns / 1e6);
}

std::string ratio_text(const spread& r) {
    if (r.median <= 0) return "-";
    return format("%.2fx", r.median);
}

// A ratio with its lowest and highest round: "1.05x (0.91-1.20)".
std::string ratio_range_text(const spread& r) {
    if (r.median <= 0) return "-";
    return format("%.2fx", r.median) + " (" + format("%.2f", r.low) + "-" + format("%.2f", r.high) + ")";
}

// A channel in one wait mode: one row of a latency table.
struct variant {
    const channel_kind* kind;
    wait_mode mode;
    std::string label() const { return kind->name + " / " + name_of(mode); }
};

// The latency figures of a row over its rounds, each round's kept in order.
struct latency_row {
    std::string channel, mode;
    bool ok = false;
    std::string cores;
    spread p50, p90, p99, p999, max;
    std::vector<double> p50_by_round;  // 0 for a failed round
    double delivered_per_s = 0;
    double lapped_share = 0;  // of the records meant for the reader
    double cpu_share = 0;
    std::vector<uint64_t> histogram = std::vector<uint64_t>(HISTOGRAM_BUCKETS, 0);
};

latency_row summarise_runs(const std::string& channel, const std::string& mode, const std::vector<one_way_run>& runs) {
    latency_row row;
    row.channel = channel;
    row.mode = mode;
    std::vector<double> p50, p90, p99, p999, max, rate, lapped, cpu;
    for (const auto& run : runs) {
        if (!run.ok || run.readers.empty() || run.readers[0].received == 0) {
            row.p50_by_round.push_back(0);
            continue;
        }
        const reader_result& r = run.readers[0];
        if (row.cores.empty()) row.cores = "w " + std::to_string(run.writer_core) + ", r " + std::to_string(r.core);
        row.p50_by_round.push_back(r.latency.p50);
        p50.push_back(r.latency.p50);
        p90.push_back(r.latency.p90);
        p99.push_back(r.latency.p99);
        p999.push_back(r.latency.p999);
        max.push_back(r.latency.max);
        if (r.last_ns > r.first_ns)
            rate.push_back(static_cast<double>(r.received) * 1e9 / static_cast<double>(r.last_ns - r.first_ns));
        lapped.push_back(static_cast<double>(r.lost) / static_cast<double>(r.lost + r.received));
        if (r.wall_ns > 0) cpu.push_back(static_cast<double>(r.cpu_ns) / static_cast<double>(r.wall_ns));
        for (int b = 0; b < HISTOGRAM_BUCKETS; ++b) row.histogram[static_cast<size_t>(b)] += r.histogram[b];
    }
    row.ok = !p50.empty();
    row.p50 = spread_of(p50);
    row.p90 = spread_of(p90);
    row.p99 = spread_of(p99);
    row.p999 = spread_of(p999);
    row.max = spread_of(max);
    row.delivered_per_s = spread_of(rate).median;
    row.lapped_share = spread_of(lapped).median;
    row.cpu_share = spread_of(cpu).median;
    return row;
}

const latency_row* find_row(const std::vector<latency_row>& rows, const std::string& channel, wait_mode mode) {
    for (const auto& r : rows)
        if (r.ok && r.channel == channel && r.mode == name_of(mode)) return &r;
    return nullptr;
}

// Copying rows are held against Quorvel copying, zero-copy rows against
// Quorvel zero-copy: like with like.
const latency_row* reference_of(const std::vector<latency_row>& rows, const latency_row& row) {
    const bool zero_copy = row.mode == name_of(wait_mode::zero_copy);
    return find_row(rows, QUORVEL, zero_copy ? wait_mode::zero_copy : wait_mode::polling);
}

// The A/A control of a Quorvel row: the per-round p50 ratio of its second
// run in each round to it. None when either failed.
std::optional<spread> aa_of(const latency_row* quorvel, const latency_row* again) {
    if (quorvel == nullptr || again == nullptr) return std::nullopt;
    const spread aa = ratio_of_rounds(again->p50_by_round, quorvel->p50_by_round);
    if (aa.median <= 0) return std::nullopt;
    return aa;
}

void print_latency_table(report& out, const std::vector<latency_row>& rows, bool one_way) {
    out.line("| channel | reader | cores | p50 | p50 spread | p90 | p99 | p99.9 | max | p50 / Quorvel alike |" +
             std::string(one_way ? " delivered/s | lapped |" : ""));
    out.line("|---|---|---|---:|---:|---:|---:|---:|---:|---:|" + std::string(one_way ? "---:|---:|" : ""));
    for (const auto& r : rows) {
        if (!r.ok) {
            out.line("| " + r.channel + " | " + r.mode + " | | failed | | | | | | |" +
                     std::string(one_way ? " | |" : ""));
            continue;
        }
        const latency_row* reference = reference_of(rows, r);
        const std::string ratio =
            reference != nullptr ? ratio_text(ratio_of_rounds(r.p50_by_round, reference->p50_by_round)) : "-";
        std::string line = "| " + r.channel + " | " + r.mode + " | " + r.cores + " | " + ns_text(r.p50.median) + " | " +
                           ns_text(r.p50.low) + " - " + ns_text(r.p50.high) + " | " + ns_text(r.p90.median) + " | " +
                           ns_text(r.p99.median) + " | " + ns_text(r.p999.median) + " | " + ns_text(r.max.median) +
                           " | " + ratio + " |";
        if (one_way)
            line += " " + format("%.0f", r.delivered_per_s) + " | " + format("%.2f%%", 100 * r.lapped_share) + " |";
        out.line(line);
    }
}

// The plot's data: one file per row, latency (ns) against the share of
// samples at or below it.
void write_cdf(const options& o, const std::string& file, const latency_row& row) {
    if (o.plot_dir.empty() || !row.ok) return;
    std::ofstream data(o.plot_dir + "/" + file);
    uint64_t total = 0;
    for (uint64_t n : row.histogram) total += n;
    uint64_t seen = 0;
    for (int b = 0; b < HISTOGRAM_BUCKETS && total > 0; ++b) {
        seen += row.histogram[static_cast<size_t>(b)];
        if (row.histogram[static_cast<size_t>(b)] == 0) continue;
        data << bucket_upper_ns(b) << ' ' << static_cast<double>(seen) / static_cast<double>(total) << '\n';
    }
}

std::string file_safe(std::string s) {
    for (char& c : s)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
    return s;
}

// ---- sections ---------------------------------------------------------------

std::vector<channel_kind> alternatives(bool with_iceoryx) {
    const std::vector<wait_mode> both{wait_mode::blocking, wait_mode::polling};
    const std::vector<wait_mode> polling{wait_mode::polling};
    const std::vector<wait_mode> copy_and_zero_copy{wait_mode::polling, wait_mode::zero_copy};
    std::vector<channel_kind> kinds{
        {QUORVEL, copy_and_zero_copy, MAX_READERS, make_quorvel_channel},
        {QUORVEL_AGAIN, copy_and_zero_copy, MAX_READERS, make_quorvel_channel},
        {FLOOR, polling, 1, make_cacheline_channel},
        {BARE_RING, copy_and_zero_copy, MAX_READERS, make_seqlock_channel},
        {"pipe", both, 1, make_pipe_channel},
        {"Unix seqpacket socket", both, 1, make_seqpacket_channel},
        {"POSIX mqueue", both, 1, make_mqueue_channel},
#ifdef QVBENCH_HAVE_ZMQ
        {"ZeroMQ ipc://", both, 1, make_zmq_channel},
#endif
#ifdef QVBENCH_HAVE_BOOST
        {"Boost.Interprocess message_queue", both, 1, make_boost_mq_channel},
        {"Boost.Lockfree spsc_queue", copy_and_zero_copy, 1, make_spsc_channel},
#endif
    };
#ifdef QVBENCH_HAVE_ICEORYX
    if (with_iceoryx) kinds.push_back({"iceoryx 2.0", copy_and_zero_copy, MAX_READERS, make_iceoryx_channel});
#else
    (void)with_iceoryx;
#endif
    return kinds;
}

// A path that still names PATH once a private /tmp may cover it: the
// descriptor's entry in /proc, which leads to the file itself. "" stays "".
std::string reachable_later(const std::string& path, int flags) {
    if (path.empty()) return path;
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    return "/proc/self/fd/" + std::to_string(fd);
}

// Gives this process a private /tmp and /dev/shm in a mount namespace of
// its own: what the channels put there (iceoryx's sockets, lock files and
// memory pools, the streams) goes with it, and meets no other run's daemon.
bool private_tmp() {
    if (::unshare(CLONE_NEWNS) != 0) return false;
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    return ::mount("qvbench-tmp", "/tmp", "tmpfs", 0, "mode=1777") == 0 &&
           ::mount("qvbench-shm", "/dev/shm", "tmpfs", 0, "mode=1777") == 0;
}

class harness {
public:
    harness(const options& o, bool tmp_is_private) : options_(o), out_(o), kinds_(alternatives(tmp_is_private)) {
#ifdef QVBENCH_HAVE_ICEORYX
        if (!tmp_is_private)
            notes_ +=
                "\niceoryx: left out; it keeps sockets and lock files in /tmp and memory pools under fixed names in "
                "/dev/shm, and this run could not give it private ones (that needs root).\n";
#else
        notes_ += "\niceoryx: not built in (libiceoryx-posh-dev missing when configured); no iceoryx rows.\n";
#endif
#ifndef QVBENCH_HAVE_ZMQ
        notes_ += "\nZeroMQ: not built in (libzmq3-dev missing when configured); no ZeroMQ rows.\n";
#endif
    }

    int run() {
        out_.line(
            "Records of 2604 bytes; " + std::to_string(options_.reps) + " rounds of " +
            format("%.2f", options_.seconds) + " s runs; " + std::to_string(cpu_count()) + " usable cores (" +
            core_list(STARTING_CPUS) + "). Each process is pinned to a core of its own: the writer (or pinger) on " +
            std::to_string(core_of(WRITER_ROLE)) + ", a lone reader (or ponger) on " +
            std::to_string(core_of(reader_role(0))) + "; the threads a channel starts itself run on " +
            std::to_string(core_of(writer_helper_role(1))) + " (writer's side) and " +
            std::to_string(core_of(reader_helper_role(1))) + " (reader's side)" +
#ifdef QVBENCH_HAVE_ICEORYX
            ", the iceoryx daemon on " + std::to_string(core_of(DAEMON_ROLE)) +
#endif
            ". The cores column shows where the writer (w) and reader (r) ran. Every round runs its table's variants "
            "in a fresh random order, from seed " +
            std::to_string(orders_.seed()) + " (QUORVEL_BENCH_SEED=" + std::to_string(orders_.seed()) +
            " repeats the orders). \"Quorvel again (A/A)\" is Quorvel run a second time in "
            "every round: its ratio to Quorvel is what this machine makes of no change, and a goal is judged only "
            "where "
            "its bound lies outside that spread.");
        out_.emit(notes_);
#ifdef QVBENCH_HAVE_ICEORYX
        if (kinds_.back().make == make_iceoryx_channel && (wants("latency") || wants("roundtrip"))) {
            daemon_ = std::make_unique<iceoryx_daemon>(core_of(DAEMON_ROLE));
            if (!daemon_->running()) out_.line("\niceoryx: iox-roudi did not start; its rows show as failed.");
        }
#endif
        if (wants("limit")) limit();
        if (wants("latency")) latency();
        if (wants("roundtrip")) round_trip();
        if (wants("throughput")) throughput();
        if (wants("polling")) polling();
        out_.save();
        return 0;
    }

private:
    bool wants(const std::string& section) const { return options_.sections.count(section) != 0; }

    channel_place next_place() {
        return channel_place{dir_.path(), std::to_string(getpid()) + "-" + std::to_string(++runs_)};
    }

    std::vector<variant> latency_variants() const {
        std::vector<variant> v;
        for (const channel_kind& kind : kinds_)
            for (wait_mode mode : kind.modes) v.push_back({&kind, mode});
        return v;
    }

    // Runs every one of COUNT variants once per round, each round in a fresh
    // random order (machine.h's round_orders); the runs of each variant, in
    // round order. Variants GROUP puts together (the same text) run one right
    // after the other, in a random order too, so that the two sides of a
    // goal's ratio meet the same moment of the machine; "" is a group of one.
    std::vector<std::vector<one_way_run>> in_rounds(size_t count, const std::function<one_way_run(size_t)>& once,
                                                    const std::function<std::string(size_t)>& group = nullptr) {
        std::vector<std::vector<size_t>> groups;
        std::map<std::string, size_t> group_at;
        for (size_t v = 0; v < count; ++v) {
            const std::string g = group ? group(v) : std::string();
            if (g.empty() || group_at.count(g) == 0) {
                if (!g.empty()) group_at[g] = groups.size();
                groups.emplace_back();
            }
            groups[g.empty() ? groups.size() - 1 : group_at[g]].push_back(v);
        }
        std::vector<std::vector<one_way_run>> runs(count);
        for (int round = 0; round < options_.reps; ++round)
            for (size_t g : orders_.next(groups.size()))
                for (size_t m : orders_.next(groups[g].size())) runs[groups[g][m]].push_back(once(groups[g][m]));
        return runs;
    }

    // The groups of the latency tables: what a goal holds Quorvel against runs
    // beside it, zero-copy with zero-copy (and the floor), copying with copying.
    static std::string latency_group(const variant& v) {
        const bool quorvel = v.kind->name == QUORVEL || v.kind->name == QUORVEL_AGAIN;
        const bool bare = v.kind->name == BARE_RING;
        if (v.kind->name == FLOOR ||
            (v.mode == wait_mode::zero_copy && (quorvel || bare || v.kind->name == "iceoryx 2.0")))
            return "zero-copy";
        if (v.mode == wait_mode::polling && (quorvel || bare || v.kind->name == COPYING_PEER)) return "copying";
        return "";
    }

    void limit() {
        out_.heading("The machine's limit");
        // memcpy of a record into a ring-shaped buffer, as ds_Write copies.
        const uint32_t nodes = quorvel::STANDARD_NODES, node_size = quorvel::STANDARD_NODESIZE;
        std::vector<char> ring(static_cast<size_t>(nodes) * node_size);
        TSTREAMSAMPLE record{};
        std::vector<double> rates;
        pin_to(WRITER_ROLE);
        for (int rep = 0; rep < options_.reps; ++rep) {
            const uint64_t start = now_ns(), end = start + static_cast<uint64_t>(options_.seconds * 0.5e9);
            uint64_t copies = 0;
            size_t node = 0;
            while (now_ns() < end) {
                for (int i = 0; i < 256; ++i) {
                    std::memcpy(ring.data() + node * node_size + quorvel::NODE_PAYLOAD, &record, sizeof record);
                    node = node + 1 == nodes ? 0 : node + 1;
                    asm volatile("" ::: "memory");
                }
                copies += 256;
            }
            rates.push_back(static_cast<double>(copies) * 1e9 / static_cast<double>(now_ns() - start));
        }
        pin_to_all();
        const spread s = spread_of(rates);
        out_.line("memcpy of 2604 bytes into a " + std::to_string(nodes) + " x " + std::to_string(node_size) +
                  "-byte buffer walked like the ring, core " + std::to_string(core_of(WRITER_ROLE)) + ": " +
                  format("%.2f", s.median / 1e6) + " million records/s (" + format("%.2f", s.median * 2604 / 1e9) +
                  " GB/s), spread " + format("%.2f", s.low / 1e6) + " - " + format("%.2f", s.high / 1e6) + " M/s.");
        out_.line("");
        out_.line("The floor is the \"" + FLOOR + "\" row of the latency and round-trip tables: the same two cores");
        out_.line(
            "hand 16-byte probes through a lossless queue in shared memory, in the same harness. The reader spins on");
        out_.line(
            "the next slot's own sequence word, so a record costs one cache line handed over, and the writer waits");
        out_.line(
            "for room, so the floor carries every record and loses none. Flat out its writer, doing far less than");
        out_.line(
            "ds_Write, can fill the queue: its latency is then the queue's depth, no hand-off, and holds no goal.");
    }

    // The harness itself goes back to every usable core between its own
    // measurements: the processes it forks pin themselves.
    static void pin_to_all() {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int c : STARTING_CPUS) CPU_SET(c, &set);
        sched_setaffinity(0, sizeof set, &set);
    }

    void latency() {
        const double rates[] = {1000, 10000, 100000, 0};
        const std::vector<variant> variants = latency_variants();
        std::vector<std::string> goal_lines, copying_lines;
        for (double rate : rates) {
            const std::string title = rate > 0 ? format("%.0f", rate / 1000) + " kHz" : std::string("flat out");
            out_.heading("One-way latency, writer to one reader, " + title);
            out_.line(
                "From the intended send time to the reader's arrival stamp (CLOCK_MONOTONIC in both). \"lapped\" is "
                "the");
            out_.line(
                "share of the records meant for the reader that it lost because the writer overwrote them first; they");
            out_.line(
                "are not in the percentiles. The ratio is the median over rounds of p50 / Quorvel's p50 in the same");
            out_.line(
                "round, copying rows against Quorvel copying (ds_Read), zero-copy rows against Quorvel zero-copy.");
            out_.line("");
            const auto runs = in_rounds(
                variants.size(),
                [&](size_t v) {
                    return run_one_way(*variants[v].kind, variants[v].mode, 1, rate, idle_strategy{}, options_,
                                       next_place());
                },
                [&](size_t v) { return latency_group(variants[v]); });
            std::vector<latency_row> rows;
            for (size_t v = 0; v < variants.size(); ++v) {
                rows.push_back(summarise_runs(variants[v].kind->name, name_of(variants[v].mode), runs[v]));
                write_cdf(options_,
                          "oneway-" + file_safe(title) + "-" + file_safe(variants[v].kind->name) + "-" +
                              file_safe(name_of(variants[v].mode)) + ".dat",
                          rows.back());
            }
            print_latency_table(out_, rows, true);
            goal_lines.push_back(zero_copy_goals(title, rate == 0, rows));
            if (const std::string l = copying_goal(title, rows); !l.empty()) copying_lines.push_back(l);
        }
        out_.heading("Zero-copy goals, one-way p50");
        out_.line(
            "Quorvel read in place (ds_ReadPtr and the probe's fields) against the cache-line floor, against iceoryx");
        out_.line("read in place (take, the probe's fields, release) and against the " + BARE_RING + " read in place;");
        out_.line("medians of per-round ratios.");
        out_.line("");
        out_.line(
            "Each ratio is judged with its A/A band, how far the per-round ratio of \"Quorvel again (A/A)\" to "
            "Quorvel");
        out_.line(
            "strayed from 1 either way: none with a band wider than ±5 %, and a goal whose bound lies within the");
        out_.line("ratio's own band cannot be told from noise in this run.");
        out_.line("");
        out_.line(
            "| rate | Quorvel zero-copy p50 | / cache-line floor (goal <= 3x) | verdict | / iceoryx zero-copy (goal < "
            "1x) | verdict | / " +
            BARE_RING + " in place | A/A | Quorvel lapped |");
        out_.line("|---|---:|---:|---|---:|---|---:|---:|---:|");
        for (const auto& l : goal_lines) out_.line(l);
        if (copying_lines.empty()) return;
        out_.heading("Copying goal, one-way p50");
        out_.line("Quorvel's copying reader (ds_Read) against " + COPYING_PEER +
                  " copying the same records (the peer) and");
        out_.line("against the " + BARE_RING + " copying them, run beside it in every round; judged with the A/A band");
        out_.line("of Quorvel copying, as above.");
        out_.line("");
        out_.line("| rate | Quorvel copying p50 | " + COPYING_PEER + " p50 | Quorvel / it (goal <= 1.1x) | verdict | " +
                  BARE_RING + " p50 | Quorvel / it | A/A |");
        out_.line("|---|---:|---:|---:|---|---:|---:|---:|");
        for (const auto& l : copying_lines) out_.line(l);
    }

    // Quorvel copying against the copying peer, where it ran: a goal row.
    static std::string copying_goal(const std::string& title, const std::vector<latency_row>& rows) {
        const latency_row* quorvel = find_row(rows, QUORVEL, wait_mode::polling);
        const latency_row* peer = find_row(rows, COPYING_PEER, wait_mode::polling);
        const latency_row* bare = find_row(rows, BARE_RING, wait_mode::polling);
        if (quorvel == nullptr || peer == nullptr) return "";
        const std::optional<spread> aa = aa_of(quorvel, find_row(rows, QUORVEL_AGAIN, wait_mode::polling));
        const std::string aa_text = aa ? ratio_range_text(*aa) + ", " + aa_band_text(*aa) : "none";
        const spread r = ratio_of_rounds(quorvel->p50_by_round, peer->p50_by_round);
        const spread to_bare = bare != nullptr ? ratio_of_rounds(quorvel->p50_by_round, bare->p50_by_round) : spread{};
        // Flat out a lossless peer's latency is time in its full queue, and
        // lossy rings differ in how much they drop: a rate, no goal.
        std::string v = "no goal flat out";
        if (title != "flat out") {
            v = verdict(r, aa ? &*aa : nullptr, goal_sense::at_most, 1.1);
            report_goal("copying one-way p50 at " + title + ": Quorvel <= 1.1x " + COPYING_PEER +
                            " (floor: Quorvel / " + BARE_RING + " " + ratio_range_text(to_bare) + ")",
                        ratio_range_text(r), aa_text, v, "copying goal");
        }
        return "| " + title + " | " + ns_text(quorvel->p50.median) + " | " + ns_text(peer->p50.median) + " | " +
               ratio_range_text(r) + " | " + v + " | " + (bare != nullptr ? ns_text(bare->p50.median) : "-") + " | " +
               ratio_range_text(to_bare) + " | " + aa_text + " |";
    }

    static std::string zero_copy_goals(const std::string& title, bool flat_out, const std::vector<latency_row>& rows) {
        const latency_row* quorvel = find_row(rows, QUORVEL, wait_mode::zero_copy);
        const latency_row* again = find_row(rows, QUORVEL_AGAIN, wait_mode::zero_copy);
        const latency_row* floor = find_row(rows, FLOOR, wait_mode::polling);
        const latency_row* iceoryx = find_row(rows, "iceoryx 2.0", wait_mode::zero_copy);
        if (quorvel == nullptr) return "| " + title + " | failed | | | | | | | |";
        const latency_row* bare = find_row(rows, BARE_RING, wait_mode::zero_copy);
        const std::optional<spread> aa = aa_of(quorvel, again);
        const std::string aa_text = aa ? ratio_range_text(*aa) + ", " + aa_band_text(*aa) : "none";
        auto judged = [&](const latency_row* other, goal_sense sense, double bound, const std::string& goal) {
            if (other == nullptr) return std::string("- | -");
            const spread r = ratio_of_rounds(quorvel->p50_by_round, other->p50_by_round);
            // Flat out, the floor's writer may outrun its reader and keep its
            // queue full: its latency is then time in the queue, no floor.
            if (other == floor && flat_out)
                return ratio_range_text(r) +
                       " | no goal flat out (a lossless queue that its writer fills measures its depth)";
            const std::string v = verdict(r, aa ? &*aa : nullptr, sense, bound);
            report_goal("zero-copy one-way p50 at " + title + ": " + goal, ratio_range_text(r), aa_text, v,
                        "zero-copy goals");
            return ratio_range_text(r) + " | " + v;
        };
        return "| " + title + " | " + ns_text(quorvel->p50.median) + " | " +
               judged(floor, goal_sense::at_most, 3, "<= 3x the cache-line floor") + " | " +
               judged(iceoryx, goal_sense::below, 1, "< 1x iceoryx zero-copy") + " | " +
               (bare != nullptr ? ratio_range_text(ratio_of_rounds(quorvel->p50_by_round, bare->p50_by_round)) : "-") +
               " | " + aa_text + " | " + format("%.2f%%", 100 * quorvel->lapped_share) + " |";
    }

    void round_trip() {
        out_.heading("Round trip / 2 (ping-pong over two channels)");
        out_.line("A ping-pong never laps: each record waits for the one before it to come back.");
        out_.line("");
        const std::vector<variant> variants = latency_variants();
        const auto runs = in_rounds(
            variants.size(),
            [&](size_t v) { return run_round_trip(*variants[v].kind, variants[v].mode, options_, next_place()); },
            [&](size_t v) { return latency_group(variants[v]); });
        std::vector<latency_row> rows;
        for (size_t v = 0; v < variants.size(); ++v) {
            rows.push_back(summarise_runs(variants[v].kind->name, name_of(variants[v].mode), runs[v]));
            write_cdf(
                options_,
                "roundtrip-" + file_safe(variants[v].kind->name) + "-" + file_safe(name_of(variants[v].mode)) + ".dat",
                rows.back());
        }
        print_latency_table(out_, rows, false);
    }

    void throughput() {
        const int most = std::min(MAX_READERS, cpu_count() - 1);
        out_.heading("Throughput, writer flat out");
        out_.line(
            "Readers copy every record out with ds_Read, or up to 64 at a time with the C++ core's read_batch, or "
            "take");
        out_.line("it in place with ds_ReadPtr and read the probe.");
        out_.line(
            "Per reader: records and GB delivered per second of writing (the slowest and the median reader), and the");
        out_.line(
            "share of records lost by readers the writer lapped. \"lost per round\" counts, for all readers together,");
        out_.line(
            "the records lost in each round: the lowest, median and highest round, how many rounds lost none, and");
        out_.line("every round's count in the order they ran.");
        out_.line(std::to_string(most) + " readers is the most this machine gives a core each beside the writer" +
                  std::string(most < MAX_READERS ? " (a stream takes " + std::to_string(MAX_READERS) +
                                                       " readers beside the writer's own handle)."
                                                 : "; the writer's own handle takes the sixteenth reader slot."));
        out_.line("");
        out_.line("Beside Quorvel, the " + BARE_RING + " and " + COPYING_PEER +
                  " (one reader only) carry the same records");
        out_.line(
            "flat out, and Quorvel runs a second time (A/A); the one-reader rows run one right after the other in "
            "each");
        out_.line("round. \"/ floor\" is the median reader's records per second over the " + BARE_RING +
                  "'s with the same");
        out_.line("readers and reader kind, the median of the per-round ratios.");
        out_.line("");
        out_.line(
            "| channel | readers | reader | cores | written/s | slowest reader/s | median reader/s | median reader "
            "GB/s | / floor | lapped share | lost per round |");
        out_.line("|---|---:|---|---|---:|---:|---:|---:|---:|---:|---|");
        const channel_kind* quorvel = &kinds_.front();
        const channel_kind* again = nullptr;
        const channel_kind* bare = nullptr;
        const channel_kind* peer = nullptr;
        for (const channel_kind& k : kinds_) {
            if (k.name == QUORVEL_AGAIN) again = &k;
            if (k.name == BARE_RING) bare = &k;
            if (k.name == COPYING_PEER) peer = &k;
        }
        struct shape {
            const channel_kind* kind;
            int readers;
            wait_mode mode;
        };
        std::vector<shape> shapes;
        std::set<int> reader_counts;
        for (int readers : {1, 4, most})
            if (readers <= most) reader_counts.insert(readers);
        for (int readers : reader_counts)
            for (wait_mode mode : {wait_mode::polling, wait_mode::batch, wait_mode::zero_copy}) {
                shapes.push_back({quorvel, readers, mode});
                if (mode != wait_mode::batch && bare != nullptr) shapes.push_back({bare, readers, mode});
                if (readers == 1 && mode == wait_mode::polling) {
                    if (again != nullptr) shapes.push_back({again, readers, mode});
                    if (peer != nullptr) shapes.push_back({peer, readers, mode});
                }
            }
        const auto runs = in_rounds(
            shapes.size(),
            [&](size_t v) {
                return run_one_way(*shapes[v].kind, shapes[v].mode, shapes[v].readers, 0, idle_strategy{}, options_,
                                   next_place());
            },
            [&](size_t v) {
                if (shapes[v].readers != 1 || shapes[v].mode == wait_mode::batch) return std::string();
                return std::string("one reader ") + name_of(shapes[v].mode);
            });
        // Each shape's median reader per second, round by round (0: failed).
        std::vector<std::vector<double>> median_by_round(shapes.size());
        for (size_t v = 0; v < shapes.size(); ++v)
            for (const one_way_run& run : runs[v]) {
                std::vector<double> per_reader;
                for (const auto& r : run.readers)
                    per_reader.push_back(
                        run.send_ns > 0 ? static_cast<double>(r.received) * 1e9 / static_cast<double>(run.send_ns) : 0);
                median_by_round[v].push_back(run.ok ? spread_of(per_reader).median : 0);
            }
        auto find_shape = [&](const channel_kind* kind, int readers, wait_mode mode) -> std::optional<size_t> {
            for (size_t v = 0; v < shapes.size(); ++v)
                if (shapes[v].kind == kind && shapes[v].readers == readers && shapes[v].mode == mode) return v;
            return std::nullopt;
        };
        // The goal: one copying reader receives at least 0.8x what the
        // floor's copying reader does flat out.
        if (const auto q = find_shape(quorvel, 1, wait_mode::polling), f = find_shape(bare, 1, wait_mode::polling),
            a = find_shape(again, 1, wait_mode::polling);
            q && f && a) {
            const spread r = ratio_of_rounds(median_by_round[*q], median_by_round[*f]);
            const spread aa = ratio_of_rounds(median_by_round[*a], median_by_round[*q]);
            std::string peer_text;
            if (const auto p = find_shape(peer, 1, wait_mode::polling))
                peer_text = "; " + COPYING_PEER + ": Quorvel / it " +
                            ratio_range_text(ratio_of_rounds(median_by_round[*q], median_by_round[*p]));
            report_goal(
                "flat out, one copying reader (ds_Read) receives >= 0.8x the " + BARE_RING + "'s records/s" + peer_text,
                ratio_range_text(r), ratio_range_text(aa) + ", " + aa_band_text(aa),
                verdict(r, &aa, goal_sense::at_least, 0.8), "throughput");
        }
        for (size_t v = 0; v < shapes.size(); ++v) {
            std::vector<double> written, slowest, median, share, lost;
            std::string cores;
            int failed = 0;
            for (const one_way_run& run : runs[v]) {
                if (!run.ok) {
                    ++failed;
                    continue;
                }
                std::vector<double> per_reader;
                std::vector<int> reader_cores;
                double lost_here = 0, received_here = 0;
                for (const auto& r : run.readers) {
                    const double span = static_cast<double>(run.send_ns);
                    per_reader.push_back(span > 0 ? static_cast<double>(r.received) * 1e9 / span : 0);
                    lost_here += static_cast<double>(r.lost);
                    received_here += static_cast<double>(r.received);
                    reader_cores.push_back(r.core);
                }
                if (cores.empty()) cores = "w " + std::to_string(run.writer_core) + ", r " + core_list(reader_cores);
                written.push_back(
                    run.send_ns > 0 ? static_cast<double>(run.sent) * 1e9 / static_cast<double>(run.send_ns) : 0);
                slowest.push_back(spread_of(per_reader).low);
                median.push_back(spread_of(per_reader).median);
                share.push_back(lost_here + received_here > 0 ? lost_here / (lost_here + received_here) : 0);
                lost.push_back(lost_here);
            }
            std::string lost_text = counts_text(lost);
            if (failed > 0) lost_text += "; " + std::to_string(failed) + " rounds failed";
            if (shapes[v].kind == quorvel && shapes[v].readers == 1 && shapes[v].mode == wait_mode::zero_copy)
                report_goal("one ds_ReadPtr reader keeps up with the writer flat out: 0 lost",
                            "lost per round: " + lost_text, "-",
                            failed == 0 && !lost.empty() && spread_of(lost).high == 0 ? "held in every round"
                                                                                      : "not held in every round",
                            "throughput");
            const std::string head = "| " + shapes[v].kind->name + " | " + std::to_string(shapes[v].readers) + " | " +
                                     reader_name(*shapes[v].kind, shapes[v].mode) + " | ";
            if (written.empty()) {
                out_.line(head + " | failed | | | | | | |");
                continue;
            }
            std::string to_floor = "-";
            if (const auto f = find_shape(bare, shapes[v].readers, shapes[v].mode); f && shapes[v].kind != bare)
                to_floor = ratio_range_text(ratio_of_rounds(median_by_round[v], median_by_round[*f]));
            const double m = spread_of(median).median;
            out_.line(head + cores + " | " + format("%.0f", spread_of(written).median) + " | " +
                      format("%.0f", spread_of(slowest).median) + " | " + format("%.0f", m) + " | " +
                      format("%.2f", m * 2604 / 1e9) + " | " + to_floor + " | " +
                      format("%.2f%%", 100 * spread_of(share).median) + " | " + lost_text + " |");
        }
    }

    static std::string reader_name(const channel_kind& kind, wait_mode mode) {
        if (kind.make != make_quorvel_channel) return mode == wait_mode::zero_copy ? "in place" : "copying";
        if (mode == wait_mode::zero_copy) return "ds_ReadPtr";
        return mode == wait_mode::batch ? "read_batch (C++ core, up to 64)" : "ds_Read";
    }

    void polling() {
        out_.heading("Quorvel reader polling: latency against CPU");
        out_.line("What the reader does after an empty ds_Read; CPU is the reader process's user + system time");
        out_.line("over its wall time (100% = one core busy).");
        out_.line("");
        out_.line("| rate | reader | p50 | p99 | max | reader CPU | lapped |");
        out_.line("|---|---|---:|---:|---:|---:|---:|");
        const channel_kind& quorvel = kinds_.front();
        struct shape {
            double rate;
            idle_strategy idle;
        };
        std::vector<shape> shapes;
        for (double rate : {1000.0, 10000.0})
            for (const idle_strategy& idle :
                 {idle_strategy{idle_strategy::spin, 0}, idle_strategy{idle_strategy::yield, 0},
                  idle_strategy{idle_strategy::sleep, 100}, idle_strategy{idle_strategy::sleep, 1000}})
                shapes.push_back({rate, idle});
        const auto runs = in_rounds(shapes.size(), [&](size_t v) {
            return run_one_way(quorvel, wait_mode::polling, 1, shapes[v].rate, shapes[v].idle, options_, next_place());
        });
        for (size_t v = 0; v < shapes.size(); ++v) {
            const latency_row row = summarise_runs(QUORVEL, shapes[v].idle.name(), runs[v]);
            const std::string head =
                "| " + format("%.0f", shapes[v].rate / 1000) + " kHz | " + shapes[v].idle.name() + " | ";
            if (!row.ok) {
                out_.line(head + "failed | | | | |");
                continue;
            }
            out_.line(head + ns_text(row.p50.median) + " | " + ns_text(row.p99.median) + " | " +
                      ns_text(row.max.median) + " | " + format("%.1f%%", 100 * row.cpu_share) + " | " +
                      format("%.2f%%", 100 * row.lapped_share) + " |");
        }
    }

    const options& options_;
    report out_;
    scratch_dir dir_;
    std::vector<channel_kind> kinds_;
    std::string notes_;
    int runs_ = 0;
    round_orders orders_;
#ifdef QVBENCH_HAVE_ICEORYX
    std::unique_ptr<iceoryx_daemon> daemon_;
#endif
};

options parse(int argc, char** argv) {
    options o;
    arguments args(argc, argv);
    for (std::string arg; args.next(arg);) {
        if (arg == "--seconds")
            o.seconds = std::stod(args.value());
        else if (arg == "--reps")
            o.reps = std::stoi(args.value());
        else if (arg == "--markdown")
            o.markdown = args.value();
        else if (arg == "--plot-dir")
            o.plot_dir = args.value();
        else if (arg == "--only") {
            o.sections.clear();
            std::stringstream list(args.value());
            for (std::string s; std::getline(list, s, ',');) o.sections.insert(s);
        } else
            throw std::invalid_argument("unknown argument " + arg);
    }
    return o;
}

}  // namespace

}  // namespace qvbench

int main(int argc, char** argv) {
    try {
        qvbench::options o = qvbench::parse(argc, argv);
        // The outputs may lie under /tmp: reach them through descriptors
        // opened before the private /tmp covers them.
        o.markdown = qvbench::reachable_later(o.markdown, O_WRONLY | O_CREAT | O_TRUNC);
        o.plot_dir = qvbench::reachable_later(o.plot_dir, O_RDONLY | O_DIRECTORY);
        if (const char* goals = std::getenv("QUORVEL_BENCH_GOALS"); goals != nullptr && *goals != '\0')
            setenv("QUORVEL_BENCH_GOALS", qvbench::reachable_later(goals, O_WRONLY | O_CREAT | O_APPEND).c_str(), 1);
        const bool tmp_is_private = qvbench::private_tmp();
        return qvbench::harness(o, tmp_is_private).run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_ipc: %s\n", e.what());
        return 2;
    }
}
