// iceoryx 2.0: an untyped publisher and subscriber on one service, through
// chunks of the daemon's shared memory pools. The writer loans a chunk,
// copies the record in and publishes it; a reader takes a chunk, copies the
// record out and releases it, so both ends do the same copies as ds_Write
// and ds_Read; a zero-copy reader reads the probe in the chunk and copies
// nothing out. The reader polls: take() never waits.
#include "channel.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "iceoryx_hoofs/log/logmanager.hpp"
#include "iceoryx_posh/popo/untyped_publisher.hpp"
#include "iceoryx_posh/popo/untyped_subscriber.hpp"
#include "iceoryx_posh/runtime/posh_runtime.hpp"

namespace qvbench {

namespace {

// Each process registers with the daemon once, under a name of its own.
void join_daemon() {
    static const bool joined = [] {
        iox::log::LogManager::GetLogManager().SetDefaultLogLevel(iox::log::LogLevel::kWarn);
        const std::string name = "quorvel-bench-" + std::to_string(::getpid());
        iox::runtime::PoshRuntime::initRuntime(iox::RuntimeName_t(iox::cxx::TruncateToCapacity, name.c_str()));
        return true;
    }();
    (void)joined;
}

iox::capro::ServiceDescription service_of(const std::string& tag) {
    return {"QuorvelBench", iox::capro::IdString_t(iox::cxx::TruncateToCapacity, tag.c_str()), "Record"};
}

class iceoryx_sender : public channel_sender {
public:
    explicit iceoryx_sender(const std::string& tag) : publisher_((join_daemon(), service_of(tag))) {}
    void send(const TSTREAMSAMPLE& record) override {
        publisher_.loan(sizeof record).and_then([&](void* payload) {
            std::memcpy(payload, &record, sizeof record);
            publisher_.publish(payload);
        });
    }
    // The daemon matches publisher and subscribers asynchronously.
    bool connected() override { return publisher_.hasSubscribers(); }

private:
    iox::popo::UntypedPublisher publisher_;
};

class iceoryx_receiver : public channel_receiver {
public:
    iceoryx_receiver(const std::string& tag, wait_mode mode)
        : subscriber_((join_daemon(), service_of(tag))), mode_(mode) {}
    bool receive(TSTREAMSAMPLE& record) override {
        bool got = false;
        subscriber_.take().and_then([&](const void* payload) {
            if (mode_ == wait_mode::zero_copy)
                stamp(record, probe_at(payload));
            else
                std::memcpy(&record, payload, sizeof record);
            subscriber_.release(payload);
            got = true;
        });
        return got;
    }

private:
    iox::popo::UntypedSubscriber subscriber_;
    wait_mode mode_;
};

}  // namespace

std::unique_ptr<channel> make_iceoryx_channel(const channel_place& place, wait_mode mode) {
    return std::make_unique<named_channel<iceoryx_sender, iceoryx_receiver>>(place.tag, mode);
}

iceoryx_daemon::iceoryx_daemon(int cpu) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The daemon goes when the harness goes, however it ends, and it and
        // its threads run on CPU alone.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        cpu_set_t daemon;
        CPU_ZERO(&daemon);
        CPU_SET(cpu, &daemon);
        sched_setaffinity(0, sizeof daemon, &daemon);
        const int quiet = ::open("/dev/null", O_WRONLY);
        ::dup2(quiet, 1);
        ::dup2(quiet, 2);
        ::execlp("iox-roudi", "iox-roudi", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    pid_ = pid;
    // The daemon takes a moment to lay out its memory pools; a runtime that
    // registers earlier waits for it anyway, this only keeps that quiet.
    if (pid_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(800));
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;
}

iceoryx_daemon::~iceoryx_daemon() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGINT);
    // A daemon that does not stop within two seconds of being asked is stuck
    // (its memory pools were damaged): end it.
    for (int i = 0; i < 200; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

}  // namespace qvbench
