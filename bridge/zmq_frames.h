// Sending and receiving whole multipart messages, and the socket settings
// every bridge socket shares.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include <zmq.hpp>

#include "messages.h"

namespace quorvel::bridge {

enum class received { nothing, message, too_many_frames };

// Takes one whole message from SOCKET into MESSAGE without waiting. A message
// of more than MAX_FRAMES frames is taken whole and dropped (too_many_frames).
// ADDRESS, when given, is set to the sending peer's network address as
// ZeroMQ tells it (empty when it tells none, as for ipc).
received receive_message(zmq::socket_t& socket, frames& message, std::string* address = nullptr);

// Sends the frames as one message without waiting; false when the socket
// would have had to wait (no peer, or a full queue), nothing then sent.
bool send_message(zmq::socket_t& socket, std::span<const std::string_view> parts);
inline bool send_message(zmq::socket_t& socket, std::initializer_list<std::string_view> parts) {
    return send_message(socket, std::span<const std::string_view>(parts.begin(), parts.size()));
}
// MESSAGE as written by messages.h, after FIRST when it is not empty (the
// peer's identity frame, for a ROUTER socket).
bool send_message(zmq::socket_t& socket, const frames& message, std::string_view first = {});

// No lingering at close, a cap on the size of what peers may send, IPv6,
// and TCP keepalive, so a peer that vanished is noticed and reconnected.
void apply_common_options(zmq::socket_t& socket);

// The address a subscriber connects to for data. The publisher binds its
// data socket on the host of its request socket, so for tcp:// that is the
// port of DATA_ENDPOINT at the host the subscriber reached the requests at
// (a wildcard bind reports 0.0.0.0); other transports as bound.
std::string reachable_data_endpoint(const std::string& data_endpoint, const std::string& request_endpoint);

}  // namespace quorvel::bridge
