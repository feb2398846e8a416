// The memory between the stream readers and the writer: whole chunks, in the
// order they were pushed, up to a number of bytes. A reader that finds it
// full waits (its ring then fills, and what the ring cannot hold is counted
// lost by the sample numbers, as for any reader that falls behind).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

namespace quorvel::recorder {

class chunk_queue {
public:
    explicit chunk_queue(uint64_t capacity) : capacity_(capacity) {}

    // Adds CHUNKS; waits while the queue is full, unless GIVE_UP turns true
    // (then it adds them anyway: what is stopping is finished, not dropped).
    void push(std::string chunks, const std::atomic<bool>& give_up) {
        std::unique_lock lock(mutex_);
        while (bytes_ > 0 && bytes_ + chunks.size() > capacity_ && !give_up.load(std::memory_order_relaxed))
            room_.wait_for(lock, std::chrono::milliseconds(20));
        bytes_ += chunks.size();
        items_.push_back(std::move(chunks));
        ready_.notify_one();
    }

    // Everything queued, joined, waiting up to WAIT for something.
    std::string take_all(std::chrono::milliseconds wait) {
        std::unique_lock lock(mutex_);
        if (items_.empty()) ready_.wait_for(lock, wait);
        std::string out;
        out.reserve(bytes_);
        for (std::string& item : items_) out += item;
        items_.clear();
        bytes_ = 0;
        room_.notify_all();
        return out;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_, room_;
    std::deque<std::string> items_;
    uint64_t bytes_ = 0;
    uint64_t capacity_;
};

}  // namespace quorvel::recorder
