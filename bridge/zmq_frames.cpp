#include "zmq_frames.h"

#include <array>

#include "message_layout.h"

namespace quorvel::bridge {

received receive_message(zmq::socket_t& socket, frames& message, std::string* address) {
    message.clear();
    zmq::message_t part;
    if (!socket.recv(part, zmq::recv_flags::dontwait)) return received::nothing;
    bool too_many = false;
    if (address) address->clear();
    for (;;) {
        // A frame that came over the wire carries its connection's properties.
        if (address && address->empty())
            if (const char* from = zmq_msg_gets(part.handle(), "Peer-Address")) address->assign(from);
        if (message.size() < MAX_FRAMES)
            message.emplace_back(static_cast<const char*>(part.data()), part.size());
        else
            too_many = true;
        if (!part.more()) break;
        // The rest of a message is there once its first frame is.
        (void)socket.recv(part, zmq::recv_flags::none);
    }
    if (too_many) {
        message.clear();
        return received::too_many_frames;
    }
    return received::message;
}

bool send_message(zmq::socket_t& socket, std::span<const std::string_view> parts) {
    size_t left = parts.size();
    for (std::string_view part : parts) {
        --left;
        const auto flags = left > 0 ? zmq::send_flags::sndmore | zmq::send_flags::dontwait : zmq::send_flags::dontwait;
        // Only the first frame can meet a full queue: ZeroMQ queues the
        // others of a message it has begun. A ROUTER told to route every
        // message refuses one to a peer gone (EHOSTUNREACH): not sent either.
        try {
            if (!socket.send(zmq::const_buffer(part.data(), part.size()), flags)) return false;
        } catch (const zmq::error_t&) {
            return false;
        }
    }
    return true;
}

bool send_message(zmq::socket_t& socket, const frames& message, std::string_view first) {
    std::array<std::string_view, MAX_FRAMES + 1> parts;
    if (message.size() > MAX_FRAMES) return false;
    size_t n = 0;
    if (!first.empty()) parts[n++] = first;
    for (const std::string& frame : message) parts[n++] = frame;
    return send_message(socket, std::span<const std::string_view>(parts.data(), n));
}

void apply_common_options(zmq::socket_t& socket) {
    socket.set(zmq::sockopt::linger, 0);
    socket.set(zmq::sockopt::maxmsgsize, MAX_FRAME_BYTES);
    // No ZeroMQ heartbeats: with them libzmq 4.3.4 aborts under a flood of
    // peers (assertion !_io_error) or a full queue (_input_stopped). The
    // kernel notices a vanished peer instead: keepalive probes on an idle
    // connection, and a bound on unacknowledged data on a busy one.
    socket.set(zmq::sockopt::tcp_keepalive, 1);
    socket.set(zmq::sockopt::tcp_keepalive_idle, 1);
    socket.set(zmq::sockopt::tcp_keepalive_intvl, 1);
    socket.set(zmq::sockopt::tcp_keepalive_cnt, 3);
    // Data unacknowledged for 2 s: the link is taken as dead, and the
    // connecting side connects again.
    socket.set(zmq::sockopt::tcp_maxrt, 2000);
    // IPv6 endpoints as well as IPv4 ones.
    socket.set(zmq::sockopt::ipv6, 1);
    // A connection attempt given up after half a second, the next one
    // within half a second more: through a partition a new SYN goes at
    // least once a second instead of at the kernel's doubling intervals
    // (1, 3, 7, 15 s ...), so the data flow again within about a second of
    // the link coming back, however long it was cut.
    socket.set(zmq::sockopt::connect_timeout, 500);
    socket.set(zmq::sockopt::reconnect_ivl, 100);
    socket.set(zmq::sockopt::reconnect_ivl_max, 500);
}

std::string reachable_data_endpoint(const std::string& data_endpoint, const std::string& request_endpoint) {
    constexpr std::string_view TCP = "tcp://";
    if (!data_endpoint.starts_with(TCP) || !request_endpoint.starts_with(TCP)) return data_endpoint;
    const size_t data_colon = data_endpoint.rfind(':');
    const size_t request_colon = request_endpoint.rfind(':');
    if (data_colon == std::string::npos || request_colon == std::string::npos || data_colon < TCP.size() ||
        request_colon < TCP.size())
        return data_endpoint;
    const std::string host = request_endpoint.substr(TCP.size(), request_colon - TCP.size());
    return std::string(TCP) + host + data_endpoint.substr(data_colon);
}

}  // namespace quorvel::bridge
