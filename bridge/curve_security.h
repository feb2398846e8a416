// CURVE on the bridge's sockets: a publisher's two sockets as CURVE servers
// that let in only the public keys they are given, through ZeroMQ's ZAP
// protocol (answered by zap_handler, on the publisher's request thread); a
// subscriber's two sockets as CURVE clients of the publisher's key. All of a
// connection is then encrypted and authenticated, both ways.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <zmq.hpp>

#include "curve_keys.h"

namespace quorvel::bridge {

// Before bind: SOCKET takes CURVE connections only, authenticated through ZAP.
void make_curve_server(zmq::socket_t& socket, const curve_key_pair& keys);
// Before connect: SOCKET speaks CURVE to the server of SERVER_PUBLIC_KEY (Z85).
void make_curve_client(zmq::socket_t& socket, const curve_key_pair& keys, const std::string& server_public_key);

// Answers ZeroMQ's authentication requests for every CURVE server socket
// of its context: a peer whose public key is among ALLOWED (Z85) is let in,
// any other refused (status 400), and counted.
class zap_handler {
public:
    zap_handler(zmq::context_t& context, const std::vector<std::string>& allowed);
    zmq::socket_t& socket() { return socket_; }
    // Answers every request waiting, without waiting for more.
    void answer_waiting();
    uint64_t refused() const { return refused_.load(std::memory_order_relaxed); }

private:
    zmq::socket_t socket_;
    std::set<std::array<uint8_t, 32>> allowed_;
    std::atomic<uint64_t> refused_{0};
};

}  // namespace quorvel::bridge
