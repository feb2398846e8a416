// Finding publishers: listen for their beacons a while, asking each one
// heard for its streams and their headers over its request socket as soon
// as it is heard, as a subscriber would, each answer checked like any other
// the network sends. The asking runs in parallel, one thread for each
// publisher, at most MOST_ASKED of them, and all of it ends by one
// deadline, ANSWER_GRACE after the listening: forged or silent beacons cost
// nothing but their place in the list, as publishers that did not answer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <zmq.hpp>

#include "announcement.h"

namespace quorvel::bridge {

struct found_stream {
    std::string name;                          // as published
    std::string header_name;                   // the header's stream name; empty without one
    std::optional<std::string> sampling_rate;  // as the header stores it
    std::optional<int32_t> items;
};

struct found_publisher {
    heard_publisher heard;
    bool answered = false;  // false: heard, but it gave no usable answer in time
    uint64_t run_id = 0;    // from its answer
    std::vector<found_stream> streams;
};

inline constexpr size_t MOST_ASKED = 512;
inline constexpr size_t MOST_ASKED_PER_ADDRESS = 16;
inline constexpr std::chrono::milliseconds ANSWER_GRACE{800};

// Listens LISTEN long on BEACON_PORT and asks every publisher heard (each
// address and port once, its first run heard; the first MOST_ASKED of them,
// at most MOST_ASKED_PER_ADDRESS of one address, the others listed as not
// answering); returns by LISTEN + ANSWER_GRACE. Throws
// bridge_error when no interface can hear beacons.
std::vector<found_publisher> find_publishers(std::chrono::milliseconds listen, const std::atomic<bool>& stop,
                                             uint16_t beacon_port = BEACON_PORT);

// Asks the publisher HEARD for its streams and their headers, through
// CONTEXT, until DEADLINE at most; a stream it waits for, one that does not
// exist yet, is left out, and so are those it had not described by then.
found_publisher ask_publisher(zmq::context_t& context, const heard_publisher& heard, const std::atomic<bool>& stop,
                              std::chrono::steady_clock::time_point deadline);

}  // namespace quorvel::bridge
