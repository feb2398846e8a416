// What each call of the C interface costs, next to what the machine needs for
// the same work in the same run: a memcpy of one record into a ring-shaped
// shared mapping, the same memcpy out of it on another core right after the
// writer's core wrote it, and one clock_gettime.
//
// Every thread is pinned to a core of its own, named in the table. The
// variants are measured in rounds, each round running every variant once in
// a fresh random order (compared variants one right after the other), and a
// ratio is the median of the per-round ratios: the machine is shared and its
// speed swings within seconds, and a round's variants see the same moment
// of it.
//
// The calls with a goal are also measured in this library loaded a second
// time under another path: the A/A control, whose ratio to the first shows
// how far the machine moves a ratio of two equal things. A goal is judged
// only where its bound lies outside that spread. With --before-lib, the same
// calls are measured in a build of another commit loaded beside the first,
// round by round, so that a change's cost is a ratio within one run.
//
//   bench_operations [--rounds N] [--slice SECONDS] [--turns N] [--table-out FILE]
//                    [--before-lib PATH --before-name TEXT]
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bare_ring.h"
#include "machine.h"
#include "marker_sample.h"
#include "quorvel32.h"
#include "regionlayout.h"
#include "uadrtl.h"

namespace qvbench {

namespace {

constexpr int32_t RECORD_SIZE = sizeof(TSTREAMSAMPLE);
// The ring every stream opened by ds_Open has.
constexpr uint32_t RING_NODES = quorvel::STANDARD_NODES;
constexpr uint32_t NODE_SIZE = quorvel::STANDARD_NODESIZE;
constexpr uint32_t NODE_PAYLOAD = quorvel::NODE_PAYLOAD;
static_assert(RECORD_SIZE <= static_cast<int32_t>(NODE_SIZE - NODE_PAYLOAD));
// Cross-core reads take batches a writer on another core has just written;
// a batch stays well below a whole ring so that nothing is overwritten unread.
constexpr uint32_t READ_BATCH = RING_NODES - RING_NODES / 32;
// Readers besides the writer: the writer's own handle takes a reader slot.
constexpr int MOST_READERS = quorvel::MAX_READERS - 1;

// Defeats the optimiser: the stores before it are done, the value is used.
template <class T>
inline void keep(T&& value) {
    asm volatile("" : : "g"(value) : "memory");
}

const TSTREAMSAMPLE RECORD = quorvel::marker_sample(0, 0);

// The calls under test: those of the library this program links, or those
// of another build of it loaded beside it under its own path.
struct library_calls {
    std::string name;
    QVHANDLE (*open)(const char*) = ds_Open;
    void (*close)(QVHANDLE) = ds_Close;
    uint32_t (*write)(QVHANDLE, const void*, int32_t) = ds_Write;
    uint32_t (*read)(QVHANDLE, void*) = ds_Read;
    uint32_t (*peek)(QVHANDLE, void*) = ds_Peek;
    uint32_t (*read_ptr)(QVHANDLE, PQVHANDLE) = ds_ReadPtr;
    uint32_t (*peek_ptr)(QVHANDLE, PQVHANDLE) = ds_PeekPtr;
    uint32_t (*nodes_to_read)(QVHANDLE) = ds_NodesToRead;
    int32_t (*get_itemsize)(QVHANDLE) = ds_GetItemsize;
    uint32_t (*timestamp_ms)() = ds_TimestampMs;
    void (*set_datasize)(QVHANDLE, int32_t, int32_t) = ds_XMLSetDatasize;
    void (*set_samplerate)(QVHANDLE, int32_t) = ds_XMLSetSamplerate;
    void (*fill_offsets)(QVHANDLE, TQVOFFSETS*) = ds_XMLFillOffsets;
};

template <class F>
void bind(void* library, const char* symbol, F& into) {
    void* address = dlsym(library, symbol);
    if (address == nullptr) throw std::runtime_error(std::string("no ") + symbol + " in the library loaded beside");
    into = reinterpret_cast<F>(address);
}

// RTLD_LOCAL under a path of its own: a second copy with its own symbols,
// whatever the first one's name.
library_calls load_library(const std::string& path, const std::string& name) {
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) throw std::runtime_error("cannot load " + path + ": " + dlerror());
    library_calls c;
    c.name = name;
    bind(library, "_ds_Open", c.open);
    bind(library, "_ds_Close", c.close);
    bind(library, "_ds_Write", c.write);
    bind(library, "_ds_Read", c.read);
    bind(library, "_ds_Peek", c.peek);
    bind(library, "_ds_ReadPtr", c.read_ptr);
    bind(library, "_ds_PeekPtr", c.peek_ptr);
    bind(library, "_ds_NodesToRead", c.nodes_to_read);
    bind(library, "_ds_GetItemsize", c.get_itemsize);
    bind(library, "_ds_TimestampMs", c.timestamp_ms);
    bind(library, "_ds_XMLSetDatasize", c.set_datasize);
    bind(library, "_ds_XMLSetSamplerate", c.set_samplerate);
    bind(library, "_ds_XMLFillOffsets", c.fill_offsets);
    return c;
}

scratch_dir& scratch() {
    static scratch_dir dir;
    return dir;
}

// This program's library a second time: a copy of its file under a path of
// its own (a file the loader has already mapped would be handed back as it
// is), in the temporary directory rather than /dev/shm, which may forbid
// mapping code. The copy goes once it is loaded.
library_calls load_again() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&ds_Write), &info) == 0 || info.dli_fname == nullptr)
        throw std::runtime_error("cannot find the file of the library linked in");
    std::string dir = (std::filesystem::temp_directory_path() / "quorvel-again-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) throw std::runtime_error("cannot make a directory for the library's copy");
    const std::filesystem::path copy = std::filesystem::path(dir) / "libquorvel32.so";
    std::filesystem::copy_file(info.dli_fname, copy);
    library_calls again = load_library(copy.string(), "this library again");
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return again;
}

// A fresh stream for one measurement, with its writer handle and any
// further handles (each its own reader slot); gone with its backing file.
class stream {
public:
    explicit stream(const library_calls& lib) : lib_(lib), name_(scratch().stream("ops-" + std::to_string(++count_))) {
        writer_ = lib_.open(name_.c_str());
        if (writer_ == nullptr) throw std::runtime_error("cannot open " + name_);
    }
    ~stream() {
        for (QVHANDLE h : extra_) lib_.close(h);
        lib_.close(writer_);
        std::remove((name_ + ".#").c_str());
    }
    stream(const stream&) = delete;
    stream& operator=(const stream&) = delete;
    QVHANDLE writer() const { return writer_; }
    const std::string& name() const { return name_; }
    QVHANDLE open_handle() {
        QVHANDLE h = lib_.open(name_.c_str());
        if (h == nullptr) throw std::runtime_error("cannot open " + name_ + " again");
        extra_.push_back(h);
        return h;
    }
    void fill(uint32_t n) const {
        for (uint32_t i = 0; i < n; ++i) lib_.write(writer_, &RECORD, RECORD_SIZE);
    }

private:
    const library_calls& lib_;
    std::string name_;
    QVHANDLE writer_ = nullptr;
    std::vector<QVHANDLE> extra_;
    static inline int count_ = 0;
};

// The baseline's ring: a shared mapping of a file of the region's size, its
// nodes walked as the ring walks them, so that the memcpy meets the same
// pages, caches and stride as ds_Write does.
class ring_shaped_buffer {
public:
    ring_shaped_buffer() : path_(scratch().stream("baseline-" + std::to_string(++count_))) {
        const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        if (fd < 0 || ::ftruncate(fd, quorvel::STANDARD_REGION_SIZE) != 0)
            throw std::runtime_error("cannot make " + path_);
        void* map = ::mmap(nullptr, quorvel::STANDARD_REGION_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        if (map == MAP_FAILED) throw std::runtime_error("cannot map " + path_);
        bytes_ = static_cast<char*>(map);
    }
    ~ring_shaped_buffer() {
        ::munmap(bytes_, quorvel::STANDARD_REGION_SIZE);
        ::unlink(path_.c_str());
    }
    ring_shaped_buffer(const ring_shaped_buffer&) = delete;
    ring_shaped_buffer& operator=(const ring_shaped_buffer&) = delete;
    char* node(uint32_t index) const {
        return bytes_ + quorvel::REGION_HEADER_SIZE + (index % RING_NODES) * NODE_SIZE + NODE_PAYLOAD;
    }
    // The whole mapping, zeroed when made: room for a bare ring.
    void* mapping() const { return bytes_; }

private:
    std::string path_;
    char* bytes_ = nullptr;
    static inline int count_ = 0;
};

// Threads that each run on the core of their role and report it.
class pinned_threads {
public:
    ~pinned_threads() { stop(); }
    // Starts BODY(stop flag) on the core of role ROLE.
    void start(int role, std::function<void(const std::atomic<bool>&)> body) {
        auto* core = &cores_.emplace_back(-1);
        threads_.emplace_back([this, role, core, body = std::move(body)] {
            core->store(pin_to(role), std::memory_order_release);
            body(stop_);
        });
    }
    // Waits until every thread runs on its core.
    std::vector<int> cores() const {
        std::vector<int> seen;
        for (const auto& c : cores_) {
            int core;
            while ((core = c.load(std::memory_order_acquire)) < 0) std::this_thread::yield();
            seen.push_back(core);
        }
        return seen;
    }
    void stop() {
        // Relaxed: the flag carries no data, only "stop now".
        stop_.store(true, std::memory_order_relaxed);
        for (auto& t : threads_) t.join();
        threads_.clear();
    }

private:
    std::atomic<bool> stop_{false};
    std::deque<std::atomic<int>> cores_;
    std::vector<std::thread> threads_;
};

// One measurement's result: ns per call, and the cores its threads ran on.
struct measured {
    double ns = 0;
    std::string cores;
};

// Writes made for a sleeping reader, and the wake-ups they missed.
struct wake_count {
    uint64_t writes = 0, missed = 0;
    std::string cores;
};

std::string cores_text(int main_core, const std::vector<int>& others, const char* main_role, const char* other_role) {
    std::string text = std::string(main_role) + " " + std::to_string(main_core);
    if (!others.empty()) text += "; " + std::string(other_role) + " " + core_list(others);
    return text;
}

struct options {
    int rounds = 7;
    double slice = 0.1;  // seconds of calls per variant and round
    int turns = 4;       // turns of compared variants in a round, slice / turns each
    std::string table_out;
    std::string before_lib, before_name = "before";
    std::string hold_stream;  // this program as another process holding a stream open
};

// Calls BATCH (which makes a few calls and returns how many) until SLICE has
// passed; returns ns per call.
template <class Batch>
double timed(double slice, Batch&& batch) {
    const uint64_t start = now_ns(), end = start + static_cast<uint64_t>(slice * 1e9);
    uint64_t calls = 0, now = start;
    while (now < end) {
        calls += batch();
        now = now_ns();
    }
    return static_cast<double>(now - start) / static_cast<double>(calls);
}

constexpr int CALLS_PER_BATCH = 64;

// What the writer's readers do in their loop.
enum class reader_kind {
    copies,      // ds_Read: loads the head, stores its tail, copies the node
    advances,    // ds_ReadPtr: loads the head, stores its tail, copies nothing
    only_looks,  // ds_NodesToRead: loads the head and its tail, stores nothing
};

// The measurements. Role 0 is the measuring (writing) thread's core, roles 1
// and up the other threads'.
class cases {
public:
    explicit cases(const options& o) : o_(o), slice_(o.slice) {}
    // The seconds of calls a measurement makes from now on.
    void set_slice(double seconds) { slice_ = seconds; }
    double slice() const { return slice_; }

    measured memcpy_into_ring() {
        ring_shaped_buffer ring;
        uint32_t n = 0;
        // A lap first: every page mapped, as in a stream already written.
        for (uint32_t i = 0; i < RING_NODES; ++i) std::memcpy(ring.node(i), &RECORD, RECORD_SIZE);
        const double ns = timed(slice(), [&] {
            for (int i = 0; i < CALLS_PER_BATCH; ++i, ++n) {
                std::memcpy(ring.node(n), &RECORD, RECORD_SIZE);
                keep(n);
            }
            return CALLS_PER_BATCH;
        });
        return {ns, "writer " + std::to_string(sched_getcpu())};
    }

    // The writer alone, its readers each on a core of their own; records of
    // SIZE bytes.
    measured write_with_readers(const library_calls& lib, int readers, reader_kind kind, int32_t size = RECORD_SIZE) {
        stream s(lib);
        pinned_threads threads;
        for (int r = 0; r < readers; ++r) {
            QVHANDLE h = s.open_handle();
            threads.start(1 + r, [&lib, h, kind](const std::atomic<bool>& stop) {
                TSTREAMSAMPLE into;
                QVHANDLE payload = nullptr;
                while (!stop.load(std::memory_order_relaxed)) {
                    if (kind == reader_kind::copies) lib.read(h, &into);
                    if (kind == reader_kind::advances) lib.read_ptr(h, &payload);
                    if (kind == reader_kind::only_looks) keep(lib.nodes_to_read(h));
                }
            });
        }
        const std::vector<int> reader_cores = threads.cores();
        s.fill(RING_NODES);
        const double ns = timed(slice(), [&] {
            for (int i = 0; i < CALLS_PER_BATCH; ++i) keep(lib.write(s.writer(), &RECORD, size));
            return CALLS_PER_BATCH;
        });
        return {ns, cores_text(sched_getcpu(), reader_cores, "writer", "readers")};
    }

    // The same on the floor: the bare seqlock ring of the same nodes in a
    // mapping of the same size, its readers copying the record out, taking
    // it in place, or looking at the head.
    measured bare_write_with_readers(int readers, reader_kind kind, int32_t size = RECORD_SIZE) {
        ring_shaped_buffer buffer;
        const bare_ring ring(buffer.mapping());
        bare_ring_writer writer(ring);
        pinned_threads threads;
        for (int r = 0; r < readers; ++r)
            threads.start(1 + r, [ring, kind](const std::atomic<bool>& stop) {
                bare_ring_reader reader(ring);
                TSTREAMSAMPLE into;
                while (!stop.load(std::memory_order_relaxed)) {
                    if (kind == reader_kind::copies) keep(reader.read(&into, RECORD_SIZE));
                    if (kind == reader_kind::advances) {
                        if (const char* at = reader.peek()) keep(at[0]), keep(reader.still_there());
                    }
                    if (kind == reader_kind::only_looks) keep(reader.available());
                }
            });
        const std::vector<int> reader_cores = threads.cores();
        for (uint32_t i = 0; i < RING_NODES; ++i) writer.write(&RECORD, static_cast<uint32_t>(size));
        const double ns = timed(slice(), [&] {
            for (int i = 0; i < CALLS_PER_BATCH; ++i) writer.write(&RECORD, static_cast<uint32_t>(size));
            return CALLS_PER_BATCH;
        });
        return {ns, cores_text(sched_getcpu(), reader_cores, "writer", "readers")};
    }

    // The writer at a fixed RATE, one reader copying each record as it comes:
    // the time inside ds_Write alone. Between two writes the reader has taken
    // the node's lines into its cache, and the next node is a lap old.
    measured paced_write(const library_calls& lib, double rate) {
        stream s(lib);
        pinned_threads threads;
        QVHANDLE h = s.open_handle();
        threads.start(1, [&lib, h](const std::atomic<bool>& stop) {
            TSTREAMSAMPLE into;
            while (!stop.load(std::memory_order_relaxed)) lib.read(h, &into);
        });
        const std::vector<int> reader_cores = threads.cores();
        s.fill(RING_NODES);
        const uint64_t period = static_cast<uint64_t>(1e9 / rate);
        const uint64_t start = now_ns(), end = start + static_cast<uint64_t>(slice() * 1e9);
        uint64_t inside = 0, calls = 0;
        for (uint64_t next = start; next < end; next += period) {
            while (now_ns() < next) {
            }
            const uint64_t before = now_ns();
            keep(lib.write(s.writer(), &RECORD, RECORD_SIZE));
            inside += now_ns() - before;
            ++calls;
        }
        return {static_cast<double>(inside) / static_cast<double>(calls),
                cores_text(sched_getcpu(), reader_cores, "writer", "reader")};
    }

    // WRITERS threads, each with its own handle on a core of its own, all
    // writing the same stream flat out: the median writer's ns per call.
    measured concurrent_writers(const library_calls& lib, int writers) {
        stream s(lib);
        pinned_threads threads;
        std::vector<double> per_writer(static_cast<size_t>(writers), 0);
        std::atomic<int> ready{0};
        for (int w = 0; w < writers; ++w) {
            QVHANDLE h = s.open_handle();
            threads.start(1 + w, [&, h, w](const std::atomic<bool>&) {
                ready.fetch_add(1, std::memory_order_acq_rel);
                while (ready.load(std::memory_order_acquire) < writers) {
                }
                per_writer[static_cast<size_t>(w)] = timed(slice(), [&] {
                    for (int i = 0; i < CALLS_PER_BATCH; ++i) keep(lib.write(h, &RECORD, RECORD_SIZE));
                    return CALLS_PER_BATCH;
                });
            });
        }
        const std::vector<int> writer_cores = threads.cores();
        threads.stop();
        return {spread_of(per_writer).median, "writers " + core_list(writer_cores)};
    }

    // Reads on this core what a writer on another core has just written, one
    // batch at a time: READ(index) reads the index-th node of the batch.
    template <class Write, class Read>
    measured cross_core(Write&& write_batch, Read&& read_one) {
        // 0: the writer's turn, 1: the reader's. Release and acquire on both
        // sides: the batch written happens before it is read, and the
        // reader is done with a batch before the writer overwrites its ring.
        std::atomic<int> turn{0};
        pinned_threads threads;
        threads.start(1, [&](const std::atomic<bool>& stop) {
            while (!stop.load(std::memory_order_relaxed)) {
                if (turn.load(std::memory_order_acquire) != 0) continue;
                write_batch();
                turn.store(1, std::memory_order_release);
            }
        });
        const std::vector<int> writer_core = threads.cores();
        uint64_t timed_ns = 0, calls = 0;
        // Two batches untimed: the reader's first touch of each page.
        for (int batch = 0; timed_ns < static_cast<uint64_t>(slice() * 1e9); ++batch) {
            while (turn.load(std::memory_order_acquire) != 1) {
            }
            const uint64_t start = now_ns();
            for (uint32_t i = 0; i < READ_BATCH; ++i) read_one(i);
            const uint64_t took = now_ns() - start;
            if (batch >= 2) {
                timed_ns += took;
                calls += READ_BATCH;
            }
            turn.store(0, std::memory_order_release);
        }
        threads.stop();
        return {static_cast<double>(timed_ns) / static_cast<double>(calls),
                cores_text(sched_getcpu(), writer_core, "reader", "writer")};
    }

    measured cross_core_memcpy() {
        ring_shaped_buffer ring;
        uint32_t written = 0, read = 0;
        TSTREAMSAMPLE into;
        return cross_core(
            [&] {
                for (uint32_t i = 0; i < READ_BATCH; ++i) std::memcpy(ring.node(written++), &RECORD, RECORD_SIZE);
            },
            [&](uint32_t) {
                std::memcpy(&into, ring.node(read++), RECORD_SIZE);
                keep(&into);
            });
    }

    // The floor's reader: the bare ring's copy out, a writer on another
    // core having just written the batch.
    measured bare_cross_core_read() {
        ring_shaped_buffer buffer;
        const bare_ring ring(buffer.mapping());
        bare_ring_writer writer(ring);
        bare_ring_reader reader(ring);
        TSTREAMSAMPLE into;
        return cross_core(
            [&] {
                for (uint32_t i = 0; i < READ_BATCH; ++i) writer.write(&RECORD, RECORD_SIZE);
            },
            [&](uint32_t) {
                keep(reader.read(&into, RECORD_SIZE));
                keep(&into);
            });
    }

    measured cross_core_read(const library_calls& lib) {
        stream s(lib);
        QVHANDLE reader = s.open_handle();
        TSTREAMSAMPLE into;
        return cross_core([&] { s.fill(READ_BATCH); },
                          [&](uint32_t) {
                              keep(lib.read(reader, &into));
                              keep(&into);
                          });
    }

    // The C++ core's batch read, ROWS samples a call, on a stream the
    // library linked in writes: ns per sample.
    measured cross_core_read_batch(const library_calls& lib, size_t rows) {
        return cross_core_read_records(lib, rows, sizeof(TSTREAMSAMPLE));
    }

    // The batch read copying the first PREFIX bytes of each record (what
    // a reader that knows the stream's header needs), ROWS a call.
    measured cross_core_read_records(const library_calls& lib, size_t rows, uint32_t prefix) {
        stream s(lib);
        auto reader = quorvel::open_stream(s.name().c_str());
        std::vector<uint8_t> into(rows * prefix);
        return cross_core([&] { s.fill(READ_BATCH); },
                          [&](uint32_t i) {
                              if (i % rows == 0) keep(reader->read_records(into.data(), prefix, prefix, rows));
                          });
    }

    measured cross_core_read_ptr(const library_calls& lib) {
        stream s(lib);
        QVHANDLE reader = s.open_handle();
        QVHANDLE payload = nullptr;
        return cross_core([&] { s.fill(READ_BATCH); }, [&](uint32_t) { keep(lib.read_ptr(reader, &payload)); });
    }

    // An occasional writer (this thread, a write every 200 us) beside one
    // that writes flat out on another core, each with its own handle: the
    // 99th percentile of the occasional writer's time in ds_Write.
    measured occasional_writer(const library_calls& lib) {
        stream s(lib);
        pinned_threads threads;
        QVHANDLE busy = s.open_handle();
        threads.start(1, [&lib, busy](const std::atomic<bool>& stop) {
            while (!stop.load(std::memory_order_relaxed)) keep(lib.write(busy, &RECORD, RECORD_SIZE));
        });
        const std::vector<int> busy_core = threads.cores();
        std::vector<double> waits;
        const uint64_t end = now_ns() + static_cast<uint64_t>(slice() * 1e9);
        for (uint64_t next = now_ns(); next < end || waits.size() < 100; next += 200'000) {
            while (now_ns() < next) {
            }
            const uint64_t before = now_ns();
            keep(lib.write(s.writer(), &RECORD, RECORD_SIZE));
            waits.push_back(static_cast<double>(now_ns() - before));
        }
        threads.stop();
        std::sort(waits.begin(), waits.end());
        return {waits[waits.size() * 99 / 100], cores_text(sched_getcpu(), busy_core, "writer", "flat-out writer")};
    }

    // Wake-ups a writer misses. This thread waits for data again and again
    // as every reader of today waits (the handle's wait_for_data: it spins
    // about 20 us, then sleeps on the head, each sleep bounded at 10 ms); a
    // writer on another core (LIB's ds_Write) writes once per wait, a phase
    // after the waiter said it is on its way that sweeps 0 .. 24 us in 37 ns
    // steps, so that writes land at every step of the spin and of going to
    // sleep. A wait that ends at its 10 ms bound with a sample there missed
    // its wake-up (or its writer was descheduled for 10 ms: an upper bound).
    // At most WRITES writes, and none begun after SECONDS: a writer that
    // never wakes anyone costs its 10 ms on every write.
    wake_count missed_wakeups(const library_calls& lib, uint64_t writes, double seconds) {
        stream s(lib);
        auto sleeper = quorvel::open_stream(s.name().c_str());
        // Odd: wait number (n + 1) / 2 is on its way. Release and acquire:
        // the waiter's reset of its tail comes before the next write.
        std::atomic<uint64_t> cycle{0};
        pinned_threads threads;
        threads.start(1, [&lib, &s, &cycle](const std::atomic<bool>& stop) {
            uint64_t seen = 0;
            uint32_t phase = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                const uint64_t c = cycle.load(std::memory_order_acquire);
                if (c == seen || c % 2 == 0) continue;
                seen = c;
                phase = (phase + 37) % 24000;
                const uint64_t at = now_ns() + phase;
                while (now_ns() < at) {
                }
                keep(lib.write(s.writer(), &RECORD, RECORD_SIZE));
            }
        });
        const std::vector<int> writer_core = threads.cores();
        wake_count counted;
        const uint64_t end = now_ns() + static_cast<uint64_t>(seconds * 1e9);
        for (uint64_t n = 0; n < writes && now_ns() < end; ++n) {
            cycle.store(2 * n + 1, std::memory_order_release);
            const quorvel::data_wait outcome = sleeper->wait_for_data(std::chrono::milliseconds(10));
            if (outcome == quorvel::data_wait::timed_out && sleeper->has_data()) ++counted.missed;
            while (!sleeper->has_data()) {
            }
            sleeper->reset();
            cycle.store(2 * n + 2, std::memory_order_release);
            ++counted.writes;
        }
        threads.stop();
        counted.cores = cores_text(sched_getcpu(), writer_core, "sleeper", "writer");
        return counted;
    }

    // A call on this core alone, made again and again.
    template <class Call>
    measured repeated(Call&& call) {
        const double ns = timed(slice(), [&] {
            for (int i = 0; i < CALLS_PER_BATCH; ++i) call();
            return CALLS_PER_BATCH;
        });
        return {ns, "caller " + std::to_string(sched_getcpu())};
    }

    // Calls that leave the tail where it is: one unread node, asked about
    // again and again (so its bytes are in this core's cache).
    template <class Call>
    measured on_one_unread_node(const library_calls& lib, Call&& call) {
        stream s(lib);
        QVHANDLE reader = s.open_handle();
        s.fill(1);
        return repeated([&] { call(reader); });
    }

private:
    const options& o_;
    double slice_;
};

// A variant measured once per round, and the rows of the table it gives.
struct variant {
    std::string key;
    std::function<measured()> once;
};

struct table_row {
    std::string key, label, baseline, goal;
};

// The tags of the other copies of the library a variant may be measured in:
// this library loaded again under another path (the A/A control), and the
// library of another commit. Their keys are the tag and the variant's own key.
const std::string AGAIN = "again", BEFORE = "before";

// A goal as the table writes it ("<= 1.1x", "< 1x", ">= 2x"): its sense and
// bound, false for a goal that is no ratio ("a few ns", "baseline", "-").
bool ratio_goal(const std::string& goal, goal_sense& sense, double& bound) {
    const std::pair<const char*, goal_sense> senses[] = {
        {"<= ", goal_sense::at_most}, {">= ", goal_sense::at_least}, {"< ", goal_sense::below}};
    if (goal.empty() || goal.back() != 'x') return false;
    for (const auto& [prefix, s] : senses)
        if (goal.rfind(prefix, 0) == 0) {
            sense = s;
            bound = std::strtod(goal.c_str() + std::strlen(prefix), nullptr);
            return bound > 0;
        }
    return false;
}

class runner {
public:
    runner(const options& o, cases& c) : o_(o), cases_(c) {}

    void add(std::string key, std::function<measured()> once) {
        variants_.push_back({std::move(key), std::move(once)});
    }
    void row(std::string key, std::string label, std::string baseline = "", std::string goal = "-") {
        rows_.push_back({std::move(key), std::move(label), std::move(baseline), std::move(goal)});
    }
    // Runs variant KEY next to OTHER's in every round (a baseline beside
    // the call it is the baseline of).
    void together(const std::string& key, const std::string& other) { group_of_[key] = group(other); }

    // Each round runs every variant once. Variants that are compared run one
    // right after the other: a call in this library, in its copy loaded again
    // and in the library before, with the baseline held against them, so that
    // a ratio's two sides meet the same moment of the machine. The groups, and
    // the variants within each, run in a fresh random order every round.
    void run() {
        std::map<std::string, std::vector<size_t>> members;
        std::vector<std::string> groups;
        for (size_t i = 0; i < variants_.size(); ++i) {
            const std::string g = group(variants_[i].key);
            if (members[g].empty()) groups.push_back(g);
            members[g].push_back(i);
        }
        std::fprintf(stderr, "bench_operations: round orders from seed %llu (QUORVEL_BENCH_SEED repeats them)\n",
                     static_cast<unsigned long long>(orders_.seed()));
        // A group of several variants takes turns in short slices, each
        // turn in a fresh order, and a variant's figure for the round is the
        // mean of its turns: the two sides of a ratio then meet the same
        // tenths of a second of the machine, not neighbouring ones.
        for (int round = 0; round < o_.rounds; ++round) {
            std::fprintf(stderr, "bench_operations: round %d of %d\n", round + 1, o_.rounds);
            for (size_t g : orders_.next(groups.size())) {
                const std::vector<size_t>& in_group = members[groups[g]];
                const int turns = in_group.size() > 1 ? o_.turns : 1;
                cases_.set_slice(o_.slice / turns);
                std::map<size_t, double> sum;
                for (int turn = 0; turn < turns; ++turn)
                    for (size_t m : orders_.next(in_group.size())) {
                        const variant& v = variants_[in_group[m]];
                        const measured result = v.once();
                        sum[in_group[m]] += result.ns / turns;
                        if (cores_[v.key].empty()) cores_[v.key] = result.cores;
                    }
                for (const auto& [i, ns] : sum) ns_[variants_[i].key].push_back(ns);
                cases_.set_slice(o_.slice);
            }
        }
    }

    uint64_t seed() const { return orders_.seed(); }

    // Hands each goal the table judges to scripts/bench's summary.
    void report_goals() const { table(nullptr); }
    void print(std::FILE* out) const { table(out); }

private:
    // Prints the table to OUT, or with no OUT reports its goals.
    void table(std::FILE* out) const {
        if (out != nullptr) {
            std::fprintf(out,
                         "| call | cores | ns per call (median) | spread (min-max) | against | ratio (median of "
                         "rounds) | goal | "
                         "A/A: this library again / itself | verdict |\n");
            std::fprintf(out, "|---|---|---:|---:|---|---:|---|---:|---|\n");
        }
        std::set<std::string> aa_shown;
        for (const table_row& r : rows_) {
            auto it = ns_.find(r.key);
            if (it == ns_.end()) continue;
            const spread s = spread_of(it->second);
            std::string against = "-", ratio = "-", aa_text = "-", judged = "-";
            const spread* aa = nullptr;
            spread aa_value;
            if (ns_.count(AGAIN + r.key) != 0) {
                aa_value = ratio_of_rounds(ns_.at(AGAIN + r.key), it->second);
                aa = &aa_value;
            }
            if (!r.baseline.empty() && ns_.count(r.baseline) != 0) {
                against = label_of(r.baseline);
                const spread q = ratio_of_rounds(it->second, ns_.at(r.baseline));
                ratio = ratio_text(q);
                goal_sense sense;
                double bound = 0;
                if (ratio_goal(r.goal, sense, bound)) {
                    aa_text = aa != nullptr ? ratio_text(*aa) : "none";
                    judged = verdict(q, aa, sense, bound);
                    if (out == nullptr)
                        report_goal(r.label + ": " + r.goal + ", against " + against, ratio, aa_text, judged,
                                    "operation costs");
                }
            }
            if (out == nullptr) continue;
            std::fprintf(out, "| %s | %s | %.1f | %.1f-%.1f | %s | %s | %s | %s | %s |\n", r.label.c_str(),
                         cores_.at(r.key).c_str(), s.median, s.low, s.high, against.c_str(), ratio.c_str(),
                         r.goal.c_str(), aa_text.c_str(), judged.c_str());
            // The A/A control's own row, beside the first goal it serves.
            if (aa != nullptr && judged != "-" && aa_shown.insert(r.key).second) {
                const spread a = spread_of(ns_.at(AGAIN + r.key));
                std::fprintf(out,
                             "| %s: this library loaded again (A/A) | %s | %.1f | %.1f-%.1f | %s | %s | 1x | - | - |\n",
                             label_of(r.key).c_str(), cores_.at(AGAIN + r.key).c_str(), a.median, a.low, a.high,
                             label_of(r.key).c_str(), ratio_text(*aa).c_str());
            }
        }
    }

    // Variants of one call in the copies of the library share its group.
    std::string group(const std::string& key) const {
        std::string base = key;
        for (const std::string& tag : {AGAIN, BEFORE})
            if (key.rfind(tag, 0) == 0 && key.size() > tag.size()) base = key.substr(tag.size());
        if (auto it = group_of_.find(base); it != group_of_.end()) return it->second;
        return base;
    }
    std::string label_of(const std::string& key) const {
        for (const table_row& other : rows_)
            if (other.key == key) return other.label;
        return key;
    }
    static std::string ratio_text(const spread& q) {
        char text[48];
        std::snprintf(text, sizeof text, "%.2fx (%.2f-%.2f)", q.median, q.low, q.high);
        return text;
    }

    const options& o_;
    cases& cases_;
    std::vector<variant> variants_;
    std::vector<table_row> rows_;
    std::map<std::string, std::string> group_of_;
    std::map<std::string, std::vector<double>> ns_;
    std::map<std::string, std::string> cores_;
    round_orders orders_;
};

// The first lap of a new stream against later laps: each round makes a
// fresh stream in a fresh directory under the temporary directory (where
// streams live, on its file system), and this thread writes six laps of
// 4096 records into it, eight writes timed at a time. The stream is made
// either by this process, or by another one (this program again, holding it
// open) before this one opens it to write. The first lap is held against the
// fifth, a ring long since written (the second lap still pays for settling
// the first: it runs slower than later ones), and the sixth lap against the
// fifth is the A/A control: two laps of a ring already written. Beside them
// the floor: a bare ring in a file made and faulted in as a new stream's,
// whose first lap shows what a ring whose lines are in no cache yet costs.
enum class first_lap_writer { maker, other_process, floor };

struct first_lap_case {
    first_lap_writer writer;
    std::vector<double> first, lapped, again, open_ms;
    std::vector<double> faults_first, faults_lapped;
};

constexpr int LAPS = 6, LAPPED = 4, AGAIN_LAPPED = 5;
// Writes timed together: the clock's steps (10 ns on some virtual machines)
// are a few percent of one write.
constexpr uint32_t FIRST_LAP_BLOCK = 8;

long page_faults() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_minflt + u.ru_majflt;
}

// Another process that makes stream NAME and holds it open until this one
// closes the pipe to it; its pid, or throws.
class stream_holder {
public:
    explicit stream_holder(const std::string& name) {
        int to[2], from[2];
        if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(to[0], 0);
            dup2(from[1], 1);
            execl("/proc/self/exe", "bench_operations", "--hold-stream", name.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        ::close(to[0]);
        ::close(from[1]);
        to_ = to[1];
        char ready = 0;
        const bool made = pid_ > 0 && ::read(from[0], &ready, 1) == 1 && ready == 'r';
        ::close(from[0]);
        if (!made) {
            release();
            throw std::runtime_error("the process making " + name + " failed");
        }
    }
    ~stream_holder() { release(); }
    stream_holder(const stream_holder&) = delete;
    stream_holder& operator=(const stream_holder&) = delete;

private:
    void release() {
        if (to_ >= 0) ::close(to_);
        to_ = -1;
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    pid_t pid_ = -1;
    int to_ = -1;
};

// What the holding process does: makes NAME, says so, waits for the end of
// its input, closes.
int hold_stream(const std::string& name) {
    QVHANDLE h = ds_Open(name.c_str());
    if (h == nullptr) return 1;
    const char ready = 'r';
    if (::write(1, &ready, 1) != 1) return 1;
    char ignored;
    while (::read(0, &ignored, 1) > 0) {
    }
    ds_Close(h);
    return 0;
}

// The floor's new ring: a file of the region's size in the same directory,
// allocated and faulted in for writing as a new stream's is, written by a
// bare ring's writer.
class new_bare_ring {
public:
    explicit new_bare_ring(const std::string& path) : path_(path) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        if (fd < 0 || ::fallocate(fd, 0, 0, bare_ring::BYTES) != 0) throw std::runtime_error("cannot make " + path);
        void* map = ::mmap(nullptr, bare_ring::BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        if (map == MAP_FAILED) throw std::runtime_error("cannot map " + path);
        map_ = map;
#ifdef MADV_POPULATE_WRITE
        if (::madvise(map, bare_ring::BYTES, MADV_POPULATE_WRITE) != 0)
#endif
            for (size_t at = 0; at < bare_ring::BYTES; at += 4096)
                reinterpret_cast<std::atomic<uint32_t>*>(static_cast<char*>(map) + at)
                    ->fetch_add(0, std::memory_order_relaxed);
        writer_ = std::make_unique<bare_ring_writer>(bare_ring(map));
    }
    ~new_bare_ring() {
        ::munmap(map_, bare_ring::BYTES);
        ::unlink(path_.c_str());
    }
    new_bare_ring(const new_bare_ring&) = delete;
    new_bare_ring& operator=(const new_bare_ring&) = delete;
    void write() { writer_->write(&RECORD, RECORD_SIZE); }

private:
    std::string path_;
    void* map_ = nullptr;
    std::unique_ptr<bare_ring_writer> writer_;
};

void first_lap_round(first_lap_case& c, const std::string& dir, int round) {
    const char* tags[] = {"-own", "-other", "-floor"};
    const std::string name = dir + "/first-lap-" + std::to_string(round) + tags[static_cast<int>(c.writer)];
    std::unique_ptr<stream_holder> holder;
    if (c.writer == first_lap_writer::other_process) holder = std::make_unique<stream_holder>(name);
    const uint64_t before_open = now_ns();
    QVHANDLE h = nullptr;
    std::unique_ptr<new_bare_ring> floor;
    if (c.writer == first_lap_writer::floor)
        floor = std::make_unique<new_bare_ring>(name);
    else if ((h = ds_Open(name.c_str())) == nullptr)
        throw std::runtime_error("cannot open " + name);
    const uint64_t opened = now_ns();
    std::vector<double> took(RING_NODES / FIRST_LAP_BLOCK);
    for (int lap = 0; lap < LAPS; ++lap) {
        const long faults = page_faults();
        for (uint32_t b = 0; b < took.size(); ++b) {
            const uint64_t start = now_ns();
            if (floor)
                for (uint32_t i = 0; i < FIRST_LAP_BLOCK; ++i) floor->write();
            else
                for (uint32_t i = 0; i < FIRST_LAP_BLOCK; ++i) keep(ds_Write(h, &RECORD, RECORD_SIZE));
            took[b] = static_cast<double>(now_ns() - start) / FIRST_LAP_BLOCK;
        }
        const double faulted = static_cast<double>(page_faults() - faults);
        const double p50 = spread_of(took).median;
        if (lap == 0) c.first.push_back(p50), c.faults_first.push_back(faulted);
        if (lap == LAPPED) c.lapped.push_back(p50), c.faults_lapped.push_back(faulted);
        if (lap == AGAIN_LAPPED) c.again.push_back(p50);
    }
    c.open_ms.push_back(static_cast<double>(opened - before_open) / 1e6);
    if (h != nullptr) ds_Close(h);
    holder.reset();
    floor.reset();
    std::remove((name + ".#").c_str());
}

void first_lap(const options& o, std::FILE* table) {
    std::string dir = (std::filesystem::temp_directory_path() / "quorvel-first-lap-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) throw std::runtime_error("cannot make a directory for the first-lap streams");
    first_lap_case cases[3] = {{first_lap_writer::maker, {}, {}, {}, {}, {}, {}},
                               {first_lap_writer::other_process, {}, {}, {}, {}, {}, {}},
                               {first_lap_writer::floor, {}, {}, {}, {}, {}, {}}};
    round_orders orders;
    try {
        for (int round = 0; round < o.rounds; ++round)
            for (size_t i : orders.next(3)) first_lap_round(cases[i], dir, round);
    } catch (...) {
        std::filesystem::remove_all(dir);
        throw;
    }
    std::filesystem::remove_all(dir);
    auto ratio = [](const spread& q) {
        return format("%.2fx", q.median) + " (" + format("%.2f", q.low) + "-" + format("%.2f", q.high) + ")";
    };
    std::fprintf(
        table,
        "| writer | ds_Open (floor: making its file) ms (median, min-max) | first lap p50 ns | fifth lap p50 ns | "
        "sixth lap p50 ns | "
        "page faults, first lap / fifth | first / fifth lap (goal <= 1.2x) | A/A: sixth / fifth | verdict |\n");
    std::fprintf(table, "|---|---:|---:|---:|---:|---:|---:|---:|---|\n");
    for (const first_lap_case& c : cases) {
        const spread q = ratio_of_rounds(c.first, c.lapped), aa = ratio_of_rounds(c.again, c.lapped);
        const std::string v =
            c.writer == first_lap_writer::floor ? "floor: no goal" : verdict(q, &aa, goal_sense::at_most, 1.2);
        const spread open = spread_of(c.open_ms);
        const char* whos[] = {"the stream's maker", "another process than the stream's maker",
                              "bare seqlock ring (floor), its file made and faulted in as a stream's"};
        const char* who = whos[static_cast<int>(c.writer)];
        std::fprintf(table, "| %s | %.2f (%.2f-%.2f) | %.0f | %.0f | %.0f | %.0f / %.0f | %s | %s | %s |\n", who,
                     open.median, open.low, open.high, spread_of(c.first).median, spread_of(c.lapped).median,
                     spread_of(c.again).median, spread_of(c.faults_first).median, spread_of(c.faults_lapped).median,
                     ratio(q).c_str(), ratio(aa).c_str(), v.c_str());
        if (c.writer != first_lap_writer::floor)
            report_goal(std::string("first lap of a new stream, ds_Write p50, writer ") + who +
                            ": <= 1.2x a lapped ring's (floor: " +
                            ratio(ratio_of_rounds(cases[2].first, cases[2].lapped)) + ")",
                        ratio(q), ratio(aa) + ", " + aa_band_text(aa), v, "first lap");
    }
    std::fprintf(
        table,
        "\n%d rounds, each a fresh stream of each kind in a random order, under %s; writes timed %u at a time, "
        "the p50 that of ns per write over a lap's blocks. Page faults are this thread's over the lap.\n",
        o.rounds, std::filesystem::temp_directory_path().c_str(), FIRST_LAP_BLOCK);
}

options parse(int argc, char** argv) {
    options o;
    arguments args(argc, argv);
    for (std::string arg; args.next(arg);) {
        if (arg == "--rounds")
            o.rounds = std::stoi(args.value());
        else if (arg == "--slice")
            o.slice = std::stod(args.value());
        else if (arg == "--turns")
            o.turns = std::stoi(args.value());
        else if (arg == "--table-out")
            o.table_out = args.value();
        else if (arg == "--before-lib")
            o.before_lib = args.value();
        else if (arg == "--before-name")
            o.before_name = args.value();
        else if (arg == "--hold-stream")
            o.hold_stream = args.value();
        else
            throw std::invalid_argument("unknown argument " + arg);
    }
    if (o.rounds < 1 || o.slice <= 0 || o.turns < 1)
        throw std::invalid_argument("--rounds, --slice and --turns must be positive");
    return o;
}

int run(const options& o) {
    if (!o.hold_stream.empty()) return hold_stream(o.hold_stream);
    const library_calls now;
    std::unique_ptr<library_calls> before;
    if (!o.before_lib.empty()) before = std::make_unique<library_calls>(load_library(o.before_lib, o.before_name));

    const int readers_max = std::min(MOST_READERS, cpu_count() - 1);
    cases c(o);
    runner r(o, c);
    // The measuring thread on the first core; the others on the following.
    pin_to(0);

    r.add("memcpy_into", [&] { return c.memcpy_into_ring(); });
    r.add("memcpy_cross", [&] { return c.cross_core_memcpy(); });
    r.add("clock_gettime", [&] {
        timespec ts;
        return c.repeated([&] {
            clock_gettime(CLOCK_MONOTONIC, &ts);
            keep(ts.tv_nsec);
        });
    });
    r.row("memcpy_into", "memcpy 2604 B into the ring-shaped mapping", "", "baseline");
    r.row("memcpy_cross", "memcpy 2604 B out, written just before on another core", "", "baseline");
    r.row("clock_gettime", "clock_gettime(CLOCK_MONOTONIC)", "", "baseline");

    r.together("memcpy_into", "write");
    r.together("memcpy_cross", "read_cross");
    r.together("clock_gettime", "timestamp");

    // The library linked in, the same library loaded again (the A/A control)
    // and, when given, the one of another commit loaded beside it.
    const library_calls again = load_again();
    std::vector<std::pair<std::string, const library_calls*>> libs{{"", &now}, {AGAIN, &again}};
    if (before) libs.push_back({BEFORE, before.get()});
    // Variant KEY measured in this library and in its copy loaded again.
    auto with_aa = [&](const std::string& key, const std::function<measured(const library_calls&)>& once) {
        for (const library_calls* lib : {&now, &again})
            r.add((lib == &now ? "" : AGAIN) + key, [once, lib] { return once(*lib); });
    };
    for (const auto& [tag, lib] : libs) {
        r.add(tag + "write", [&, lib = lib] { return c.write_with_readers(*lib, 0, reader_kind::copies); });
        r.add(tag + "paced", [&, lib = lib] { return c.paced_write(*lib, 100000); });
        r.add(tag + "read_cross", [&, lib = lib] { return c.cross_core_read(*lib); });
        for (int writers : {2, 4})
            r.add(tag + "writers" + std::to_string(writers),
                  [&, lib = lib, writers] { return c.concurrent_writers(*lib, writers); });
    }
    // The floor: the bare seqlock ring of the same nodes, beside each
    // writer's row it is the floor of.
    r.add("bare_write", [&] { return c.bare_write_with_readers(0, reader_kind::copies); });
    r.together("bare_write", "write");
    r.row("bare_write", "bare seqlock ring (floor): write, no reader", "memcpy_into", "floor");
    r.row("write", "ds_Write, sole writer, no reader", "bare_write", "<= 1.1x");
    r.row("write", "ds_Write, sole writer, no reader", "memcpy_into", "<= 1.3x");
    constexpr int32_t SMALL = 16;
    with_aa("write16",
            [&](const library_calls& lib) { return c.write_with_readers(lib, 0, reader_kind::copies, SMALL); });
    r.add("bare_write16", [&] { return c.bare_write_with_readers(0, reader_kind::copies, SMALL); });
    r.together("bare_write16", "write16");
    r.row("bare_write16", "bare seqlock ring (floor): write of 16 bytes, no reader", "", "floor");
    r.row("write16", "ds_Write of a 16-byte sample, sole writer", "bare_write16", "<= 2x");
    r.add("bare_read_cross", [&] { return c.bare_cross_core_read(); });
    r.together("bare_read_cross", "read_cross");
    r.row("bare_read_cross", "bare seqlock ring (floor): read, cross-core", "memcpy_cross", "floor");
    r.row("read_cross", "ds_Read, cross-core", "memcpy_cross", "<= 1.2x");
    r.row("read_cross", "ds_Read, cross-core", "bare_read_cross", "-");
    r.row("paced", "ds_Write at 100 kHz, 1 reader copying (time in the call)", "", "-");
    if (before) {
        const std::string b = " (" + before->name + ")";
        r.row("beforewrite", "ds_Write, sole writer, no reader" + b, "memcpy_into", "-");
        r.row("write", "ds_Write, sole writer: now against" + b, "beforewrite", "<= 1.1x");
        r.row("beforeread_cross", "ds_Read, cross-core" + b, "memcpy_cross", "-");
        r.row("read_cross", "ds_Read, cross-core: now against" + b, "beforeread_cross", "<= 1.1x");
        r.row("beforepaced", "ds_Write at 100 kHz, 1 reader copying" + b, "", "-");
        r.row("paced", "ds_Write at 100 kHz: now against" + b, "beforepaced", "-");
    }
    for (const auto& [tag, lib] : libs) r.add(tag + "occasional", [&, lib = lib] { return c.occasional_writer(*lib); });
    r.row("occasional", "ds_Write every 200 us beside a writer flat out: p99 time in the call", "write", "-");
    if (before)
        r.row("beforeoccasional", "ds_Write every 200 us beside a writer flat out: p99 (" + before->name + ")",
              "beforewrite", "-");
    for (int writers : {2, 4}) {
        const std::string k = "writers" + std::to_string(writers), n = std::to_string(writers);
        r.row(k, "ds_Write, " + n + " writers at once, each its own handle (per call of one writer)", "write", "-");
        if (before)
            r.row("before" + k,
                  "ds_Write, " + n + " writers at once (" + before->name + ": unserialised, loses records)",
                  "beforewrite", "-");
    }

    r.add("read_batch_cross", [&] { return c.cross_core_read_batch(now, 32); });
    r.row("read_batch_cross", "read_batch (C++ core), cross-core, 32 rows a call (per sample)", "memcpy_cross", "-");
    r.row("read_batch_cross", "read_batch against ds_Read, cross-core", "read_cross", "-");
    // A marker stream's record as its header lays it out: 44 bytes and one 4-byte item.
    r.add("read_prefix_cross", [&] { return c.cross_core_read_records(now, 32, 48); });
    r.row("read_prefix_cross", "read_records (C++ core), 48 of 2604 bytes a record, 32 rows a call (per sample)",
          "read_batch_cross", "-");
    r.add("read_ptr_cross", [&] { return c.cross_core_read_ptr(now); });
    r.row("read_ptr_cross", "ds_ReadPtr, cross-core (no copy)", "", "a few ns");

    std::vector<int> reader_counts{1, 4};
    if (readers_max > 4) reader_counts.push_back(readers_max);
    for (int n : reader_counts) {
        const std::string k = std::to_string(n), readers = k + (n == 1 ? " reader" : " readers");
        with_aa("write_r" + k,
                [&, n](const library_calls& lib) { return c.write_with_readers(lib, n, reader_kind::copies); });
        r.add("bare_write_r" + k, [&, n] { return c.bare_write_with_readers(n, reader_kind::copies); });
        r.together("bare_write_r" + k, "write_r" + k);
        // Readers that stay off the writer's line: copying ones cost it what
        // they cost the floor's writer, within a tenth.
        r.row("bare_write_r" + k, "bare seqlock ring (floor): write, " + readers + " copying", "bare_write", "floor");
        r.row("write_r" + k, "ds_Write, " + readers + " copying (ds_Read)", "bare_write_r" + k,
              n == 1 || n == 4 ? "<= 1.1x" : "-");
        r.row("write_r" + k, "ds_Write, " + readers + " copying (ds_Read)", "write", "-");
    }
    for (int n : reader_counts) {
        const std::string k = std::to_string(n);
        if (n != 4) {
            with_aa("write_p" + k,
                    [&, n](const library_calls& lib) { return c.write_with_readers(lib, n, reader_kind::advances); });
            r.row("write_p" + k,
                  "ds_Write, " + k + (n == 1 ? " reader" : " readers") + " advancing by ds_ReadPtr (no copy)", "write",
                  "-");
        }
        with_aa("write_n" + k,
                [&, n](const library_calls& lib) { return c.write_with_readers(lib, n, reader_kind::only_looks); });
        r.add("bare_write_n" + k, [&, n] { return c.bare_write_with_readers(n, reader_kind::only_looks); });
        r.together("bare_write_n" + k, "write_n" + k);
        r.row("bare_write_n" + k,
              "bare seqlock ring (floor): write, " + k + (n == 1 ? " reader" : " readers") + " loading the head",
              "bare_write", "floor");
        r.row("write_n" + k,
              "ds_Write, " + k + (n == 1 ? " reader" : " readers") + " polling ds_NodesToRead (no store)",
              "bare_write_n" + k, "-");
        r.row("write_n" + k,
              "ds_Write, " + k + (n == 1 ? " reader" : " readers") + " polling ds_NodesToRead (no store)", "write",
              n == 4 ? "<= 2x" : "-");
        if (n == 4) r.together("write_n" + k, "write");
    }

    TSTREAMSAMPLE into;
    QVHANDLE payload = nullptr;
    r.add("peek", [&] { return c.on_one_unread_node(now, [&](QVHANDLE h) { keep(now.peek(h, &into)); }); });
    r.add("peek_ptr", [&] { return c.on_one_unread_node(now, [&](QVHANDLE h) { keep(now.peek_ptr(h, &payload)); }); });
    r.add("nodes_to_read", [&] { return c.on_one_unread_node(now, [&](QVHANDLE h) { keep(now.nodes_to_read(h)); }); });
    r.add("get_itemsize", [&] { return c.on_one_unread_node(now, [&](QVHANDLE h) { keep(now.get_itemsize(h)); }); });
    with_aa("timestamp", [&](const library_calls& lib) { return c.repeated([&] { keep(lib.timestamp_ms()); }); });
    r.row("peek", "ds_Peek (one node, cached)", "memcpy_cross", "-");
    r.row("peek_ptr", "ds_PeekPtr", "", "a few ns");
    r.row("nodes_to_read", "ds_NodesToRead", "", "a few ns");
    r.row("get_itemsize", "ds_GetItemsize", "", "-");
    r.row("timestamp", "ds_TimestampMs", "clock_gettime", "<= 1.2x");
    TQVOFFSETS offsets;
    auto with_stream = [&](auto call) {
        stream s(now);
        return c.repeated([&] { call(s.writer()); });
    };
    r.add("set_datasize", [&] { return with_stream([&](QVHANDLE h) { now.set_datasize(h, 1, 4); }); });
    r.add("set_samplerate", [&] { return with_stream([&](QVHANDLE h) { now.set_samplerate(h, 256); }); });
    r.add("fill_offsets", [&] { return with_stream([&](QVHANDLE h) { now.fill_offsets(h, &offsets); }); });
    r.row("set_datasize", "ds_XMLSetDatasize");
    r.row("set_samplerate", "ds_XMLSetSamplerate");
    r.row("fill_offsets", "ds_XMLFillOffsets");

    std::fprintf(stderr, "bench_operations: %d usable cores (%s); at most %d reader threads beside the writer%s\n",
                 cpu_count(), core_list(STARTING_CPUS).c_str(), readers_max,
                 readers_max < MOST_READERS ? " (fewer cores than the ring's reader slots)" : "");
    r.run();
    // Missed wake-ups, the writer of each library against this one's sleeper,
    // in alternating blocks so that both see the same moments of the machine.
    // A count whose goal is none needs no A/A control: the copy loaded again
    // sits this one out.
    const uint64_t wake_writes = std::max<uint64_t>(1000, static_cast<uint64_t>(o.slice * 2e6));
    const double wake_seconds = std::max(1.0, o.slice * 100);  // a block's time, at most
    constexpr int WAKE_BLOCKS = 4;
    std::vector<const library_calls*> writers_of_wakes{&now};
    if (before) writers_of_wakes.push_back(before.get());
    std::vector<wake_count> wakes(writers_of_wakes.size());
    std::vector<std::vector<double>> missed_by_block(writers_of_wakes.size());
    for (int block = 0; block < WAKE_BLOCKS; ++block)
        for (size_t l = 0; l < writers_of_wakes.size(); ++l) {
            std::fprintf(stderr, "bench_operations: wake-ups, block %d of %d, %s\n", block + 1, WAKE_BLOCKS,
                         l == 0 ? "this library" : writers_of_wakes[l]->name.c_str());
            const wake_count w = c.missed_wakeups(*writers_of_wakes[l], wake_writes / WAKE_BLOCKS, wake_seconds);
            wakes[l].writes += w.writes;
            wakes[l].missed += w.missed;
            wakes[l].cores = w.cores;
            missed_by_block[l].push_back(static_cast<double>(w.missed));
        }
    const double per_million = 1e6 * static_cast<double>(wakes[0].missed) / static_cast<double>(wakes[0].writes);
    report_goal("missed wake-ups per million writes (phase sweep): 0",
                format("%.1f", per_million) + "; missed in each block: " + counts_text(missed_by_block[0], "blocks"),
                "-", wakes[0].missed == 0 ? "held" : "not held", "operation costs");
    r.report_goals();
    std::fprintf(stderr, "bench_operations: the first lap of new streams\n");
    char* first_lap_text = nullptr;
    size_t first_lap_size = 0;
    if (std::FILE* text = open_memstream(&first_lap_text, &first_lap_size)) {
        first_lap(o, text);
        std::fclose(text);
    }
    const std::string first_laps = first_lap_text != nullptr ? first_lap_text : "";
    std::free(first_lap_text);
    auto print_all = [&](std::FILE* out) {
        r.print(out);
        std::fprintf(out, "\n### The first lap of a new stream\n\n%s", first_laps.c_str());
        std::fprintf(out,
                     "\n| writer (sleeper: this library) | cores | writes | missed wake-ups | per million writes | "
                     "missed in each of %d blocks | goal |\n",
                     WAKE_BLOCKS);
        std::fprintf(out, "|---|---|---:|---:|---:|---|---|\n");
        for (size_t l = 0; l < writers_of_wakes.size(); ++l)
            std::fprintf(out, "| %s | %s | %llu | %llu | %.1f | %s | %s |\n",
                         l == 0 ? "this library" : writers_of_wakes[l]->name.c_str(), wakes[l].cores.c_str(),
                         static_cast<unsigned long long>(wakes[l].writes),
                         static_cast<unsigned long long>(wakes[l].missed),
                         1e6 * static_cast<double>(wakes[l].missed) / static_cast<double>(wakes[l].writes),
                         counts_text(missed_by_block[l], "blocks").c_str(), l == 0 ? "0" : "-");
        std::fprintf(
            out,
            "\nEach block stops after %.0f s: a writer that wakes no sleeper of this library's (as the library of "
            "another commit may not) costs the 10 ms bound on every write, and its row then counts the "
            "writes it made in that time.\n",
            wake_seconds);
        std::fprintf(out, "\nRound orders from seed %llu (QUORVEL_BENCH_SEED=%llu repeats them).\n",
                     static_cast<unsigned long long>(r.seed()), static_cast<unsigned long long>(r.seed()));
    };
    print_all(stdout);
    if (!o.table_out.empty()) {
        std::FILE* out = std::fopen(o.table_out.c_str(), "w");
        if (out == nullptr) throw std::runtime_error("cannot write " + o.table_out);
        print_all(out);
        std::fclose(out);
    }
    return 0;
}

}  // namespace

}  // namespace qvbench

int main(int argc, char** argv) {
    try {
        return qvbench::run(qvbench::parse(argc, argv));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_operations: %s\n", e.what());
        return 2;
    }
}
