// Subscribing to every publisher that announces itself: each endpoint heard
// gets a subscriber of its own, as soon as its first beacon arrives, and
// keeps it until the end (a publisher that restarts is the same endpoint
// with a new run, which its subscriber follows). A local name is held by the
// first remote stream that takes it; a stream of another publisher that
// would get the same name gets it with a tag of its own (local_names.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "announcement.h"
#include "local_names.h"
#include "subscriber.h"

namespace quorvel::bridge {

// A host name as the start of a local stream name: letters, digits and
// "._-" kept, anything else "_", no leading dot, at most 64 bytes, then ".".
// A host name is anything a beacon said.
std::string host_prefix(const std::string& host);

class every_publisher {
public:
    // OPTIONS_FOR gives the subscriber options for a publisher heard (its
    // endpoint is set afterwards); SAY takes each notable event as a line.
    every_publisher(std::function<subscriber_options(const heard_publisher&)> options_for,
                    std::function<void(const std::string&)> say, uint16_t beacon_port = BEACON_PORT);

    // Listens and subscribes until STOP is set; throws bridge_error when no
    // interface can hear beacons. A subscriber that fails (its local stream
    // has a feed already, ...) says why and ends alone.
    void run(const std::atomic<bool>& stop);

private:
    std::function<subscriber_options(const heard_publisher&)> options_for_;
    std::function<void(const std::string&)> say_;
    uint16_t beacon_port_;
    // The local names the subscribers' feeds hold, for as long as they run.
    local_name_registry names_;
};

}  // namespace quorvel::bridge
