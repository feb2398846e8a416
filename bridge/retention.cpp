/*
 * Appends samples to the back block and frees whole blocks from the front, so numbers ascend
 * throughout, which the header's binary search relies on. Each added sample also updates its
 * block's last number and newest time, by which blocks are found and expired.
 */
#include "retention.h"

#include <cstring>

namespace quorvel::bridge {

bool retention::add(uint64_t number, uint32_t record_size, std::string_view used, int64_t now_ns) {
    if (number == 0 || (count_ != 0 && number <= newest_)) return false;
    // For 13 used bytes this is 16 for the head plus 16 padded, 32 in all, so heads stay at
    // multiples of eight.
    const size_t need = sizeof(head) + padded(used.size());
    bool fresh = false;
    if (blocks_.empty() || blocks_.back().bytes.size() + need > BLOCK_BYTES) {
        block b;
        b.bytes.reserve(BLOCK_BYTES);
        b.first = number;
        b.oldest_ns = now_ns;
        blocks_.push_back(std::move(b));
        fresh = true;
    }
    block& b = blocks_.back();
    const head h{number, record_size, static_cast<uint32_t>(used.size())};
    const size_t at = b.bytes.size();
    b.bytes.resize(at + need);
    std::memcpy(b.bytes.data() + at, &h, sizeof h);
    if (!used.empty()) std::memcpy(b.bytes.data() + at + sizeof h, used.data(), used.size());
    b.last = number;
    ++b.count;
    b.newest_ns = now_ns;
    newest_ = number;
    newest_ns_ = now_ns;
    ++count_;
    return fresh;
}

void retention::drop_oldest() {
    if (blocks_.empty()) return;
    count_ -= blocks_.front().count;
    dropped_ += blocks_.front().count;
    blocks_.pop_front();
}

void retention::drop_older_than(int64_t oldest_ns) {
    while (!blocks_.empty() && blocks_.front().newest_ns < oldest_ns) drop_oldest();
}

void retention::clear() {
    blocks_.clear();
    count_ = 0;
    // Together with the zero count, lets numbering start again from 1.
    newest_ = 0;
}

}  // namespace quorvel::bridge
