// What each call of the C interface costs, next to what the machine needs for
// the same work in the same run: a plain memcpy of one record into (or out
// of) a buffer shaped and walked like the ring, and one clock_gettime. Prints
// Google Benchmark's own output, then a table of the median ns per call over
// the repetitions, its spread, and the ratio to the call's baseline.
//
//   bench_operations [--table-out=FILE] [Google Benchmark flags]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "machine.h"
#include "marker_sample.h"
#include "quorvel32.h"

namespace {

constexpr int32_t RECORD_SIZE = sizeof(TSTREAMSAMPLE);
static_assert(RECORD_SIZE == 2604);
// The ring every stream has: 4096 nodes of 2620 bytes, the payload 16 bytes
// into each node.
constexpr size_t RING_NODES = 4096;
constexpr size_t NODE_SIZE = 2620;
constexpr size_t NODE_PAYLOAD = 16;
// Reads are measured in batches written beforehand with the clock stopped;
// a batch stays below a whole ring so that nothing is overwritten unread.
constexpr int READ_BATCH = 4000;

const TSTREAMSAMPLE record = quorvel::marker_sample(0, 0);

// A stream of its own for each benchmark, under a fresh scratch directory.
class stream {
public:
    stream() : name_(dir_.stream("ops")), writer_(ds_Open(name_.c_str())) {
        if (writer_ == nullptr) std::fprintf(stderr, "bench_operations: cannot open %s\n", name_.c_str());
    }
    ~stream() {
        for (QVHANDLE h : extra_) ds_Close(h);
        ds_Close(writer_);
    }
    QVHANDLE writer() const { return writer_; }
    // Another handle on the same stream: its own reader slot.
    QVHANDLE open_reader() {
        extra_.push_back(ds_Open(name_.c_str()));
        return extra_.back();
    }
    void fill(int n) const {
        for (int i = 0; i < n; ++i) ds_Write(writer_, &record, RECORD_SIZE);
    }

private:
    qvbench::scratch_dir dir_;
    std::string name_;
    QVHANDLE writer_;
    std::vector<QVHANDLE> extra_;
};

// The baseline buffer: the same bytes per node and the same walk as the ring.
class ring_shaped_buffer {
public:
    ring_shaped_buffer() : bytes_(RING_NODES * NODE_SIZE) {}
    char* next() {
        char* node = bytes_.data() + position_ * NODE_SIZE + NODE_PAYLOAD;
        position_ = position_ + 1 == RING_NODES ? 0 : position_ + 1;
        return node;
    }

private:
    std::vector<char> bytes_;
    size_t position_ = 0;
};

// What the writer's readers do in their loop. Telling them apart shows what
// the writer pays for: the head and the tails share the region's first cache
// lines, so a reader that stores its tail takes that line from the writer,
// and one that copies pulls the node's lines from the writer's cache.
enum class reader_kind {
    copies,      // ds_Read: loads the head, stores its tail, copies the node
    advances,    // ds_ReadPtr: loads the head, stores its tail, copies nothing
    only_looks,  // ds_NodesToRead: loads the head and its tail, stores nothing
};

// Readers for the writer's benchmark: one thread per extra handle, on a core
// of its own where there is one, reading whatever arrives until told to stop.
class reader_threads {
public:
    reader_threads(stream& s, int count, reader_kind kind) {
        for (int i = 0; i < count; ++i) {
            QVHANDLE h = s.open_reader();
            threads_.emplace_back([this, h, i, kind] {
                const int cores = qvbench::cpu_count();
                qvbench::pin_to(cores > 1 ? 1 + i % (cores - 1) : 0);
                TSTREAMSAMPLE into;
                QVHANDLE payload = nullptr;
                // Relaxed: the flag carries no data, only "stop now".
                while (!stop_.load(std::memory_order_relaxed)) {
                    if (kind == reader_kind::copies) ds_Read(h, &into);
                    if (kind == reader_kind::advances) ds_ReadPtr(h, &payload);
                    if (kind == reader_kind::only_looks) benchmark::DoNotOptimize(ds_NodesToRead(h));
                }
            });
        }
    }
    ~reader_threads() {
        stop_.store(true, std::memory_order_relaxed);
        for (auto& t : threads_) t.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

void memcpy_into_ring(benchmark::State& state) {
    ring_shaped_buffer ring;
    for (auto _ : state) {
        char* node = ring.next();
        std::memcpy(node, &record, RECORD_SIZE);
        benchmark::DoNotOptimize(node);
        benchmark::ClobberMemory();
    }
}

// Mirrors the read benchmarks: a batch is written with the clock stopped,
// then copied out node by node.
void memcpy_out_of_ring(benchmark::State& state) {
    ring_shaped_buffer writer, reader;
    TSTREAMSAMPLE into;
    int unread = 0;
    for (auto _ : state) {
        if (unread == 0) {
            state.PauseTiming();
            for (int i = 0; i < READ_BATCH; ++i) std::memcpy(writer.next(), &record, RECORD_SIZE);
            unread = READ_BATCH;
            state.ResumeTiming();
        }
        std::memcpy(&into, reader.next(), RECORD_SIZE);
        benchmark::DoNotOptimize(&into);
        benchmark::ClobberMemory();
        --unread;
    }
}

void clock_gettime_monotonic(benchmark::State& state) {
    timespec ts;
    for (auto _ : state) {
        clock_gettime(CLOCK_MONOTONIC, &ts);
        benchmark::DoNotOptimize(ts);
    }
}

void write_with(benchmark::State& state, reader_kind kind) {
    stream s;
    reader_threads readers(s, static_cast<int>(state.range(0)), kind);
    for (auto _ : state) benchmark::DoNotOptimize(ds_Write(s.writer(), &record, RECORD_SIZE));
}

void ds_Write_with_readers(benchmark::State& state) {
    write_with(state, reader_kind::copies);
}
void ds_Write_with_ReadPtr_readers(benchmark::State& state) {
    write_with(state, reader_kind::advances);
}
void ds_Write_with_NodesToRead_pollers(benchmark::State& state) {
    write_with(state, reader_kind::only_looks);
}

// Runs CALL on a reader handle with READ_BATCH unread nodes written
// beforehand, the clock stopped while they are written.
template <class Call>
void consume_batches(benchmark::State& state, Call call) {
    stream s;
    QVHANDLE reader = s.open_reader();
    int unread = 0;
    for (auto _ : state) {
        if (unread == 0) {
            state.PauseTiming();
            s.fill(READ_BATCH);
            unread = READ_BATCH;
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(call(reader));
        --unread;
    }
}

void ds_Read_walk(benchmark::State& state) {
    TSTREAMSAMPLE into;
    consume_batches(state, [&](QVHANDLE h) {
        const uint32_t n = ds_Read(h, &into);
        benchmark::ClobberMemory();
        return n;
    });
}

void ds_ReadPtr_walk(benchmark::State& state) {
    QVHANDLE payload = nullptr;
    consume_batches(state, [&](QVHANDLE h) { return ds_ReadPtr(h, &payload); });
}

// Calls that leave the tail where it is: one unread node, asked again and
// again (so its bytes are in this core's cache).
template <class Call>
void on_one_unread_node(benchmark::State& state, Call call) {
    stream s;
    QVHANDLE reader = s.open_reader();
    s.fill(1);
    for (auto _ : state) benchmark::DoNotOptimize(call(reader));
}

void ds_Peek_same_node(benchmark::State& state) {
    TSTREAMSAMPLE into;
    on_one_unread_node(state, [&](QVHANDLE h) {
        const uint32_t n = ds_Peek(h, &into);
        benchmark::ClobberMemory();
        return n;
    });
}

void ds_PeekPtr_same_node(benchmark::State& state) {
    QVHANDLE payload = nullptr;
    on_one_unread_node(state, [&](QVHANDLE h) { return ds_PeekPtr(h, &payload); });
}

void ds_NodesToRead_call(benchmark::State& state) {
    on_one_unread_node(state, [](QVHANDLE h) { return ds_NodesToRead(h); });
}

void ds_GetItemsize_call(benchmark::State& state) {
    on_one_unread_node(state, [](QVHANDLE h) { return ds_GetItemsize(h); });
}

void ds_TimestampMs_call(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(ds_TimestampMs());
}

void ds_XMLSetDatasize_call(benchmark::State& state) {
    stream s;
    for (auto _ : state) ds_XMLSetDatasize(s.writer(), 1, 4);
}

void ds_XMLSetSamplerate_call(benchmark::State& state) {
    stream s;
    for (auto _ : state) ds_XMLSetSamplerate(s.writer(), 256);
}

void ds_XMLFillOffsets_call(benchmark::State& state) {
    stream s;
    TQVOFFSETS offsets;
    for (auto _ : state) {
        ds_XMLFillOffsets(s.writer(), &offsets);
        benchmark::DoNotOptimize(offsets);
    }
}

// The ratio table: which baseline each call is held against, and its goal.
struct table_row {
    const char* benchmark;
    const char* label;
    const char* baseline;  // nullptr: none, the figure stands alone
    const char* goal;
};

const table_row TABLE[] = {
    {"memcpy_into_ring", "memcpy 2604 B into the ring-shaped buffer", nullptr, "baseline"},
    {"memcpy_out_of_ring", "memcpy 2604 B out of the ring-shaped buffer", nullptr, "baseline"},
    {"clock_gettime_monotonic", "clock_gettime(CLOCK_MONOTONIC)", nullptr, "baseline"},
    {"ds_Write_with_readers/0", "ds_Write, 0 readers", "memcpy_into_ring", "<= 1.3x"},
    {"ds_Write_with_readers/1", "ds_Write, 1 reader reading", "memcpy_into_ring", "flat"},
    {"ds_Write_with_readers/4", "ds_Write, 4 readers reading", "memcpy_into_ring", "flat"},
    {"ds_Write_with_readers/16", "ds_Write, 16 readers reading", "memcpy_into_ring", "flat"},
    {"ds_Write_with_ReadPtr_readers/1", "ds_Write, 1 reader advancing by ds_ReadPtr (no copy)", "memcpy_into_ring", "-"},
    {"ds_Write_with_ReadPtr_readers/16", "ds_Write, 16 readers advancing by ds_ReadPtr (no copy)", "memcpy_into_ring", "-"},
    {"ds_Write_with_NodesToRead_pollers/1", "ds_Write, 1 reader polling ds_NodesToRead (no store)", "memcpy_into_ring", "-"},
    {"ds_Write_with_NodesToRead_pollers/16", "ds_Write, 16 readers polling ds_NodesToRead (no store)", "memcpy_into_ring", "-"},
    {"ds_Read_walk", "ds_Read", "memcpy_out_of_ring", "<= 1.3x"},
    {"ds_Peek_same_node", "ds_Peek (one node, cached)", "memcpy_out_of_ring", "-"},
    {"ds_ReadPtr_walk", "ds_ReadPtr", nullptr, "a few ns"},
    {"ds_PeekPtr_same_node", "ds_PeekPtr", nullptr, "a few ns"},
    {"ds_NodesToRead_call", "ds_NodesToRead", nullptr, "a few ns"},
    {"ds_GetItemsize_call", "ds_GetItemsize", nullptr, "-"},
    {"ds_TimestampMs_call", "ds_TimestampMs", "clock_gettime_monotonic", "<= 1.2x"},
    {"ds_XMLSetDatasize_call", "ds_XMLSetDatasize", nullptr, "-"},
    {"ds_XMLSetSamplerate_call", "ds_XMLSetSamplerate", nullptr, "-"},
    {"ds_XMLFillOffsets_call", "ds_XMLFillOffsets", nullptr, "-"},
};

// Passes every run on to the console and keeps the ns per call of each
// repetition, by benchmark name.
class collecting_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            std::string name = run.run_name.function_name;
            if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
            ns_[name].push_back(run.GetAdjustedRealTime());
        }
        ConsoleReporter::ReportRuns(runs);
    }

    struct summary {
        double median = 0, low = 0, high = 0;
        bool present = false;
    };
    summary of(const std::string& name) const {
        summary s;
        auto it = ns_.find(name);
        if (it == ns_.end() || it->second.empty()) return s;
        std::vector<double> v = it->second;
        std::sort(v.begin(), v.end());
        const size_t n = v.size();
        s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
        s.low = v.front();
        s.high = v.back();
        s.present = true;
        return s;
    }

private:
    std::map<std::string, std::vector<double>> ns_;
};

void print_table(const collecting_reporter& results, std::FILE* out) {
    std::fprintf(out, "| call | ns per call (median) | spread (min-max) | baseline | ratio | goal |\n");
    std::fprintf(out, "|---|---:|---:|---|---:|---|\n");
    for (const table_row& row : TABLE) {
        const auto s = results.of(row.benchmark);
        if (!s.present) continue;
        std::string baseline = "-", ratio = "-";
        if (row.baseline != nullptr) {
            const auto b = results.of(row.baseline);
            if (b.present && b.median > 0) {
                char text[32];
                std::snprintf(text, sizeof text, "%.2fx", s.median / b.median);
                ratio = text;
            }
            for (const table_row& other : TABLE)
                if (std::strcmp(other.benchmark, row.baseline) == 0) baseline = other.label;
        }
        std::fprintf(out, "| %s | %.1f | %.1f-%.1f | %s | %s | %s |\n", row.label, s.median, s.low, s.high,
                     baseline.c_str(), ratio.c_str(), row.goal);
    }
}

}  // namespace

BENCHMARK(memcpy_into_ring);
BENCHMARK(memcpy_out_of_ring);
BENCHMARK(clock_gettime_monotonic);
BENCHMARK(ds_Write_with_readers)->Arg(0)->Arg(1)->Arg(4)->Arg(16)->UseRealTime();
BENCHMARK(ds_Write_with_ReadPtr_readers)->Arg(1)->Arg(16)->UseRealTime();
BENCHMARK(ds_Write_with_NodesToRead_pollers)->Arg(1)->Arg(16)->UseRealTime();
BENCHMARK(ds_Read_walk);
BENCHMARK(ds_Peek_same_node);
BENCHMARK(ds_ReadPtr_walk);
BENCHMARK(ds_PeekPtr_same_node);
BENCHMARK(ds_NodesToRead_call);
BENCHMARK(ds_GetItemsize_call);
BENCHMARK(ds_TimestampMs_call);
BENCHMARK(ds_XMLSetDatasize_call);
BENCHMARK(ds_XMLSetSamplerate_call);
BENCHMARK(ds_XMLFillOffsets_call);

int main(int argc, char** argv) {
    // Our defaults first, so that flags given on the command line win.
    std::vector<char*> args{argv[0]};
    std::string repetitions = "--benchmark_repetitions=5";
    args.push_back(repetitions.data());
    std::string table_out;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--table-out=", 12) == 0)
            table_out = argv[i] + 12;
        else
            args.push_back(argv[i]);
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 2;

    // The writer (this thread) on the first core; readers on the others.
    qvbench::pin_to(0);
    collecting_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\n");
    print_table(reporter, stdout);
    if (!table_out.empty()) {
        std::FILE* out = std::fopen(table_out.c_str(), "w");
        if (out == nullptr) {
            std::perror(table_out.c_str());
            return 1;
        }
        print_table(reporter, out);
        std::fclose(out);
    }
    return 0;
}
