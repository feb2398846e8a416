// Quorvel itself: a stream under the harness's directory, written with
// ds_Write and read with ds_Read, exactly as a caller of the C interface
// does; a zero-copy reader takes the node's address with ds_ReadPtr and
// reads the probe's fields there; a batch reader copies out all there is, up
// to 64 records, with the C++ core's read_batch and hands them out one by one.
// A reader polls; the library has nothing to block on.
#include "channel.h"

#include <stdexcept>
#include <vector>

#include "uadrtl.h"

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

class quorvel_batch_receiver : public channel_receiver {
public:
    explicit quorvel_batch_receiver(const std::string& name) : handle_(quorvel::open_stream(name.c_str())), rows_(64) {}
    bool receive(TSTREAMSAMPLE& record) override {
        if (next_ == filled_) {
            filled_ = handle_->read_batch(rows_.data(), sizeof(TSTREAMSAMPLE), rows_.size());
            next_ = 0;
            if (filled_ == 0) return false;
        }
        // The record is already copied out: the caller reads its probe.
        stamp(record, probe_of(rows_[next_++]));
        return true;
    }

private:
    std::unique_ptr<quorvel::TMMFHANDLE> handle_;
    std::vector<TSTREAMSAMPLE> rows_;
    size_t filled_ = 0, next_ = 0;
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

// The batch reader needs the C++ core; the others only the C interface.
class quorvel_channel : public named_channel<quorvel_sender, quorvel_receiver> {
public:
    using named_channel::named_channel;
    std::unique_ptr<channel_receiver> open_receiver(int reader) override {
        if (mode_ == wait_mode::batch) return std::make_unique<quorvel_batch_receiver>(name_);
        return named_channel::open_receiver(reader);
    }
};

std::unique_ptr<channel> make_quorvel_channel(const channel_place& place, wait_mode mode) {
    return std::make_unique<quorvel_channel>(place.dir + "/quorvel-" + place.tag, mode);
}

}  // namespace qvbench
