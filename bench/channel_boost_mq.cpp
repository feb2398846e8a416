// Boost.Interprocess message_queue: a queue of 64 records in shared memory,
// guarded by a process-shared mutex and condition variables. A polling reader
// uses try_receive.
#include "channel.h"

#include <boost/interprocess/ipc/message_queue.hpp>

namespace qvbench {

namespace {

namespace bip = boost::interprocess;

class boost_sender : public channel_sender {
public:
    explicit boost_sender(const std::string& name) : queue_(bip::open_only, name.c_str()) {}
    // Blocks while 64 records are waiting, so a slow reader holds the writer back. The equal
    // priority 0 keeps records in the order sent.
    void send(const TSTREAMSAMPLE& record) override { queue_.send(&record, sizeof record, 0); }

private:
    bip::message_queue queue_;
};

class boost_receiver : public channel_receiver {
public:
    boost_receiver(const std::string& name, wait_mode mode) : queue_(bip::open_only, name.c_str()), mode_(mode) {}
    // The buffer must hold the queue's maximum message size, or Boost throws; both are
    // sizeof(TSTREAMSAMPLE). Modes other than polling block here.
    bool receive(TSTREAMSAMPLE& record) override {
        bip::message_queue::size_type size = 0;
        unsigned priority = 0;
        if (mode_ == wait_mode::polling) return queue_.try_receive(&record, sizeof record, size, priority);
        queue_.receive(&record, sizeof record, size, priority);
        return true;
    }

private:
    bip::message_queue queue_;
    wait_mode mode_;
};

class boost_channel : public named_channel<boost_sender, boost_receiver> {
public:
    boost_channel(std::string name, wait_mode mode) : named_channel(std::move(name), mode) {
        // create_only throws if the name exists, so a queue left by an earlier run is removed
        // first.
        bip::message_queue::remove(name_.c_str());
        // The temporary only unmaps when it dies. The named queue stays for the ends, whose
        // open_only needs it to exist already.
        bip::message_queue(bip::create_only, name_.c_str(), 64, sizeof(TSTREAMSAMPLE));
    }
    ~boost_channel() override { bip::message_queue::remove(name_.c_str()); }
};

}  // namespace

std::unique_ptr<channel> make_boost_mq_channel(const channel_place& place, wait_mode mode) {
    return std::make_unique<boost_channel>("quorvel-bench-" + place.tag, mode);
}

}  // namespace qvbench
