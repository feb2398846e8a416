// Processes killed with SIGKILL at random moments: writers, readers holding
// slots, and creators of a new stream. Counts and durations are bounded; the
// random moments come from a seed printed with every failure.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <sstream>
#include <set>
#include <thread>

#include "reliability.h"
#include "uadmmf.h"

namespace quorvel {
namespace {

using namespace test;
using std::chrono::microseconds;
using std::chrono::milliseconds;

std::mt19937 seeded(const char* what) {
    const unsigned seed = std::random_device{}();
    ::testing::Test::RecordProperty(what, std::to_string(seed));
    std::printf("%s seed %u\n", what, seed);
    return std::mt19937(seed);
}

void kill_and_reap(pid_t pid) {
    ::kill(pid, SIGKILL);
    wait_for(pid);
}

constexpr int READERS = 2;
constexpr int KILLED_WRITERS = 5;
constexpr int32_t END = -1;  // generation of the record that ends the run

struct WriterRun {
    std::atomic<int32_t> slots[READERS];
    std::atomic<int> readers_ready;
    uint32_t start_node[KILLED_WRITERS + 1];     // ds_HeadPos when each writer began
    uint32_t read[READERS][KILLED_WRITERS + 1];  // records each reader got of each writer
};

// Writes records of GENERATION flat out, holding back only while a reader is
// half a ring behind, so that nobody is lapped and every record must arrive.
int write_generation(const std::string& name, WriterRun& run, int32_t generation, uint32_t count) {
    QVHANDLE h = ds_Open(name.c_str());
    if (h == nullptr) return 2;
    std::atomic_ref<uint32_t>(run.start_node[generation]).store(ds_HeadPos(h));
    auto ring = TUSEMMAPRINGBUF::ATTACH(name.c_str(), false);
    TSTREAMSAMPLE s{};
    for (uint32_t seq = 0; seq < count; ++seq) {
        for (int r = 0; r < READERS; ++r)
            while (ring->unread_count(run.slots[r]) >= STANDARD_NODES / 2) std::this_thread::yield();
        fill_record(s, generation, seq);
        ds_Write(h, &s, sizeof s);
    }
    fill_record(s, END, 0);
    ds_Write(h, &s, sizeof s);
    ds_Close(h);
    return 0;
}

// Reads until the end record; every record must be intact and follow the one
// before: the next of the same writer, or the first of a later one.
int read_all(const std::string& name, WriterRun& run, int r) {
    QVHANDLE h = ds_Open(name.c_str());
    if (h == nullptr) return 2;
    run.slots[r] = ds_TailIs(h);
    ++run.readers_ready;
    TSTREAMSAMPLE s{};
    int32_t generation = 0;
    uint32_t next = 0;
    for (;;) {
        const uint32_t size = ds_Read(h, &s);
        if (size == 0) {
            std::this_thread::yield();
            continue;
        }
        if (!record_intact(s, size)) return 3;
        if (s.TIMESTAMPORIG == END) break;
        if (s.TIMESTAMPORIG != generation) {
            if (s.TIMESTAMPORIG < generation || s.EVENT != 0) return 4;
            generation = s.TIMESTAMPORIG;
            next = 0;
        }
        if (static_cast<uint32_t>(s.EVENT) != next) return 5;
        run.read[r][generation] = ++next;
    }
    ds_Close(h);
    return 0;
}

TEST(KilledProcesses, AKilledWriterLosesOnlyWhatItHadNotCompleted) {
    auto random = seeded("writer kill times");
    TempDir dir;
    const std::string name = dir.stream("s");
    Shared<WriterRun> run;
    std::vector<pid_t> readers;
    for (int r = 0; r < READERS; ++r) readers.push_back(spawn([&, r] { return read_all(name, *run, r); }));
    while (run->readers_ready < READERS) std::this_thread::yield();

    RegionWords words(dir.file("s"));
    ASSERT_TRUE(words.mapped());
    for (int generation = 0; generation < KILLED_WRITERS; ++generation) {
        pid_t writer = spawn([&] { return write_generation(name, *run, generation, UINT32_MAX); });
        // Killed once it has learnt where it starts, at any moment after.
        while (std::atomic_ref<uint32_t>(run->start_node[generation]).load() == 0) std::this_thread::yield();
        std::this_thread::sleep_for(microseconds(std::uniform_int_distribution<int>(0, 30000)(random)));
        kill_and_reap(writer);
    }
    EXPECT_EQ(wait_for(spawn([&] { return write_generation(name, *run, KILLED_WRITERS, 3000); })), 0);
    for (pid_t r : readers) EXPECT_EQ(wait_for(r), 0) << "a reader saw a torn, repeated, missing or reordered record";

    for (int generation = 0; generation < KILLED_WRITERS; ++generation) {
        const uint32_t nodes = STANDARD_NODES;
        // Each writer began where the one before stopped: at the node after
        // the last record it completed, which every reader got.
        const uint32_t completed = run->read[0][generation];
        EXPECT_EQ(run->read[1][generation], completed) << "writer " << generation;
        EXPECT_EQ((run->start_node[generation] - 3 + completed) % nodes, run->start_node[generation + 1] - 3)
            << "writer " << generation;
    }
    EXPECT_EQ(run->read[0][KILLED_WRITERS], 3000u);
}

struct ReaderRun {
    std::atomic<int> ready;
    std::atomic<int32_t> slots[16];
};

TEST(KilledProcesses, KilledReadersLeaveTheOthersUnaffectedAndTheirSlotsTaken) {
    auto random = seeded("reader kill times");
    constexpr int CHILDREN = 8, KILLED = 4;
    constexpr uint32_t RECORDS = 3600;  // fewer than the ring holds: nobody can be lapped
    TempDir dir;
    const std::string name = dir.stream("s");
    QVHANDLE writer = ds_Open(name.c_str());
    ASSERT_NE(writer, nullptr);
    Shared<ReaderRun> run;
    std::vector<pid_t> children;
    for (int c = 0; c < CHILDREN; ++c) {
        children.push_back(spawn([&, c] {
            QVHANDLE h = ds_Open(name.c_str());
            run->slots[c] = ds_TailIs(h);
            ++run->ready;
            TSTREAMSAMPLE s{};
            for (uint32_t seq = 0; seq < RECORDS;) {
                const uint32_t size = ds_Read(h, &s);
                if (size == 0) continue;
                if (!record_intact(s, size) || static_cast<uint32_t>(s.EVENT) != seq) return 3;
                ++seq;
            }
            ds_Close(h);
            return 0;
        }));
    }
    while (run->ready < CHILDREN) std::this_thread::yield();

    // The children killed, at random batches of the writes.
    std::vector<int> killed(children.size());
    std::iota(killed.begin(), killed.end(), 0);
    std::shuffle(killed.begin(), killed.end(), random);
    killed.resize(KILLED);
    std::vector<uint32_t> kill_at;
    for (int k = 0; k < KILLED; ++k) kill_at.push_back(std::uniform_int_distribution<uint32_t>(0, RECORDS - 1)(random));

    TSTREAMSAMPLE s{};
    for (uint32_t seq = 0; seq < RECORDS; ++seq) {
        for (int k = 0; k < KILLED; ++k)
            if (kill_at[k] == seq) kill_and_reap(children[killed[k]]);
        fill_record(s, 0, seq);
        ds_Write(writer, &s, sizeof s);
        if (seq % 100 == 0) std::this_thread::sleep_for(microseconds(200));
    }
    for (int c = 0; c < CHILDREN; ++c) {
        if (std::find(killed.begin(), killed.end(), c) == killed.end()) {
            EXPECT_EQ(wait_for(children[c]), 0) << c;
        }
    }

    // The killed readers' slots stay taken in the tail map; a new reader gets
    // a free slot, never one of theirs.
    RegionWords words(dir.file("s"));
    uint32_t dead_bits = 0;
    for (int k = 0; k < KILLED; ++k) dead_bits |= 1u << run->slots[killed[k]];
    EXPECT_EQ(words.tail_map() & dead_bits, dead_bits);
    QVHANDLE newcomer = ds_Open(name.c_str());
    ASSERT_NE(newcomer, nullptr);
    EXPECT_EQ(dead_bits & (1u << ds_TailIs(newcomer)), 0u);
    fill_record(s, 1, 0);
    ds_Write(writer, &s, sizeof s);
    TSTREAMSAMPLE got{};
    EXPECT_TRUE(record_intact(got, ds_Read(newcomer, &got)));
    ds_Close(newcomer);
    ds_Close(writer);
}

// The inode of this process's mapping of FILE, from /proc/self/maps.
uint64_t mapped_inode(const std::string& file) {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        if (!line.ends_with(" " + file)) continue;
        std::istringstream fields(line);
        std::string range, perms, offset, device;
        uint64_t inode = 0;
        fields >> range >> perms >> offset >> device >> inode;
        return inode;
    }
    return 0;
}

// Whether FILE, if it exists, is a whole laid-out region: what every opener
// must find under the final name at any moment.
bool absent_or_laid_out(const std::string& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;
    struct stat st {};
    TREGIONHEADER header{};
    const bool read = ::fstat(fd, &st) == 0 && ::pread(fd, &header, 84, 0) == 84;
    ::close(fd);
    return read && st.st_size == STANDARD_REGION_SIZE && header.DATAOFFSET == REGION_HEADER_SIZE &&
           header.NODES == STANDARD_NODES && header.NODESIZE == STANDARD_NODESIZE;
}

TEST(KilledProcesses, CreatorsKilledDuringCreationLeaveNoHalfMadeRegion) {
    auto random = seeded("creator kill times");
    constexpr int ROUNDS = 12, CREATORS = 8;
    size_t temporaries_left = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        TempDir dir;
        const std::string name = dir.stream("race"), file = dir.file("race");
        Shared<std::atomic<bool>> done;
        pid_t watcher = spawn([&] {
            while (!done->load())
                if (!absent_or_laid_out(file)) return 1;
            return 0;
        });
        Shared<std::array<std::atomic<uint64_t>, CREATORS>> inodes;
        std::vector<pid_t> creators;
        for (int c = 0; c < CREATORS; ++c) {
            creators.push_back(spawn([&, c] {
                QVHANDLE h = ds_Open(name.c_str());
                if (h == nullptr) return 2;
                if (ds_HeadPos(h) < 3 || std::strncmp(ds_XMLHeader(h), "<streamsample>", 14) != 0) return 3;
                (*inodes)[c] = mapped_inode(file);
                ds_Close(h);
                return 0;
            }));
        }
        std::set<pid_t> killed;
        for (pid_t c : creators) {
            if (random() % 2 != 0) continue;
            std::this_thread::sleep_for(microseconds(random() % 1500));
            ::kill(c, SIGKILL);
            killed.insert(c);
        }
        struct stat published {};
        for (int c = 0; c < CREATORS; ++c) {
            const int status = wait_for(creators[c]);
            if (status == 128 + SIGKILL && killed.count(creators[c]) != 0) continue;
            EXPECT_EQ(status, 0) << "round " << round;
            // Every surviving opener mapped the one file now under the name.
            ASSERT_EQ(::stat(file.c_str(), &published), 0);
            EXPECT_EQ((*inodes)[c], published.st_ino) << "round " << round;
        }
        done->store(true);
        EXPECT_EQ(wait_for(watcher), 0) << "a half-made file appeared under the final name, round " << round;
        EXPECT_TRUE(absent_or_laid_out(file));
        for (auto& entry : std::filesystem::directory_iterator(dir.path()))
            temporaries_left += entry.path().filename().string().starts_with(".quorvel-");
    }
    // A creator killed between making its temporary file and removing it
    // leaves that file behind under its temporary name; nobody ever opens it.
    RecordProperty("temporaries left by killed creators", std::to_string(temporaries_left));
    std::printf("temporaries left by killed creators: %zu\n", temporaries_left);
}

}  // namespace
}  // namespace quorvel
