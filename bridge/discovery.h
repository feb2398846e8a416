// Finding publishers: listen for their beacons a while, then ask each one
// heard for its streams and their headers over its request socket, as a
// subscriber would, each answer checked like any other the network sends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "announcement.h"

namespace quorvel::bridge {

struct found_stream {
    std::string name;         // as published
    std::string header_name;  // the header's stream name; empty without one
    std::optional<std::string> sampling_rate;  // as the header stores it
    std::optional<int32_t> items;
};

struct found_publisher {
    heard_publisher heard;
    bool answered = false;  // false: heard, but it gave no usable answer in time
    uint64_t run_id = 0;    // from its answer
    std::vector<found_stream> streams;
};

// Listens LISTEN long on BEACON_PORT, then asks every publisher heard (each
// address and port once, its latest run). Throws bridge_error when no
// interface can hear beacons.
std::vector<found_publisher> find_publishers(std::chrono::milliseconds listen, const std::atomic<bool>& stop,
                                             uint16_t beacon_port = BEACON_PORT);

// Asks the publisher HEARD for its streams and their headers; a stream it
// waits for, one that does not exist yet, is left out.
found_publisher ask_publisher(const heard_publisher& heard, const std::atomic<bool>& stop);

}  // namespace quorvel::bridge
