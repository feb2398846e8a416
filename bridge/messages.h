// Reading and writing the bridge's messages (layouts in wire.h). Every
// reader here takes the frames of a message from the network as hostile:
// it checks the frame count, each frame's size, the version and the zero
// fields before it hands out a value, and says in a few words why it refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire.h"

namespace quorvel::bridge {

// The frames of one message, as received.
using frames = std::vector<std::string>;

// A data message: views into the frames it was read from.
struct data_message {
    std::string_view topic;
    data_envelope envelope;
    std::string_view payload;
};

struct describe_answer {
    describe_reply fixed;
    std::string name;
    std::string header;
    std::string data_endpoint;
    std::string boot_id;
};

struct streams_answer {
    uint64_t run_id = 0;
    std::vector<std::string> names;
};

// Each returns nothing and sets WHY when the frames are no such message.
std::optional<data_message> read_data(const frames& message, std::string_view& why);
std::optional<probe_reply> read_probe_reply(const frames& message, std::string_view& why);
std::optional<describe_answer> read_describe_reply(const frames& message, std::string_view& why);
std::optional<streams_answer> read_streams_reply(const frames& message, std::string_view& why);
// A request's probe body (after the "probe" frame).
std::optional<probe_request> read_probe_request(const frames& message, std::string_view& why);

// A stream name as a peer may send it: 1 to 255 bytes, no zero byte.
bool acceptable_name(std::string_view name);

// The bytes of a fixed-layout part, for sending.
template <class T>
std::string_view bytes_of(const T& fixed) {
    return {reinterpret_cast<const char*>(&fixed), sizeof fixed};
}

}  // namespace quorvel::bridge
