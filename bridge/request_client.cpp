/*
 * Requests go out on a DEALER socket and replies are told apart by the name in their first frame,
 * so late answers of other names drain away while a given reply is awaited. connect() comes before
 * the other calls, since it sets the socket's options and attaches the handshake monitor that
 * note_silence() drains. streams() and describe() both build their request in request_, hand it to
 * ask() and parse what it returns. A matched reply moves last_answer_ns_, from which
 * note_silence() judges whether the publisher went quiet or came back.
 */
#include "request_client.h"

#include <time.h>

#include <algorithm>
#include <cstring>

#include "bridge_error.h"
#include "clock_offset.h"
#include "zmq_frames.h"

namespace quorvel::bridge {

namespace {

using std::chrono::milliseconds;

// Caps each poll in ask(), so that a raised stop flag is seen within about this time even under a
// long timeout.
constexpr milliseconds LONGEST_POLL{100};
// Unanswered requests for this long make the publisher "not answering".
constexpr int64_t SILENCE_NS = 5'000'000'000;
constexpr int64_t MS_NS = 1'000'000;

// Looks at the scheme alone; describe() applies it to the data endpoint that a publisher names.
bool acceptable_endpoint(const std::string& endpoint) {
    return endpoint.starts_with("tcp://") || endpoint.starts_with("ipc://") || endpoint.starts_with("inproc://");
}

}  // namespace

request_client::request_client(zmq::context_t& context, std::string endpoint,
                               std::function<void(const std::string&)> say, std::atomic<uint64_t>& rejected)
    : socket_(context, zmq::socket_type::dealer),
      monitor_(context, zmq::socket_type::pair),
      endpoint_(std::move(endpoint)),
      say_(std::move(say)),
      rejected_(rejected) {}

void request_client::connect() {
    apply_common_options(socket_);
    // No queueing of requests for a publisher that is not there.
    socket_.set(zmq::sockopt::immediate, 1);
    // What ZeroMQ tells of failed handshakes (a key refused, the wrong
    // server key, one side secured and the other not).
    const std::string watch = "inproc://quorvel-handshakes-" + std::to_string(reinterpret_cast<uintptr_t>(this));
    // Attached before the socket connects, so that the first handshake is watched too. The
    // object's address in the name keeps clients sharing a context apart. If this fails the client
    // still connects, with handshake failures unreported.
    if (zmq_socket_monitor(socket_.handle(), watch.c_str(),
                           ZMQ_EVENT_HANDSHAKE_FAILED_AUTH | ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL |
                               ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL) == 0) {
        monitor_.set(zmq::sockopt::linger, 0);
        monitor_.connect(watch);
    }
    try {
        socket_.connect(endpoint_);
    } catch (const zmq::error_t& e) {
        throw bridge_error("cannot connect to " + endpoint_ + ": " + e.what());
    }
}

void request_client::note_handshakes() {
    zmq::message_t event;
    while (monitor_.handle() != nullptr && monitor_.recv(event, zmq::recv_flags::dontwait)) {
        // An event's first frame begins with its 16-bit number; a shorter frame leaves 0, which
        // gets the general wording below.
        uint16_t kind = 0;
        if (event.size() >= sizeof kind) std::memcpy(&kind, event.data(), sizeof kind);
        // Takes the event's remaining frames, so that the outer loop starts on a new event.
        while (event.more() && monitor_.recv(event, zmq::recv_flags::dontwait)) {
        }
        const std::string line =
            kind == ZMQ_EVENT_HANDSHAKE_FAILED_AUTH
                ? "the publisher at " + endpoint_ +
                      " refused this subscriber's key: it is not among those it lets in (--allow)"
                : "the handshake with the publisher at " + endpoint_ +
                      " failed: a publisher secured with CURVE needs --curve-secret and its own public key as "
                      "--server-key, a plain one neither";
        // Only a change of line is said: two refused keys and then a protocol failure give two
        // lines, not three.
        if (line != handshake_said_) say_(line);
        handshake_said_ = line;
    }
}

bool request_client::send(const frames& request) { return send_message(socket_, request); }

// False means either that nothing was waiting or that a message had too many frames; only the
// latter is counted. Unlike ask(), this does not call answered(), which is left to the caller.
bool request_client::receive(frames& reply) {
    const received got = receive_message(socket_, reply);
    if (got == received::too_many_frames) rejected_.fetch_add(1, std::memory_order_relaxed);
    return got == received::message;
}

std::optional<frames> request_client::ask(const frames& request, std::string_view name, milliseconds timeout,
                                          const std::atomic<bool>& stop, int64_t& arrived_ns) {
    const int64_t deadline = monotonic_ns() + timeout.count() * MS_NS;
    if (!send(request)) {
        // Not connected (yet): ZeroMQ keeps trying; so do we, a little later.
        const timespec pause{0, LONGEST_POLL.count() * MS_NS};
        ::nanosleep(&pause, nullptr);
        return std::nullopt;
    }
    frames reply;
    for (int64_t now = monotonic_ns(); now < deadline && !stop.load(std::memory_order_relaxed); now = monotonic_ns()) {
        zmq::pollitem_t item{socket_.handle(), 0, ZMQ_POLLIN, 0};
        // The added 1 rounds the remaining time up: with 0.4 ms left it polls for 1 ms, where 0
        // would spin until the deadline. With 250 ms left, 251 is cut to 100.
        zmq::poll(&item, 1, milliseconds(std::min<int64_t>((deadline - now) / MS_NS + 1, LONGEST_POLL.count())));
        for (;;) {
            const received got = receive_message(socket_, reply);
            if (got == received::nothing) break;
            arrived_ns = monotonic_ns();
            if (got == received::message && !reply.empty() && reply[0] == name) {
                answered(arrived_ns);
                return reply;
            }
            // A well-formed reply of another known name is a late answer and is not counted;
            // malformed, empty or unknown ones are.
            if (got != received::message || reply.empty() || !names_a_reply(reply[0]))
                rejected_.fetch_add(1, std::memory_order_relaxed);
        }
    }
    return std::nullopt;
}

std::optional<streams_answer> request_client::streams(const std::atomic<bool>& stop, milliseconds timeout) {
    int64_t arrived = 0;
    write_streams_request(request_);
    const auto reply = ask(request_, STREAMS, timeout, stop, arrived);
    if (!reply) return std::nullopt;
    std::string_view why;
    auto published = read_streams_reply(*reply, why);
    if (!published) rejected_.fetch_add(1, std::memory_order_relaxed);
    return published;
}

std::optional<describe_answer> request_client::describe(const std::string& name, const std::atomic<bool>& stop,
                                                        milliseconds timeout) {
    int64_t arrived = 0;
    write_describe_request(request_, name);
    const auto reply = ask(request_, DESCRIBE, timeout, stop, arrived);
    if (!reply) return std::nullopt;
    std::string_view why;
    auto answer = read_describe_reply(*reply, why);
    // ask() matches the kind of reply only, so a late description of another stream could arrive
    // here; the name check refuses it. The endpoint matters only for a found stream, so other
    // statuses are returned to the caller as they are.
    if (!answer || answer->name != name ||
        (answer->fixed.status == static_cast<uint16_t>(describe_status::found) &&
         !acceptable_endpoint(answer->data_endpoint))) {
        rejected_.fetch_add(1, std::memory_order_relaxed);
        return std::nullopt;
    }
    return answer;
}

void request_client::note_silence() {
    note_handshakes();
    const int64_t now = monotonic_ns();
    // With no answer so far, the first call starts the clock, so a publisher that never answers is
    // reported over five seconds after that call, not at once.
    if (last_answer_ns_ == 0) last_answer_ns_ = now;
    const bool silent = now - last_answer_ns_ > SILENCE_NS;
    if (silent && !silence_reported_) say_("the publisher at " + endpoint_ + " is not answering");
    if (!silent && silence_reported_) {
        say_("the publisher at " + endpoint_ + " answers again");
        came_back_ = true;
    }
    // Updated last, because both tests above compare the new state with the previous one to speak
    // only on a change.
    silence_reported_ = silent;
}

}  // namespace quorvel::bridge
