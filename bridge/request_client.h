// The subscriber's side of the request socket: asks a publisher (streams,
// describe, probes) and waits a bounded time for the answer, refusing
// whatever comes back that is no such reply, and notices a publisher that
// stopped answering.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <zmq.hpp>

#include "messages.h"

namespace quorvel::bridge {

class request_client {
public:
    // SAY takes each notable event as a line; REJECTED counts what came
    // back malformed or foreign.
    request_client(zmq::context_t& context, std::string endpoint, std::function<void(const std::string&)> say,
                   std::atomic<uint64_t>& rejected);

    // Connects (ZeroMQ keeps reconnecting on its own); throws bridge_error
    // for an endpoint it cannot use. With CURVE set (make_curve_client)
    // before, a handshake the publisher refuses is said once.
    void connect();
    const std::string& endpoint() const { return endpoint_; }
    zmq::socket_t& socket() { return socket_; }

    // Sends REQUEST and waits up to TIMEOUT for a reply named NAME, setting
    // ARRIVED_NS to when it came. Replies of other names that come meanwhile
    // are late answers to earlier requests and are dropped.
    std::optional<frames> ask(const frames& request, std::string_view name, std::chrono::milliseconds timeout,
                              const std::atomic<bool>& stop, int64_t& arrived_ns);

    // The publisher's streams, and one stream's description; nothing when
    // it did not answer in time or answered what cannot be used (counted).
    // TIMEOUT: how long to wait for the answer.
    std::optional<streams_answer> streams(const std::atomic<bool>& stop,
                                          std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));
    std::optional<describe_answer> describe(const std::string& name, const std::atomic<bool>& stop,
                                            std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));

    // Sends without waiting; false when not connected.
    bool send(const frames& request);
    // Takes one reply without waiting, counting a malformed one.
    bool receive(frames& reply);

    // A usable answer came at ARRIVED_NS.
    void answered(int64_t arrived_ns) { last_answer_ns_ = arrived_ns; }
    // Says once when the publisher stops answering, and once when it answers
    // again; says what ZeroMQ tells of a failed handshake.
    void note_silence();
    // Whether the publisher answers again after note_silence found it
    // silent; true once for each such return.
    bool answers_again() { return std::exchange(came_back_, false); }

private:
    void note_handshakes();

    zmq::socket_t socket_;
    zmq::socket_t monitor_;
    std::string handshake_said_;
    std::string endpoint_;
    std::function<void(const std::string&)> say_;
    std::atomic<uint64_t>& rejected_;
    frames request_;
    int64_t last_answer_ns_ = 0;
    bool silence_reported_ = false;
    bool came_back_ = false;
};

}  // namespace quorvel::bridge
