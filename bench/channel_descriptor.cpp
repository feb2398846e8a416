// The kernel's descriptor channels: a pipe, and a Unix domain socket pair of
// type SOCK_SEQPACKET (one record per message, in order, never lost). The
// descriptors are made before the fork; the writer keeps one end, the reader
// the other. A polling reader asks without waiting (O_NONBLOCK on its end of
// the pipe, MSG_DONTWAIT on the socket).
#include "channel.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace qvbench {

namespace {

enum class descriptor_kind { pipe, seqpacket };

class descriptor_sender : public channel_sender {
public:
    explicit descriptor_sender(int fd) : fd_(fd) {}
    void send(const TSTREAMSAMPLE& record) override {
        // 2604 bytes is below PIPE_BUF, so one write carries the whole record.
        while (::write(fd_, &record, sizeof record) < 0 && errno == EINTR) {
        }
    }

private:
    int fd_;
};

class descriptor_receiver : public channel_receiver {
public:
    descriptor_receiver(int fd, descriptor_kind kind, wait_mode mode) : fd_(fd), kind_(kind), mode_(mode) {
        if (kind_ == descriptor_kind::pipe && mode_ == wait_mode::polling)
            ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    }
    bool receive(TSTREAMSAMPLE& record) override {
        const ssize_t n = kind_ == descriptor_kind::seqpacket
                              ? ::recv(fd_, &record, sizeof record, mode_ == wait_mode::polling ? MSG_DONTWAIT : 0)
                              : ::read(fd_, &record, sizeof record);
        if (n == static_cast<ssize_t>(sizeof record)) return true;
        if (n <= 0) return false;
        // A pipe may in principle hand over part of a record: finish it.
        auto* bytes = reinterpret_cast<char*>(&record);
        size_t got = static_cast<size_t>(n);
        while (got < sizeof record) {
            const ssize_t more = ::read(fd_, bytes + got, sizeof record - got);
            if (more > 0) got += static_cast<size_t>(more);
        }
        return true;
    }

private:
    int fd_;
    descriptor_kind kind_;
    wait_mode mode_;
};

class descriptor_channel : public channel {
public:
    descriptor_channel(descriptor_kind kind, wait_mode mode) : kind_(kind), mode_(mode) {
        int fds[2];
        const int rc = kind == descriptor_kind::pipe ? ::pipe(fds) : ::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds);
        if (rc != 0) throw std::runtime_error("cannot make the descriptor pair");
        // A pipe reads at fds[0]; either end of a socket pair can send.
        read_fd_ = fds[0];
        write_fd_ = fds[1];
    }
    ~descriptor_channel() override {
        ::close(read_fd_);
        ::close(write_fd_);
    }
    std::unique_ptr<channel_sender> open_sender() override { return std::make_unique<descriptor_sender>(write_fd_); }
    std::unique_ptr<channel_receiver> open_receiver(int) override {
        return std::make_unique<descriptor_receiver>(read_fd_, kind_, mode_);
    }

private:
    descriptor_kind kind_;
    wait_mode mode_;
    int read_fd_ = -1;
    int write_fd_ = -1;
};

}  // namespace

std::unique_ptr<channel> make_pipe_channel(const channel_place&, wait_mode mode) {
    return std::make_unique<descriptor_channel>(descriptor_kind::pipe, mode);
}

std::unique_ptr<channel> make_seqpacket_channel(const channel_place&, wait_mode mode) {
    return std::make_unique<descriptor_channel>(descriptor_kind::seqpacket, mode);
}

}  // namespace qvbench
