// The floor for any shared-memory hand-off: a lossless queue of 16-byte
// probes in memory shared by the processes, one writer and one reader. Each
// slot carries its own sequence word, which the reader spins on, so a
// record costs the reader one cache line handed over from the writer's core
// (two slots share a line); the reader tells the writer how far it has
// read once every 64 records, on a line of its own. The writer waits for
// room rather than overwrite: every record arrives, flat out too, so the
// floor does the same work as a channel that loses nothing. It carries the
// probe, not the record: what no channel between two cores can beat.
#include "channel.h"

#include <sys/mman.h>

#include <atomic>
#include <cstddef>
#include <new>
#include <stdexcept>

namespace qvbench {

namespace {

// As many slots as the ring has nodes.
constexpr uint64_t SLOTS = 4096;
// The reader stores how far it has read once per this many records.
constexpr uint64_t TAKEN_EVERY = 64;
static_assert(SLOTS % TAKEN_EVERY == 0);

struct alignas(32) slot {
    // Record number + 1 once the slot holds that record (0: never written).
    // Stored with release after the probe; pairs with the reader's acquire
    // load in line_receiver::receive.
    std::atomic<uint64_t> ready;
    // The probe: relaxed, ordered by READY.
    std::atomic<uint64_t> seq;
    std::atomic<uint64_t> intended_ns;
};
static_assert(sizeof(slot) == 32);

struct shared_queue {
    // Records the reader is done with. Stored with release by the reader
    // after it has read them; pairs with the writer's acquire load before it
    // reuses their slots.
    alignas(64) std::atomic<uint64_t> taken;
    alignas(64) slot slots[SLOTS];
};
static_assert(offsetof(shared_queue, slots) == 64);
static_assert(std::atomic<uint64_t>::is_always_lock_free);

class line_sender : public channel_sender {
public:
    explicit line_sender(shared_queue* queue) : queue_(queue) {}
    void send(const TSTREAMSAMPLE& record) override {
        // Waits for room; pairs with the reader's release store of TAKEN.
        while (next_ - taken_ >= SLOTS) taken_ = queue_->taken.load(std::memory_order_acquire);
        const probe p = probe_of(record);
        slot& s = queue_->slots[next_ % SLOTS];
        s.seq.store(p.seq, std::memory_order_relaxed);
        s.intended_ns.store(p.intended_ns, std::memory_order_relaxed);
        // Publishes the probe stored above; pairs with the reader's acquire.
        s.ready.store(next_ + 1, std::memory_order_release);
        ++next_;
    }

private:
    shared_queue* queue_;
    uint64_t next_ = 0;   // the next record's number
    uint64_t taken_ = 0;  // TAKEN as last seen
};

class line_receiver : public channel_receiver {
public:
    explicit line_receiver(shared_queue* queue) : queue_(queue) {}
    bool receive(TSTREAMSAMPLE& record) override {
        slot& s = queue_->slots[next_ % SLOTS];
        // Pairs with the writer's release store of READY.
        if (s.ready.load(std::memory_order_acquire) != next_ + 1) return false;
        const probe p{s.seq.load(std::memory_order_relaxed), s.intended_ns.load(std::memory_order_relaxed)};
        ++next_;
        // Hands the slots read back; pairs with the writer's acquire load.
        if (next_ % TAKEN_EVERY == 0) queue_->taken.store(next_, std::memory_order_release);
        stamp(record, p);
        return true;
    }

private:
    shared_queue* queue_;
    uint64_t next_ = 0;
};

class cacheline_channel : public channel {
public:
    cacheline_channel() {
        void* p = mmap(nullptr, sizeof(shared_queue), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::runtime_error("mmap of the shared queue failed");
        queue_ = new (p) shared_queue{};
    }
    ~cacheline_channel() override { munmap(queue_, sizeof(shared_queue)); }
    std::unique_ptr<channel_sender> open_sender() override { return std::make_unique<line_sender>(queue_); }
    // One reader: the queue hands each record to one.
    std::unique_ptr<channel_receiver> open_receiver(int) override { return std::make_unique<line_receiver>(queue_); }

private:
    shared_queue* queue_ = nullptr;
};

}  // namespace

std::unique_ptr<channel> make_cacheline_channel(const channel_place&, wait_mode) {
    return std::make_unique<cacheline_channel>();
}

}  // namespace qvbench
