// What a publisher keeps of one stream beyond its ring: every numbered
// sample it took lately, in memory, so that a subscriber back from an
// outage longer than the ring gets them again (replays.h).
//
// Samples go into blocks of BLOCK_BYTES, each sample as its used bytes
// behind a 16-byte head; blocks are dropped whole, oldest first: once the
// newest sample in one is older than the retention, or when the publisher's
// bound on memory wants room. What is dropped is counted. The data thread's
// alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <string_view>
#include <vector>

namespace quorvel::bridge {

class retention {
public:
    static constexpr size_t BLOCK_BYTES = 64 * 1024;

    // Sample NUMBER (above every one kept; 0, or one not above, is not
    // kept), of RECORD_SIZE bytes of which USED are kept, taken at NOW_NS.
    // True when it took a new block.
    bool add(uint64_t number, uint32_t record_size, std::string_view used, int64_t now_ns);
    // Drops the blocks whose newest sample was taken before OLDEST_NS.
    void drop_older_than(int64_t oldest_ns);
    // Drops the oldest block, if any.
    void drop_oldest();
    // When the oldest block's newest sample was taken; the largest value when none is kept.
    int64_t oldest_block_ns() const {
        return blocks_.empty() ? std::numeric_limits<int64_t>::max() : blocks_.front().newest_ns;
    }
    // Forgets everything (a new file's numbers begin again), nothing counted.
    void clear();

    // Whether sample NUMBER, or a later one up to the newest, is kept from
    // NUMBER on: the oldest kept is at or before it, the newest at or after.
    bool covers(uint64_t number) const { return count_ != 0 && oldest_number() <= number && number <= newest_; }
    uint64_t oldest_number() const { return blocks_.empty() ? 0 : blocks_.front().first; }

    // When the block of the first sample kept at or after NUMBER began:
    // at or before that sample, and every later one, was taken.
    int64_t taken_by(uint64_t number) const {
        const auto b = block_of(number);
        return b != blocks_.end() ? b->oldest_ns : newest_ns_;
    }

    // The samples from the first kept at or after NUMBER, at most MOST,
    // each given to VISIT(number, record_size, used bytes) in order; returns
    // how many.
    template <class Visit>
    size_t visit_from(uint64_t number, size_t most, Visit&& visit) const;

    size_t bytes() const { return blocks_.size() * BLOCK_BYTES; }  // memory held
    uint64_t count() const { return count_; }                      // samples kept
    uint64_t dropped() const { return dropped_; }                  // samples dropped since the start

private:
    struct head {
        uint64_t number;
        uint32_t record_size;
        uint32_t used;
    };
    static_assert(sizeof(head) == 16);
    struct block {
        std::vector<uint8_t> bytes;  // reserved BLOCK_BYTES, never more
        uint64_t first = 0, last = 0;
        uint64_t count = 0;
        int64_t oldest_ns = 0, newest_ns = 0;  // when its first and last samples were taken
    };
    static size_t padded(size_t n) { return (n + 7) / 8 * 8; }
    // The first block whose newest sample is at or after NUMBER.
    std::deque<block>::const_iterator block_of(uint64_t number) const {
        size_t lo = 0, hi = blocks_.size();
        while (lo < hi) {
            const size_t mid = (lo + hi) / 2;
            if (blocks_[mid].last < number)
                lo = mid + 1;
            else
                hi = mid;
        }
        return blocks_.begin() + static_cast<std::ptrdiff_t>(lo);
    }

    std::deque<block> blocks_;
    uint64_t newest_ = 0;
    int64_t newest_ns_ = 0;
    uint64_t count_ = 0;
    uint64_t dropped_ = 0;
};

template <class Visit>
size_t retention::visit_from(uint64_t number, size_t most, Visit&& visit) const {
    size_t given = 0;
    for (auto b = block_of(number); b != blocks_.end() && given < most; ++b) {
        size_t at = 0;
        while (at < b->bytes.size() && given < most) {
            head h;
            std::memcpy(&h, b->bytes.data() + at, sizeof h);
            const uint8_t* used = b->bytes.data() + at + sizeof h;
            at += sizeof h + padded(h.used);
            if (h.number < number) continue;
            visit(h.number, h.record_size, std::string_view(reinterpret_cast<const char*>(used), h.used));
            ++given;
        }
    }
    return given;
}

}  // namespace quorvel::bridge
