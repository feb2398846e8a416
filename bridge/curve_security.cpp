/*
 * Sets the CURVE options on server and client sockets and decides which client keys a server
 * accepts. ZeroMQ passes each handshake's key to zap_handler over an in-process endpoint, and
 * answer_waiting compares it with the set decoded at construction. That set does not change
 * afterwards; only the refusal counter does, and it is atomic so that another thread may read it.
 */
#include "curve_security.h"

#include <cstring>

#include "bridge_error.h"
#include "messages.h"
#include "zmq_frames.h"

namespace quorvel::bridge {

namespace {

// The one domain the bridge's servers ask ZAP about.
constexpr const char* ZAP_DOMAIN = "quorvel";
// Where ZeroMQ sends the requests of every socket of the context (ZAP, RFC 27).
constexpr const char* ZAP_ENDPOINT = "inproc://zeromq.zap.01";

// ZAP delivers a key as 32 raw bytes, so the allowed keys are kept in that form. The length is
// checked first because decoding writes four bytes for every five characters: 40 give exactly 32,
// more would overrun the array.
std::array<uint8_t, 32> decoded(const std::string& z85) {
    std::array<uint8_t, 32> key{};
    if (z85.size() != 40 || zmq_z85_decode(key.data(), z85.c_str()) == nullptr)
        throw bridge_error("not a public key: " + z85);
    return key;
}

}  // namespace

void make_curve_server(zmq::socket_t& socket, const curve_key_pair& keys) {
    socket.set(zmq::sockopt::curve_server, true);
    socket.set(zmq::sockopt::curve_secretkey, keys.secret_key);
    socket.set(zmq::sockopt::zap_domain, ZAP_DOMAIN);
}

void make_curve_client(zmq::socket_t& socket, const curve_key_pair& keys, const std::string& server_public_key) {
    socket.set(zmq::sockopt::curve_serverkey, server_public_key);
    socket.set(zmq::sockopt::curve_publickey, keys.public_key);
    socket.set(zmq::sockopt::curve_secretkey, keys.secret_key);
}

zap_handler::zap_handler(zmq::context_t& context, const std::vector<std::string>& allowed)
    : socket_(context, zmq::socket_type::rep) {
    for (const std::string& key : allowed) allowed_.insert(decoded(key));
    // Unsent replies must not hold up closing the context.
    socket_.set(zmq::sockopt::linger, 0);
    try {
        // An in-process name can be bound once per context, so a second handler in the same
        // context throws here.
        socket_.bind(ZAP_ENDPOINT);
    } catch (const zmq::error_t& e) {
        throw bridge_error(std::string("cannot start authentication: ") + e.what());
    }
}

void zap_handler::answer_waiting() {
    frames request;
    frames reply(6);
    while (receive_message(socket_, request) != received::nothing) {
        // version, request id, domain, address, identity, mechanism, credentials...
        const bool well_formed = request.size() >= 6 && request[0] == "1.0";
        bool allowed = false;
        // Six leading frames plus one credential, the client's raw key. Another mechanism or a key
        // of another length stays refused.
        if (well_formed && request[5] == "CURVE" && request.size() == 7 && request[6].size() == 32) {
            std::array<uint8_t, 32> key;
            std::memcpy(key.data(), request[6].data(), 32);
            allowed = allowed_.count(key) != 0;
        }
        if (!allowed) refused_.fetch_add(1, std::memory_order_relaxed);
        // A REP socket must answer whatever it took.
        reply[0] = "1.0";
        // The request id is echoed so that ZeroMQ can match the answer to its handshake.
        reply[1] = request.size() >= 2 ? request[1] : "";
        reply[2] = allowed ? "200" : "400";
        reply[3] = allowed ? "OK" : "key not allowed";
        reply[4] = "";
        reply[5] = "";
        send_message(socket_, reply);
    }
}

}  // namespace quorvel::bridge
