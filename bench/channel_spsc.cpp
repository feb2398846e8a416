// Boost.Lockfree spsc_queue: a single-producer, single-consumer ring of
// 4096 records (the ring size of a stream) placed in memory the processes
// share, one reader only. push copies a record in, pop copies it out; a
// zero-copy reader reads the probe in place through front() and then drops
// the record with pop(). Like a stream's writer, the writer never waits: a
// record that finds the queue full is dropped, and shows as lapped.
#include "channel.h"

#include <sys/mman.h>

#include <boost/lockfree/spsc_queue.hpp>
#include <new>
#include <stdexcept>

namespace qvbench {

namespace {

using record_queue = boost::lockfree::spsc_queue<TSTREAMSAMPLE, boost::lockfree::capacity<4096>>;

class spsc_sender : public channel_sender {
public:
    explicit spsc_sender(record_queue* queue) : queue_(queue) {}
    void send(const TSTREAMSAMPLE& record) override { (void)queue_->push(record); }

private:
    record_queue* queue_;
};

class spsc_receiver : public channel_receiver {
public:
    spsc_receiver(record_queue* queue, wait_mode mode) : queue_(queue), mode_(mode) {}
    bool receive(TSTREAMSAMPLE& record) override {
        if (mode_ != wait_mode::zero_copy) return queue_->pop(record);
        if (queue_->read_available() == 0) return false;
        stamp(record, probe_at(&queue_->front()));
        queue_->pop();
        return true;
    }

private:
    record_queue* queue_;
    wait_mode mode_;
};

class spsc_channel : public channel {
public:
    explicit spsc_channel(wait_mode mode) : mode_(mode) {
        void* p = mmap(nullptr, sizeof(record_queue), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::runtime_error("mmap of the spsc_queue failed");
        queue_ = new (p) record_queue();
    }
    ~spsc_channel() override {
        queue_->~record_queue();
        munmap(queue_, sizeof(record_queue));
    }
    std::unique_ptr<channel_sender> open_sender() override { return std::make_unique<spsc_sender>(queue_); }
    std::unique_ptr<channel_receiver> open_receiver(int) override {
        return std::make_unique<spsc_receiver>(queue_, mode_);
    }

private:
    wait_mode mode_;
    record_queue* queue_ = nullptr;
};

}  // namespace

std::unique_ptr<channel> make_spsc_channel(const channel_place&, wait_mode mode) {
    return std::make_unique<spsc_channel>(mode);
}

}  // namespace qvbench
