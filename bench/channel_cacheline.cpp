// The floor for any shared-memory hand-off: one cache line in memory shared
// by the processes, holding the probe and nothing else. The writer stores the
// send time, then publishes it with the sequence number; a reader spins on
// the sequence number. It carries 16 bytes, not the record, and keeps only
// the latest: what no channel between two cores can beat.
#include "channel.h"

#include <sys/mman.h>

#include <atomic>
#include <stdexcept>

namespace qvbench {

namespace {

struct alignas(64) shared_line {
    std::atomic<uint64_t> seq;
    std::atomic<uint64_t> intended_ns;
};
static_assert(sizeof(shared_line) == 64);
static_assert(std::atomic<uint64_t>::is_always_lock_free);

class line_sender : public channel_sender {
public:
    explicit line_sender(shared_line* line) : line_(line) {}
    void send(const TSTREAMSAMPLE& record) override {
        const probe p = probe_of(record);
        line_->intended_ns.store(p.intended_ns, std::memory_order_relaxed);
        // Publishes the time stored above; pairs with the reader's acquire.
        // Stored one up, so that 0 keeps meaning "nothing sent yet".
        line_->seq.store(p.seq + 1, std::memory_order_release);
    }

private:
    shared_line* line_;
};

class line_receiver : public channel_receiver {
public:
    explicit line_receiver(shared_line* line) : line_(line) {}
    bool receive(TSTREAMSAMPLE& record) override {
        const uint64_t seq = line_->seq.load(std::memory_order_acquire);
        if (seq == last_) return false;
        const uint64_t intended = line_->intended_ns.load(std::memory_order_relaxed);
        // A newer send between the two loads would pair the wrong time with
        // SEQ: take the pair only if the sequence number still stands.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (line_->seq.load(std::memory_order_relaxed) != seq) return false;
        last_ = seq;
        stamp(record, probe{seq - 1, intended});
        return true;
    }

private:
    shared_line* line_;
    uint64_t last_ = 0;
};

class cacheline_channel : public channel {
public:
    cacheline_channel() {
        void* p = mmap(nullptr, sizeof(shared_line), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::runtime_error("mmap of the shared line failed");
        line_ = new (p) shared_line{};
    }
    ~cacheline_channel() override { munmap(line_, sizeof(shared_line)); }
    std::unique_ptr<channel_sender> open_sender() override { return std::make_unique<line_sender>(line_); }
    std::unique_ptr<channel_receiver> open_receiver(int) override { return std::make_unique<line_receiver>(line_); }

private:
    shared_line* line_ = nullptr;
};

}  // namespace

std::unique_ptr<channel> make_cacheline_channel(const channel_place&, wait_mode) {
    return std::make_unique<cacheline_channel>();
}

}  // namespace qvbench
