// The floor a stream's copying and zero-copy readers are held against: the
// bare seqlock ring of the stream's own nodes (bare_ring.h) in memory the
// processes share. The writer never waits; a reader copies the record out,
// or reads the probe in place and then checks that the node still holds it.
// Any number of readers, each keeping its position to itself.
#include <sys/mman.h>

#include <stdexcept>

#include "bare_ring.h"
#include "channel.h"

namespace qvbench {

namespace {

class seqlock_sender : public channel_sender {
public:
    explicit seqlock_sender(bare_ring ring) : writer_(ring) {}
    void send(const TSTREAMSAMPLE& record) override { writer_.write(&record, sizeof record); }

private:
    bare_ring_writer writer_;
};

class seqlock_receiver : public channel_receiver {
public:
    seqlock_receiver(bare_ring ring, wait_mode mode) : reader_(ring), mode_(mode) {}
    bool receive(TSTREAMSAMPLE& record) override {
        if (mode_ != wait_mode::zero_copy) return reader_.read(&record, sizeof record);
        for (;;) {
            const char* at = reader_.peek();
            if (at == nullptr) return false;
            const probe p = probe_at(at);
            if (reader_.still_there()) {
                stamp(record, p);
                return true;
            }
        }
    }

private:
    bare_ring_reader reader_;
    wait_mode mode_;
};

class seqlock_channel : public channel {
public:
    explicit seqlock_channel(wait_mode mode) : mode_(mode) {
        void* p = mmap(nullptr, bare_ring::BYTES, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::runtime_error("mmap of the bare ring failed");
        mapping_ = p;
    }
    ~seqlock_channel() override { munmap(mapping_, bare_ring::BYTES); }
    std::unique_ptr<channel_sender> open_sender() override {
        return std::make_unique<seqlock_sender>(bare_ring(mapping_));
    }
    std::unique_ptr<channel_receiver> open_receiver(int) override {
        return std::make_unique<seqlock_receiver>(bare_ring(mapping_), mode_);
    }

private:
    wait_mode mode_;
    void* mapping_ = nullptr;
};

}  // namespace

std::unique_ptr<channel> make_seqlock_channel(const channel_place&, wait_mode mode) {
    return std::make_unique<seqlock_channel>(mode);
}

}  // namespace qvbench
