/*
 * Encodes and decodes the beacon payload, picks the port worth announcing, and wraps a czmq
 * zbeacon actor for each side. Both classes start their actor through start_beacon, own it and end
 * it in their destructor. The announcer gives its actor write_beacon's bytes once, and the actor
 * repeats them; the listener takes one message per call of next and lets read_beacon judge it.
 */
#include "announcement.h"

#include <czmq.h>

#include <cstring>
#include <mutex>

#include "bridge_error.h"

namespace quorvel::bridge {

namespace {

constexpr size_t HEADER_BYTES = 17;  // up to the host name
constexpr size_t UDP_FRAME_MAX_BYTES = 255;

template <class T>
T little_endian_at(std::string_view bytes, size_t offset) {
    // Copied, not cast, since the offset need not be aligned for T. Bounds are not checked here:
    // read_beacon tests the size first.
    T value{};
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

template <class T>
void append(std::string& out, T value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// czmq's own signal handlers would take Ctrl-C from the program that
// embeds us; it is the program's to handle. Once, before the first actor.
void leave_signals_alone() {
    static std::once_flag once;
    std::call_once(once, [] { zsys_handler_set(nullptr); });
}

// A zbeacon actor on PORT; throws when no interface can broadcast.
zactor_t* start_beacon(uint16_t port) {
    leave_signals_alone();
    zactor_t* beacon = zactor_new(zbeacon, nullptr);
    if (beacon == nullptr) throw bridge_error("cannot start a beacon");
    // The actor answers CONFIGURE with one string, empty when no interface will do. It has to be
    // received here, or the listener's first next would take it for a beacon.
    zsock_send(beacon, "si", "CONFIGURE", static_cast<int>(port));
    char* hostname = zstr_recv(beacon);
    const bool usable = hostname != nullptr && *hostname != '\0';
    zstr_free(&hostname);
    if (!usable) {
        zactor_destroy(&beacon);
        throw bridge_error("no network interface here can broadcast beacons (set ZSYS_INTERFACE to choose one)");
    }
    return beacon;
}

}  // namespace

std::string write_beacon(const announcement& a) {
    // An empty name goes out as "?" because read_beacon refuses length zero. The cut keeps the
    // length within its single byte, so the longest beacon is 17 + 64 = 81 bytes.
    const std::string_view host =
        a.host.empty() ? std::string_view("?") : std::string_view(a.host).substr(0, MAX_BEACON_HOST_BYTES);
    std::string out;
    out.reserve(HEADER_BYTES + host.size());
    out.append(BEACON_PREFIX.data(), BEACON_PREFIX.size());
    append<uint16_t>(out, a.request_port);
    append<uint16_t>(out, 0);
    append<uint64_t>(out, a.run_id);
    out.push_back(static_cast<char>(host.size()));
    out.append(host.data(), host.size());
    return out;
}

std::optional<announcement> read_beacon(std::string_view bytes, std::string_view& why) {
    // At least 18 bytes puts the fixed fields, up to the length at byte 16, inside the buffer for
    // the reads below.
    if (bytes.size() < HEADER_BYTES + 1 || bytes.size() > UDP_FRAME_MAX_BYTES) {
        why = "not the size of a beacon";
        return std::nullopt;
    }
    if (bytes.substr(0, BEACON_PREFIX.size()) != BEACON_PREFIX) {
        why = "no beacon of this version";
        return std::nullopt;
    }
    announcement a;
    a.request_port = little_endian_at<uint16_t>(bytes, 4);
    a.run_id = little_endian_at<uint64_t>(bytes, 8);
    const auto host_bytes = static_cast<uint8_t>(bytes[16]);
    if (little_endian_at<uint16_t>(bytes, 6) != 0 || a.request_port == 0 || a.run_id == 0) {
        why = "a field out of range";
        return std::nullopt;
    }
    // The length must match exactly: "lab1" makes a beacon of 17 + 4 = 21 bytes, and a 22nd byte
    // gets it refused.
    if (host_bytes == 0 || host_bytes > MAX_BEACON_HOST_BYTES || bytes.size() != HEADER_BYTES + host_bytes) {
        why = "a host name of the wrong length";
        return std::nullopt;
    }
    a.host.assign(bytes.substr(HEADER_BYTES, host_bytes));
    return a;
}

std::optional<uint16_t> announced_port(const std::string& endpoint) {
    constexpr std::string_view TCP = "tcp://";
    if (!endpoint.starts_with(TCP)) return std::nullopt;
    const size_t colon = endpoint.rfind(':');
    if (colon == std::string::npos || colon < TCP.size()) return std::nullopt;
    const std::string host = endpoint.substr(TCP.size(), colon - TCP.size());
    // Loopback, also as ZeroMQ reports an IPv4 address bound on a socket
    // that speaks IPv6: [::ffff:127.0.0.1].
    if (host.starts_with("127.") || host.starts_with("[::ffff:127.") || host == "localhost" || host == "[::1]")
        return std::nullopt;
    const std::string port = endpoint.substr(colon + 1);
    // At most five digits, so stoul cannot overflow and throw; 65536 to 99999 are left to the
    // range check.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const unsigned long number = std::stoul(port);
    if (number == 0 || number > 65535) return std::nullopt;
    return static_cast<uint16_t>(number);
}

struct announcer::actor {
    zactor_t* beacon = nullptr;
};

announcer::announcer(const announcement& what, uint16_t beacon_port, std::chrono::milliseconds interval)
    : actor_(std::make_unique<actor>()) {
    actor_->beacon = start_beacon(beacon_port);
    const std::string payload = write_beacon(what);
    zsock_send(actor_->beacon, "sbi", "PUBLISH", payload.data(), payload.size(), static_cast<int>(interval.count()));
}

announcer::~announcer() {
    zstr_sendx(actor_->beacon, "SILENCE", nullptr);
    zactor_destroy(&actor_->beacon);
}

struct beacon_listener::actor {
    zactor_t* beacon = nullptr;
};

beacon_listener::beacon_listener(uint16_t beacon_port) : actor_(std::make_unique<actor>()) {
    actor_->beacon = start_beacon(beacon_port);
    // Only ours reach us: the prefix filters the rest inside the actor.
    zsock_send(actor_->beacon, "sb", "SUBSCRIBE", BEACON_PREFIX.data(), BEACON_PREFIX.size());
}

beacon_listener::~beacon_listener() {
    zstr_sendx(actor_->beacon, "UNSUBSCRIBE", nullptr);
    zactor_destroy(&actor_->beacon);
}

std::optional<heard_publisher> beacon_listener::next(std::chrono::milliseconds timeout) {
    zsock_set_rcvtimeo(actor_->beacon, static_cast<int>(timeout.count()));
    zmsg_t* message = zmsg_recv(actor_->beacon);
    if (message == nullptr) return std::nullopt;  // timed out
    std::optional<heard_publisher> heard;
    char* address = zmsg_popstr(message);
    zframe_t* data = zmsg_pop(message);
    if (address != nullptr && data != nullptr) {
        std::string_view why;
        const std::string_view bytes(reinterpret_cast<const char*>(zframe_data(data)), zframe_size(data));
        // The view points into the frame, so the address and host name are copied into heard
        // before both are freed below.
        if (auto said = read_beacon(bytes, why)) heard = heard_publisher{address, std::move(*said)};
    }
    // A refused beacon also ends the call with nothing, perhaps well before the timeout. A caller
    // that wants the full wait has to call again; a grown refused() tells the two cases apart.
    if (!heard) ++refused_;
    zstr_free(&address);
    zframe_destroy(&data);
    zmsg_destroy(&message);
    return heard;
}

}  // namespace quorvel::bridge
