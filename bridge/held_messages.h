// The data messages of one stream that a subscriber holds back while it
// waits for the publisher's answer to a resume, in the order they came, up
// to a bound on their bytes.
#pragma once

#include <cstddef>
#include <deque>
#include <utility>

#include "messages.h"

namespace quorvel::bridge {

class held_messages {
public:
    // Bytes held for one stream, at most.
    static constexpr size_t MOST_BYTES = 16u << 20;

    bool empty() const { return messages_.empty(); }
    // Holds MESSAGE (moved from) when it fits within MOST_BYTES; false,
    // MESSAGE left as it was, when it does not.
    bool hold(frames& message) {
        size_t bytes = 0;
        for (const std::string& frame : message) bytes += frame.size();
        if (bytes_ + bytes > MOST_BYTES) return false;
        bytes_ += bytes;
        messages_.push_back(std::move(message));
        return true;
    }
    // Holds MESSAGE after the others whatever its size: the wait is over and
    // the whole is about to be taken.
    void append(frames&& message) { messages_.push_back(std::move(message)); }
    void clear() {
        messages_.clear();
        bytes_ = 0;
    }
    // Everything held, in order, holding nothing after.
    std::deque<frames> take() {
        std::deque<frames> taken = std::move(messages_);
        clear();
        return taken;
    }

private:
    std::deque<frames> messages_;
    size_t bytes_ = 0;
};

}  // namespace quorvel::bridge
