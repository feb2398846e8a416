// The soak run: one writer flat out, sixteen readers of which some are slow
// and some are killed and replaced, for QUORVEL_SOAK_SECONDS (default 5).
//
// Loss is by design here: the writer never waits, and a reader that falls a
// whole ring behind is lapped. Lapping skips whole rings, and a copy taken
// while the writer reuses the node is torn, which the library skips: so a
// reader sees gaps in the sequence numbers, but never a record whose checksum
// fails, a sequence going backwards, or a crash. The figures are printed at
// the end.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "reliability.h"

namespace quorvel {
namespace {

using namespace test;

enum class Kind : int32_t { fast, slow, killable };

struct ReaderFigures {
    Kind kind;
    std::atomic<int32_t> slot;
    std::atomic<uint64_t> read, lost, torn, laps, last;
    std::atomic<bool> started, reading;
};

constexpr int READERS = 16, MAX_FIGURES = 256;

struct Soak {
    std::atomic<bool> stop, writer_done;
    std::atomic<uint64_t> written;
    std::atomic<int> figures_used;
    ReaderFigures figures[MAX_FIGURES];
};

Kind kind_of(int reader) { return reader < 10 ? Kind::fast : reader < 13 ? Kind::slow : Kind::killable; }

int read_stream(const std::string& name, Soak& soak, ReaderFigures& mine) {
    QVHANDLE h = ds_Open(name.c_str());
    if (h == nullptr) return 2;
    mine.slot = ds_TailIs(h);
    mine.reading = true;
    TSTREAMSAMPLE s{};
    bool first = true;
    uint64_t since_pause = 0;
    for (;;) {
        const uint32_t size = ds_Read(h, &s);
        if (size == 0) {
            if (soak.writer_done && ds_NodesToRead(h) == 0) break;
            std::this_thread::yield();
            continue;
        }
        if (!record_intact(s, size)) {
            // A copy mixed from two writes reached the caller.
            ++mine.torn;
            return 5;
        }
        const uint64_t seq = static_cast<uint32_t>(s.EVENT);
        if (!first) {
            if (seq <= mine.last) return 4;
            // The nodes skipped by laps, and the torn copies skipped.
            const uint64_t gap = seq - mine.last - 1;
            if (gap != 0) {
                mine.lost += gap;
                ++mine.laps;
            }
        }
        first = false;
        mine.last = seq;
        ++mine.read;
        if (mine.kind == Kind::slow && ++since_pause % 64 == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ds_Close(h);
    return 0;
}

pid_t start_reader(const std::string& name, Soak& soak, Kind kind) {
    ReaderFigures& mine = soak.figures[soak.figures_used++];
    mine.kind = kind;
    mine.slot = -2;
    pid_t pid = spawn([&] { return read_stream(name, soak, mine); });
    while (!mine.reading) std::this_thread::yield();
    return pid;
}

int seconds_to_run() {
    const char* text = std::getenv("QUORVEL_SOAK_SECONDS");
    return text != nullptr ? std::max(1, std::atoi(text)) : 5;
}

TEST(Soak, OneWriterSixteenReadersSomeSlowSomeKilled) {
    TempDir dir;
    const std::string name = dir.stream("soak");
    Shared<Soak> soak;
    std::vector<pid_t> readers;
    for (int r = 0; r < READERS; ++r) readers.push_back(start_reader(name, *soak, kind_of(r)));

    // Opened after the readers: the seventeenth handle holds no slot and writes.
    pid_t writer = spawn([&] {
        QVHANDLE h = ds_Open(name.c_str());
        if (h == nullptr || ds_TailIs(h) != -1) return 2;
        TSTREAMSAMPLE s{};
        uint32_t seq = 0;
        while (!soak->stop) {
            fill_record(s, 0, seq++);
            ds_Write(h, &s, sizeof s);
            soak->written.store(seq, std::memory_order_relaxed);
        }
        ds_Close(h);
        return 0;
    });

    std::mt19937 random(std::random_device{}());
    std::vector<int> killed_figures;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds_to_run());
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        // A killable reader dies; a new one opens and takes over its slot.
        const int r = 13 + static_cast<int>(random() % 3);
        ::kill(readers[r], SIGKILL);
        wait_for(readers[r]);
        readers[r] = start_reader(name, *soak, Kind::killable);
        killed_figures.push_back(r);
    }
    soak->stop = true;
    EXPECT_EQ(wait_for(writer), 0);
    soak->writer_done = true;
    for (pid_t reader : readers)
        EXPECT_EQ(wait_for(reader), 0) << "a reader crashed, went backwards or got a torn copy";

    const uint64_t written = soak->written;
    uint64_t read = 0, lost = 0, torn = 0, lapped_readers = 0, replacements_with_slots = 0;
    std::printf("soak: %d s, %llu samples written, %zu readers killed and replaced\n", seconds_to_run(),
                static_cast<unsigned long long>(written), killed_figures.size());
    const char* kinds[] = {"fast", "slow", "killed/replaced"};
    for (int f = 0; f < soak->figures_used; ++f) {
        const ReaderFigures& r = soak->figures[f];
        read += r.read;
        lost += r.lost;
        torn += r.torn;
        lapped_readers += r.laps > 0;
        replacements_with_slots += f >= READERS && r.slot >= 0;
        if (f < READERS)
            std::printf("  reader %2d %-16s slot %2d: read %9llu lost %9llu (%llu gaps, %llu torn copies)\n", f,
                        kinds[static_cast<int>(r.kind)], static_cast<int>(r.slot),
                        static_cast<unsigned long long>(r.read), static_cast<unsigned long long>(r.lost),
                        static_cast<unsigned long long>(r.laps), static_cast<unsigned long long>(r.torn));
        // Losses only ever come with laps.
        EXPECT_EQ(r.lost == 0, r.laps == 0) << f;
        EXPECT_EQ(r.torn, 0u) << "a torn copy handed out, reader " << f;
        if (f < READERS && r.kind != Kind::killable) {
            EXPECT_EQ(r.last + 1, written) << "reader " << f << " did not drain";
        }
    }
    std::printf(
        "soak: all readers read %llu, lost %llu by lapping (%llu of %d readers lapped), %llu torn copies handed out\n",
        static_cast<unsigned long long>(read), static_cast<unsigned long long>(lost),
        static_cast<unsigned long long>(lapped_readers), soak->figures_used.load(),
        static_cast<unsigned long long>(torn));
    EXPECT_EQ(replacements_with_slots, killed_figures.size()) << "each replacement reclaims the dead slot";
    RecordProperty("written", std::to_string(written));
    RecordProperty("lost_by_lapping", std::to_string(lost));
}

}  // namespace
}  // namespace quorvel
