// Publishers found without their addresses: a publisher announces itself on
// the local network with UDP beacons (ZeroMQ's czmq zbeacon: a broadcast
// every second on BEACON_PORT of the first interface that can broadcast, or
// of ZSYS_INTERFACE), and a finder listens for them.
//
// A beacon says only where to ask: its sender's address (from the network,
// not from the beacon), the request port, the publisher's run id and the
// host name it gives itself. Streams, headers and rates are then asked of
// the publisher itself over its request socket, as a subscriber does.
// Nothing in a beacon is a path, and the host name is shown, never used as
// one: a local name made from it goes through the subscriber's name rules.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::bridge {

inline constexpr uint16_t BEACON_PORT = 7650;
// Host names announced are cut to this many bytes.
inline constexpr size_t MAX_BEACON_HOST_BYTES = 64;

// A beacon's payload (UDP, at most 255 bytes), all little-endian:
//    0 4 bytes  "QVB" then the beacon version, 1
//    4 u16      the publisher's request port (TCP)
//    6 u16      zero
//    8 u64      the publisher's run id
//   16 u8       host name length N (1 to 64), then N bytes of host name
struct announcement {
    uint16_t request_port = 0;
    uint64_t run_id = 0;
    std::string host;
};

inline constexpr std::string_view BEACON_PREFIX{"QVB\x01", 4};

std::string write_beacon(const announcement& a);
// Nothing, and WHY, for bytes that are no beacon of this version.
std::optional<announcement> read_beacon(std::string_view bytes, std::string_view& why);

// The request port of a tcp:// endpoint as bound, when the endpoint can be
// reached from other machines (not loopback); nothing otherwise.
std::optional<uint16_t> announced_port(const std::string& request_endpoint);

// Announces a publisher for as long as it lives. Throws bridge_error when no
// interface can broadcast.
class announcer {
public:
    announcer(const announcement& what, uint16_t beacon_port = BEACON_PORT,
              std::chrono::milliseconds interval = std::chrono::milliseconds(1000));
    ~announcer();
    announcer(const announcer&) = delete;
    announcer& operator=(const announcer&) = delete;

private:
    struct actor;
    std::unique_ptr<actor> actor_;
};

// A publisher heard: the sender's address and what its beacon said.
struct heard_publisher {
    std::string address;  // as the network gave it, e.g. "10.77.0.1"
    announcement said;
    std::string endpoint() const { return "tcp://" + address + ":" + std::to_string(said.request_port); }
};

// Listens for beacons for as long as it lives.
class beacon_listener {
public:
    explicit beacon_listener(uint16_t beacon_port = BEACON_PORT);
    ~beacon_listener();
    beacon_listener(const beacon_listener&) = delete;
    beacon_listener& operator=(const beacon_listener&) = delete;

    // The next beacon within TIMEOUT, or nothing. Beacons that are not ours
    // are dropped (and counted).
    std::optional<heard_publisher> next(std::chrono::milliseconds timeout);
    uint64_t refused() const { return refused_; }

private:
    struct actor;
    std::unique_ptr<actor> actor_;
    uint64_t refused_ = 0;
};

}  // namespace quorvel::bridge
