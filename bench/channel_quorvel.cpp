// Quorvel itself: a stream under the harness's directory, written with
// ds_Write and read with ds_Read, exactly as a caller of the C interface
// does; a zero-copy reader takes the node's address with ds_ReadPtr and
// reads the probe's fields there. A reader polls; the library has nothing to
// block on.
#include "channel.h"

#include <stdexcept>

namespace qvbench {

namespace {

class quorvel_sender : public channel_sender {
public:
    explicit quorvel_sender(const std::string& name) : handle_(ds_Open(name.c_str())) {
        if (handle_ == nullptr) throw std::runtime_error("ds_Open failed for " + name);
    }
    ~quorvel_sender() override { ds_Close(handle_); }
    void send(const TSTREAMSAMPLE& record) override { ds_Write(handle_, &record, sizeof record); }

private:
    QVHANDLE handle_;
};

class quorvel_receiver : public channel_receiver {
public:
    quorvel_receiver(const std::string& name, wait_mode mode) : handle_(ds_Open(name.c_str())), mode_(mode) {
        if (handle_ == nullptr) throw std::runtime_error("ds_Open failed for " + name);
    }
    ~quorvel_receiver() override { ds_Close(handle_); }
    bool receive(TSTREAMSAMPLE& record) override {
        if (mode_ != wait_mode::zero_copy) return ds_Read(handle_, &record) != 0;
        QVHANDLE payload = nullptr;
        if (ds_ReadPtr(handle_, &payload) == 0) return false;
        stamp(record, probe_at(payload));
        return true;
    }

private:
    QVHANDLE handle_;
    wait_mode mode_;
};

}  // namespace

std::unique_ptr<channel> make_quorvel_channel(const channel_place& place, wait_mode mode) {
    return std::make_unique<named_channel<quorvel_sender, quorvel_receiver>>(place.dir + "/quorvel-" + place.tag, mode);
}

}  // namespace qvbench
