// The process harness: real writer and reader processes on one channel,
// pinned to distinct cores where the machine has them, carrying 2604-byte
// records. Prints, side by side for every channel in the same run:
//   - one-way latency at fixed rates and flat out, measured from the time
//     each record was meant to be sent, so that a stalled writer shows;
//   - round trip / 2 over two channels (ping-pong);
//   - Quorvel's throughput to 1, 4 and 16 readers, and what they lost;
//   - the limit: a cache line handed between the same cores, and memcpy;
//   - a Quorvel reader that spins, yields or sleeps after an empty read:
//     its latency against the CPU it burns.
// Every figure is the median over repetitions, with the spread of p50.
//
//   bench_ipc [--seconds S] [--reps N] [--only SECTION[,SECTION]]
//             [--markdown FILE] [--plot-dir DIR]
// SECTION: limit latency roundtrip throughput polling.
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "channel.h"
#include "latency_stats.h"
#include "machine.h"

namespace qvbench {

namespace {

constexpr int MAX_READERS = 16;

// What each reader process hands back, in memory shared with the harness.
struct reader_result {
    bool ok;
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
    auto ns = [](const timeval& t) { return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_usec) * 1000u; };
    return ns(usage.ru_utime) + ns(usage.ru_stime);
}

// Cores by role: the writer (or pinger) on the first, readers on the rest.
int reader_core(int reader) {
    const int cores = cpu_count();
    return cores > 1 ? 1 + reader % (cores - 1) : 0;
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
void run_reader(channel_receiver& receiver, const idle_strategy& idle, uint64_t warmup, reader_result& out,
                shared_control* control) {
    latency_recorder recorder;
    recorder.reserve(1u << 20);
    TSTREAMSAMPLE record;
    uint64_t expected = warmup;
    out = reader_result{};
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
constexpr uint64_t WARMUP = 4096;

// The writer's schedule: the warm-up lap, then RATE records a second (0:
// flat out) for SECONDS, each stamped with the time it was meant to go,
// then the stop record.
void run_writer(channel_sender& sender, double rate, double seconds, shared_control* control) {
    TSTREAMSAMPLE record{};
    record.NMAXITEMS = MAXITEMS;
    record.NSTREAMS = 1;
    record.NITEMS = 1;
    record.BUF.ITEM_SIZE = 4;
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

unsigned alarm_for(const options& o) {
    return static_cast<unsigned>(o.seconds * 4) + 30;
}

// One run of one writer and READERS reader processes on a fresh channel.
struct one_way_run {
    bool ok = false;
    std::vector<reader_result> readers;
    uint64_t sent = 0, send_ns = 0;
};

one_way_run run_one_way(const channel_kind& kind, wait_mode mode, int readers, double rate, const idle_strategy& idle,
                        const options& o, const channel_place& place) {
    shared_block control;
    std::unique_ptr<channel> ch = kind.make(place, mode);
    std::vector<pid_t> pids;
    for (int r = 0; r < readers; ++r) {
        pids.push_back(spawn(alarm_for(o), [&, r] {
            pin_to(reader_core(r));
            std::unique_ptr<channel_receiver> receiver;
            try {
                receiver = ch->open_receiver(r);
            } catch (...) {
                control->failed.store(1, std::memory_order_release);
                throw;
            }
            run_reader(*receiver, idle, WARMUP, control->result[r], &*control);
        }));
    }
    pids.push_back(spawn(alarm_for(o), [&] {
        pin_to(0);
        std::unique_ptr<channel_sender> sender = ch->open_sender();
        wait_ready(&*control, readers, *sender);
        run_writer(*sender, rate, o.seconds, &*control);
    }));
    one_way_run run;
    run.ok = wait_all(pids);
    for (int r = 0; r < readers; ++r) run.readers.push_back(control->result[r]);
    run.sent = control->sent;
    run.send_ns = control->send_ns;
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
        pin_to(reader_core(0));
        auto receiver = there->open_receiver(0);
        auto sender = back->open_sender();
        control->ready.fetch_add(1, std::memory_order_acq_rel);
        TSTREAMSAMPLE record;
        for (;;) {
            if (!receiver->receive(record)) continue;
            sender->send(record);
            if (probe_of(record).seq == STOP_SEQ) break;
        }
    }));
    pids.push_back(spawn(alarm_for(o), [&] {
        pin_to(0);
        auto receiver = back->open_receiver(0);
        auto sender = there->open_sender();
        wait_ready(&*control, 1, *sender);
        reader_result& out = control->result[0];
        latency_recorder recorder;
        recorder.reserve(1u << 20);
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
    return run;
}

// ---- tables ---------------------------------------------------------------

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

std::string format(const char* fmt, double value) {
    char text[64];
    std::snprintf(text, sizeof text, fmt, value);
    return text;
}

// ns shown as ns below 10 us, else as us.
std::string ns_text(double ns) {
    if (ns < 10000) return format("%.0f ns", ns);
    if (ns < 10000000) return format("%.1f us", ns / 1000);
    return format("%.1f ms", ns / 1e6);
}

// The latency figures of a row over its repetitions.
struct latency_row {
    std::string channel, mode;
    bool ok = false;
    spread p50, p90, p99, p999, max;
    double delivered_per_s = 0;
    double lost = 0;
    double cpu_share = 0;
    std::vector<uint64_t> histogram = std::vector<uint64_t>(HISTOGRAM_BUCKETS, 0);
};

latency_row summarise_runs(const std::string& channel, const std::string& mode, const std::vector<one_way_run>& runs) {
    latency_row row;
    row.channel = channel;
    row.mode = mode;
    std::vector<double> p50, p90, p99, p999, max, rate, lost, cpu;
    for (const auto& run : runs) {
        if (!run.ok || run.readers.empty() || run.readers[0].received == 0) continue;
        const reader_result& r = run.readers[0];
        p50.push_back(r.latency.p50);
        p90.push_back(r.latency.p90);
        p99.push_back(r.latency.p99);
        p999.push_back(r.latency.p999);
        max.push_back(r.latency.max);
        if (r.last_ns > r.first_ns) rate.push_back(static_cast<double>(r.received) * 1e9 / static_cast<double>(r.last_ns - r.first_ns));
        lost.push_back(static_cast<double>(r.lost));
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
    row.lost = spread_of(lost).median;
    row.cpu_share = spread_of(cpu).median;
    return row;
}

void print_latency_table(report& out, const std::vector<latency_row>& rows, bool with_rate, const std::string& reference) {
    double reference_p50 = 0;
    for (const auto& r : rows)
        if (r.ok && r.channel == reference && reference_p50 == 0) reference_p50 = r.p50.median;
    out.line("| channel | reader | p50 | p50 spread | p90 | p99 | p99.9 | max | p50 / Quorvel |" +
             std::string(with_rate ? " delivered/s | lost |" : ""));
    out.line("|---|---|---:|---:|---:|---:|---:|---:|---:|" + std::string(with_rate ? "---:|---:|" : ""));
    for (const auto& r : rows) {
        if (!r.ok) {
            out.line("| " + r.channel + " | " + r.mode + " | failed | | | | | | |" + std::string(with_rate ? " | |" : ""));
            continue;
        }
        std::string line = "| " + r.channel + " | " + r.mode + " | " + ns_text(r.p50.median) + " | " + ns_text(r.p50.low) +
                           " - " + ns_text(r.p50.high) + " | " + ns_text(r.p90.median) + " | " + ns_text(r.p99.median) + " | " +
                           ns_text(r.p999.median) + " | " + ns_text(r.max.median) + " | " +
                           (reference_p50 > 0 ? format("%.1fx", r.p50.median / reference_p50) : "-") + " |";
        if (with_rate) line += " " + format("%.0f", r.delivered_per_s) + " | " + format("%.0f", r.lost) + " |";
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

std::vector<channel_kind> alternatives() {
    const std::vector<wait_mode> both{wait_mode::blocking, wait_mode::polling};
    const std::vector<wait_mode> polling{wait_mode::polling};
    std::vector<channel_kind> kinds{
        {"Quorvel", polling, MAX_READERS, make_quorvel_channel},
        {"cache line (floor, 16 B)", polling, MAX_READERS, make_cacheline_channel},
        {"pipe", both, 1, make_pipe_channel},
        {"Unix seqpacket socket", both, 1, make_seqpacket_channel},
        {"POSIX mqueue", both, 1, make_mqueue_channel},
#ifdef QVBENCH_HAVE_ZMQ
        {"ZeroMQ ipc://", both, 1, make_zmq_channel},
#endif
#ifdef QVBENCH_HAVE_BOOST
        {"Boost.Interprocess message_queue", both, 1, make_boost_mq_channel},
#endif
#ifdef QVBENCH_HAVE_ICEORYX
        {"iceoryx 2.0", polling, MAX_READERS, make_iceoryx_channel},
#endif
    };
    return kinds;
}

class harness {
public:
    explicit harness(const options& o) : options_(o), out_(o) {}

    int run() {
        out_.line("Records of 2604 bytes; " + std::to_string(options_.reps) + " repetitions of " +
                  format("%.2f", options_.seconds) + " s each; " + std::to_string(cpu_count()) +
                  " usable cores (writer on the first, readers on the others, shared when there are too few).");
#ifdef QVBENCH_HAVE_ICEORYX
        if (wants("latency") || wants("roundtrip")) {
            daemon_ = std::make_unique<iceoryx_daemon>();
            if (!daemon_->running()) out_.line("\niceoryx: iox-roudi did not start; its rows show as failed.");
        }
#else
        out_.line("\niceoryx: not built in (libiceoryx-posh-dev missing when configured); no iceoryx rows.");
#endif
#ifndef QVBENCH_HAVE_ZMQ
        out_.line("\nZeroMQ: not built in (libzmq3-dev missing when configured); no ZeroMQ rows.");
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

    std::vector<one_way_run> repeat(const std::function<one_way_run()>& once) {
        std::vector<one_way_run> runs;
        for (int i = 0; i < options_.reps; ++i) runs.push_back(once());
        return runs;
    }

    void limit() {
        out_.heading("The machine's limit");
        // memcpy of a record into a ring-shaped buffer, as ds_Write copies.
        std::vector<char> ring(4096 * 2620);
        TSTREAMSAMPLE record{};
        std::vector<double> rates;
        for (int rep = 0; rep < options_.reps; ++rep) {
            const uint64_t start = now_ns(), end = start + static_cast<uint64_t>(options_.seconds * 0.5e9);
            uint64_t copies = 0;
            size_t node = 0;
            while (now_ns() < end) {
                for (int i = 0; i < 256; ++i) {
                    std::memcpy(ring.data() + node * 2620 + 16, &record, sizeof record);
                    node = node + 1 == 4096 ? 0 : node + 1;
                    asm volatile("" ::: "memory");
                }
                copies += 256;
            }
            rates.push_back(static_cast<double>(copies) * 1e9 / static_cast<double>(now_ns() - start));
        }
        const spread s = spread_of(rates);
        out_.line("memcpy of 2604 bytes into a 4096 x 2620-byte buffer walked like the ring, one core: " +
                  format("%.2f", s.median / 1e6) + " million records/s (" + format("%.2f", s.median * 2604 / 1e9) +
                  " GB/s), spread " + format("%.2f", s.low / 1e6) + " - " + format("%.2f", s.high / 1e6) + " M/s.");
        out_.line("");
        out_.line("The cache-line floor is the \"cache line\" row of the latency and round-trip tables: the same");
        out_.line("two cores hand one 64-byte line back and forth through shared memory, in the same harness.");
    }

    void latency() {
        const double rates[] = {1000, 10000, 100000, 0};
        for (double rate : rates) {
            const std::string title = rate > 0 ? format("%.0f", rate / 1000) + " kHz" : std::string("flat out");
            out_.heading("One-way latency, writer to one reader, " + title);
            out_.line("From the intended send time to the reader's arrival stamp (CLOCK_MONOTONIC in both).");
            out_.line("");
            std::vector<latency_row> rows;
            for (const channel_kind& kind : alternatives()) {
                for (wait_mode mode : kind.modes) {
                    auto runs = repeat([&] { return run_one_way(kind, mode, 1, rate, idle_strategy{}, options_, next_place()); });
                    rows.push_back(summarise_runs(kind.name, name_of(mode), runs));
                    write_cdf(options_, "oneway-" + file_safe(title) + "-" + file_safe(kind.name) + "-" + name_of(mode) + ".dat",
                              rows.back());
                }
            }
            print_latency_table(out_, rows, true, "Quorvel");
        }
    }

    void round_trip() {
        out_.heading("Round trip / 2 (ping-pong over two channels)");
        out_.line("");
        std::vector<latency_row> rows;
        for (const channel_kind& kind : alternatives()) {
            for (wait_mode mode : kind.modes) {
                auto runs = repeat([&] { return run_round_trip(kind, mode, options_, next_place()); });
                rows.push_back(summarise_runs(kind.name, name_of(mode), runs));
                write_cdf(options_, "roundtrip-" + file_safe(kind.name) + "-" + name_of(mode) + ".dat", rows.back());
            }
        }
        print_latency_table(out_, rows, false, "Quorvel");
    }

    void throughput() {
        out_.heading("Quorvel throughput, writer flat out");
        out_.line("Each reader copies every record out with ds_Read. Per reader: records and GB delivered per second");
        out_.line("of writing (the slowest and the median reader), and records lost by readers the writer lapped.");
        out_.line("");
        out_.line("| readers | written/s | slowest reader/s | median reader/s | median reader GB/s | lost (all readers) | lost share |");
        out_.line("|---:|---:|---:|---:|---:|---:|---:|");
        const channel_kind quorvel = alternatives().front();
        for (int readers : {1, 4, 16}) {
            std::vector<double> written, slowest, median, lost, share;
            for (int rep = 0; rep < options_.reps; ++rep) {
                one_way_run run = run_one_way(quorvel, wait_mode::polling, readers, 0, idle_strategy{}, options_, next_place());
                if (!run.ok) continue;
                std::vector<double> per_reader;
                double lost_here = 0, received_here = 0;
                for (const auto& r : run.readers) {
                    const double span = static_cast<double>(run.send_ns);
                    per_reader.push_back(span > 0 ? static_cast<double>(r.received) * 1e9 / span : 0);
                    lost_here += static_cast<double>(r.lost);
                    received_here += static_cast<double>(r.received);
                }
                written.push_back(run.send_ns > 0 ? static_cast<double>(run.sent) * 1e9 / static_cast<double>(run.send_ns) : 0);
                slowest.push_back(spread_of(per_reader).low);
                median.push_back(spread_of(per_reader).median);
                lost.push_back(lost_here);
                share.push_back(lost_here + received_here > 0 ? lost_here / (lost_here + received_here) : 0);
            }
            if (written.empty()) {
                out_.line("| " + std::to_string(readers) + " | failed | | | | | |");
                continue;
            }
            const double m = spread_of(median).median;
            out_.line("| " + std::to_string(readers) + " | " + format("%.0f", spread_of(written).median) + " | " +
                      format("%.0f", spread_of(slowest).median) + " | " + format("%.0f", m) + " | " +
                      format("%.2f", m * 2604 / 1e9) + " | " + format("%.0f", spread_of(lost).median) + " | " +
                      format("%.1f%%", 100 * spread_of(share).median) + " |");
        }
    }

    void polling() {
        out_.heading("Quorvel reader polling: latency against CPU");
        out_.line("What the reader does after an empty ds_Read; CPU is the reader process's user + system time");
        out_.line("over its wall time (100% = one core busy).");
        out_.line("");
        out_.line("| rate | reader | p50 | p99 | max | reader CPU |");
        out_.line("|---|---|---:|---:|---:|---:|");
        const channel_kind quorvel = alternatives().front();
        std::vector<idle_strategy> strategies{{idle_strategy::spin, 0}, {idle_strategy::yield, 0},
                                              {idle_strategy::sleep, 100}, {idle_strategy::sleep, 1000}};
        for (double rate : {1000.0, 10000.0}) {
            for (const auto& idle : strategies) {
                auto runs = repeat([&] { return run_one_way(quorvel, wait_mode::polling, 1, rate, idle, options_, next_place()); });
                const latency_row row = summarise_runs("Quorvel", idle.name(), runs);
                if (!row.ok) {
                    out_.line("| " + format("%.0f", rate / 1000) + " kHz | " + idle.name() + " | failed | | | |");
                    continue;
                }
                out_.line("| " + format("%.0f", rate / 1000) + " kHz | " + idle.name() + " | " + ns_text(row.p50.median) + " | " +
                          ns_text(row.p99.median) + " | " + ns_text(row.max.median) + " | " +
                          format("%.1f%%", 100 * row.cpu_share) + " |");
            }
        }
    }

    const options& options_;
    report out_;
    scratch_dir dir_;
    int runs_ = 0;
#ifdef QVBENCH_HAVE_ICEORYX
    std::unique_ptr<iceoryx_daemon> daemon_;
#endif
};

options parse(int argc, char** argv) {
    options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--seconds")
            o.seconds = std::stod(value());
        else if (arg == "--reps")
            o.reps = std::stoi(value());
        else if (arg == "--markdown")
            o.markdown = value();
        else if (arg == "--plot-dir")
            o.plot_dir = value();
        else if (arg == "--only") {
            o.sections.clear();
            std::stringstream list(value());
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
        const qvbench::options o = qvbench::parse(argc, argv);
        return qvbench::harness(o).run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_ipc: %s\n", e.what());
        return 2;
    }
}
