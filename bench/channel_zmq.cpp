// ZeroMQ over ipc://: the reader binds a PULL socket in the harness's
// directory, the writer connects a PUSH socket. Each process makes its own
// context after the fork. A polling reader receives with ZMQ_DONTWAIT.
#include "channel.h"

#include <zmq.h>

#include <stdexcept>

namespace qvbench {

namespace {

class zmq_endpoint {
public:
    zmq_endpoint(int type, const std::string& address, bool bind)
        : context_(zmq_ctx_new()), linger_ms_(bind ? 0 : 2000) {
        socket_ = zmq_socket(context_, type);
        const int rc = bind ? zmq_bind(socket_, address.c_str()) : zmq_connect(socket_, address.c_str());
        if (rc != 0) throw std::runtime_error("zmq cannot reach " + address + ": " + zmq_strerror(zmq_errno()));
    }
    ~zmq_endpoint() {
        zmq_setsockopt(socket_, ZMQ_LINGER, &linger_ms_, sizeof linger_ms_);
        zmq_close(socket_);
        zmq_ctx_term(context_);
    }
    void* socket() const { return socket_; }

private:
    void* context_;
    void* socket_ = nullptr;
    // A sender's last records (the stop record among them) may still be
    // queued in its I/O thread when it closes: let them go out.
    int linger_ms_;
};

class zmq_sender : public channel_sender {
public:
    explicit zmq_sender(const std::string& address) : endpoint_(ZMQ_PUSH, address, false) {}
    void send(const TSTREAMSAMPLE& record) override { zmq_send(endpoint_.socket(), &record, sizeof record, 0); }

private:
    zmq_endpoint endpoint_;
};

class zmq_receiver : public channel_receiver {
public:
    zmq_receiver(const std::string& address, wait_mode mode) : endpoint_(ZMQ_PULL, address, true), mode_(mode) {}
    bool receive(TSTREAMSAMPLE& record) override {
        return zmq_recv(endpoint_.socket(), &record, sizeof record, mode_ == wait_mode::polling ? ZMQ_DONTWAIT : 0) ==
               static_cast<int>(sizeof record);
    }

private:
    zmq_endpoint endpoint_;
    wait_mode mode_;
};

}  // namespace

std::unique_ptr<channel> make_zmq_channel(const channel_place& place, wait_mode mode) {
    return std::make_unique<named_channel<zmq_sender, zmq_receiver>>("ipc://" + place.dir + "/zmq-" + place.tag, mode);
}

}  // namespace qvbench
