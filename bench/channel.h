// A way of carrying one 2604-byte record from a writer process to reader
// processes, as the process harness drives every candidate: Quorvel, the
// cache-line floor, and the kernel and library channels a user might pick
// instead. A channel is made in the harness before it forks; the writer
// process then opens its sender and each reader process its receiver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quorvel32.h"

namespace qvbench {

// What the harness stores in a record's data area: the sequence number and
// the CLOCK_MONOTONIC ns at which the record was meant to be sent.
struct probe {
    uint64_t seq;
    uint64_t intended_ns;
};
inline constexpr uint64_t STOP_SEQ = ~uint64_t{0};

inline probe probe_of(const TSTREAMSAMPLE& record) {
    probe p;
    __builtin_memcpy(&p, record.BUF.BUFC, sizeof p);
    return p;
}
inline void stamp(TSTREAMSAMPLE& record, const probe& p) { __builtin_memcpy(record.BUF.BUFC, &p, sizeof p); }

// Whether a reader waits inside the channel for the next record, or asks and
// is told "nothing yet"; a polling reader that takes the record where the
// channel keeps it and reads only the probe, copying nothing else out; and a
// polling reader that copies out as many records as there are in one call.
enum class wait_mode { blocking, polling, zero_copy, batch };

inline const char* name_of(wait_mode mode) {
    switch (mode) {
        case wait_mode::blocking: return "blocking";
        case wait_mode::polling: return "busy-poll";
        case wait_mode::zero_copy: return "zero-copy poll";
        case wait_mode::batch: return "batch poll";
    }
    return "";
}

// Reads the probe of a record in place, as a zero-copy reader reads a field.
inline probe probe_at(const void* record) {
    probe p;
    __builtin_memcpy(&p, static_cast<const char*>(record) + offsetof(TSTREAMSAMPLE, BUF.BUFC), sizeof p);
    return p;
}

class channel_sender {
public:
    virtual ~channel_sender() = default;
    virtual void send(const TSTREAMSAMPLE& record) = 0;
    // Whether the readers can be reached yet (a channel whose peers find
    // each other asynchronously says no until they have).
    virtual bool connected() { return true; }
};

class channel_receiver {
public:
    virtual ~channel_receiver() = default;
    // Blocking: waits for a record. Polling: false when none has arrived.
    // Zero-copy: as polling, storing only the record's probe into RECORD.
    virtual bool receive(TSTREAMSAMPLE& record) = 0;
};

class channel {
public:
    virtual ~channel() = default;
    virtual std::unique_ptr<channel_sender> open_sender() = 0;
    virtual std::unique_ptr<channel_receiver> open_receiver(int reader) = 0;
};

// A channel whose ends find each other by a name: each end is built from
// the name (a receiver also from the wait mode).
template <class Sender, class Receiver>
class named_channel : public channel {
public:
    named_channel(std::string name, wait_mode mode) : name_(std::move(name)), mode_(mode) {}
    std::unique_ptr<channel_sender> open_sender() override { return std::make_unique<Sender>(name_); }
    std::unique_ptr<channel_receiver> open_receiver(int) override { return std::make_unique<Receiver>(name_, mode_); }

protected:
    std::string name_;
    wait_mode mode_;
};

// Where a channel may keep what it needs (sockets, streams) and a tag that
// makes its names unique in the machine.
struct channel_place {
    std::string dir;
    std::string tag;
};

// A candidate: its name in the tables, the modes it offers, and how to make
// one. MAX_READERS above 1: it delivers every record to every reader.
struct channel_kind {
    std::string name;
    std::vector<wait_mode> modes;
    int max_readers;
    std::unique_ptr<channel> (*make)(const channel_place& place, wait_mode mode);
};

std::unique_ptr<channel> make_quorvel_channel(const channel_place& place, wait_mode mode);
std::unique_ptr<channel> make_cacheline_channel(const channel_place& place, wait_mode mode);
std::unique_ptr<channel> make_seqlock_channel(const channel_place& place, wait_mode mode);
std::unique_ptr<channel> make_pipe_channel(const channel_place& place, wait_mode mode);
std::unique_ptr<channel> make_seqpacket_channel(const channel_place& place, wait_mode mode);
std::unique_ptr<channel> make_mqueue_channel(const channel_place& place, wait_mode mode);
#ifdef QVBENCH_HAVE_BOOST
std::unique_ptr<channel> make_boost_mq_channel(const channel_place& place, wait_mode mode);
std::unique_ptr<channel> make_spsc_channel(const channel_place& place, wait_mode mode);
#endif
#ifdef QVBENCH_HAVE_ZMQ
std::unique_ptr<channel> make_zmq_channel(const channel_place& place, wait_mode mode);
#endif
#ifdef QVBENCH_HAVE_ICEORYX
std::unique_ptr<channel> make_iceoryx_channel(const channel_place& place, wait_mode mode);
// Starts the iceoryx daemon the channel needs, its threads on core CPU, and
// stops it when destroyed.
class iceoryx_daemon {
public:
    explicit iceoryx_daemon(int cpu);
    ~iceoryx_daemon();
    bool running() const { return pid_ > 0; }

private:
    int pid_ = -1;
};
#endif

}  // namespace qvbench
