// POSIX message queues: one queue of at most ten 2604-byte messages (the
// kernel's default limit for unprivileged users), made before the fork and
// unlinked by the harness when done. A polling reader opens it O_NONBLOCK.
#include "channel.h"

#include <fcntl.h>
#include <mqueue.h>

#include <stdexcept>

namespace qvbench {

namespace {

class mqueue_sender : public channel_sender {
public:
    explicit mqueue_sender(const std::string& name) : queue_(mq_open(name.c_str(), O_WRONLY)) {
        if (queue_ == static_cast<mqd_t>(-1)) throw std::runtime_error("mq_open failed for " + name);
    }
    ~mqueue_sender() override { mq_close(queue_); }
    void send(const TSTREAMSAMPLE& record) override {
        mq_send(queue_, reinterpret_cast<const char*>(&record), sizeof record, 0);
    }

private:
    mqd_t queue_;
};

class mqueue_receiver : public channel_receiver {
public:
    mqueue_receiver(const std::string& name, wait_mode mode)
        : queue_(mq_open(name.c_str(), O_RDONLY | (mode == wait_mode::polling ? O_NONBLOCK : 0))) {
        if (queue_ == static_cast<mqd_t>(-1)) throw std::runtime_error("mq_open failed for " + name);
    }
    ~mqueue_receiver() override { mq_close(queue_); }
    bool receive(TSTREAMSAMPLE& record) override {
        // The buffer must hold the queue's whole message size.
        return mq_receive(queue_, reinterpret_cast<char*>(&record), sizeof record, nullptr) == sizeof record;
    }

private:
    mqd_t queue_;
};

class mqueue_channel : public named_channel<mqueue_sender, mqueue_receiver> {
public:
    mqueue_channel(std::string name, wait_mode mode) : named_channel(std::move(name), mode) {
        mq_attr attr{};
        attr.mq_maxmsg = 10;
        attr.mq_msgsize = sizeof(TSTREAMSAMPLE);
        const mqd_t q = mq_open(name_.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600, &attr);
        if (q == static_cast<mqd_t>(-1)) throw std::runtime_error("cannot create message queue " + name_);
        mq_close(q);
    }
    ~mqueue_channel() override { mq_unlink(name_.c_str()); }
};

}  // namespace

std::unique_ptr<channel> make_mqueue_channel(const channel_place& place, wait_mode mode) {
    return std::make_unique<mqueue_channel>("/quorvel-bench-" + place.tag, mode);
}

}  // namespace qvbench
