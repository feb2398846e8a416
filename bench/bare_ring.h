// The floor a stream is held against: a bare seqlock ring of the stream's
// own node layout (the region's header, 4096 nodes of 2620 bytes, each a
// size word, a sequence word where a node keeps its sample number, and the
// record), written by one writer and read by readers that keep their
// position to themselves. What a ring of these nodes cannot do without, and
// nothing more: no reader slots, no tails in the mapping, no writer lock,
// no sleepers. The writer marks the node odd, copies the record in, marks it
// even with a release store and publishes the head, which readers load only
// when the node they want is not there yet or has been overwritten.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include "regionlayout.h"

namespace qvbench {

class bare_ring {
public:
    static constexpr uint32_t NODES = quorvel::STANDARD_NODES;
    static constexpr uint32_t NODE_SIZE = quorvel::STANDARD_NODESIZE;
    static constexpr size_t BYTES = quorvel::STANDARD_REGION_SIZE;

    // BYTES of mapping shared by the writer and its readers, zeroed.
    explicit bare_ring(void* mapping) : bytes_(static_cast<char*>(mapping)) {}

    // The head: how many records have been written. On a line of its own in
    // the header area.
    std::atomic<uint64_t>& head() const { return *reinterpret_cast<std::atomic<uint64_t>*>(bytes_ + 64); }
    char* node(uint64_t n) const { return bytes_ + quorvel::REGION_HEADER_SIZE + (n % NODES) * NODE_SIZE; }
    // 2n + 1 while record n is being written into its node, 2n + 2 once it is
    // there (modulo 2^32).
    std::atomic<uint32_t>& sequence(uint64_t n) const {
        return *reinterpret_cast<std::atomic<uint32_t>*>(node(n) + quorvel::NODE_SAMPLE_NUMBER);
    }
    char* payload(uint64_t n) const { return node(n) + quorvel::NODE_PAYLOAD; }

private:
    char* bytes_;
};
static_assert(std::atomic<uint32_t>::is_always_lock_free && std::atomic<uint64_t>::is_always_lock_free);

class bare_ring_writer {
public:
    explicit bare_ring_writer(bare_ring ring) : ring_(ring) {}
    void write(const void* record, uint32_t size) {
        std::atomic<uint32_t>& seq = ring_.sequence(next_);
        // Relaxed then a release fence: the odd mark is ordered before the
        // record's bytes stored below (a reader that sees any of them sees
        // the mark, and its second look finds the node changed).
        seq.store(static_cast<uint32_t>(2 * next_ + 1), std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        std::memcpy(ring_.node(next_), &size, sizeof size);
        std::memcpy(ring_.payload(next_), record, size);
        // Publishes the record; pairs with the reader's acquire load.
        seq.store(static_cast<uint32_t>(2 * next_ + 2), std::memory_order_release);
        ++next_;
        // Pairs with the reader's acquire load of the head.
        ring_.head().store(next_, std::memory_order_release);
    }

private:
    bare_ring ring_;
    uint64_t next_ = 0;
};

class bare_ring_reader {
public:
    explicit bare_ring_reader(bare_ring ring) : ring_(ring) {}

    // Copies the next record's first SIZE bytes into INTO; false when there
    // is none yet. A reader the writer has lapped moves on to the oldest
    // half of the ring that is still there.
    bool read(void* into, uint32_t size) {
        for (;;) {
            std::atomic<uint32_t>& seq = ring_.sequence(next_);
            const uint32_t wanted = static_cast<uint32_t>(2 * next_ + 2);
            // Pairs with the writer's release store of the even mark.
            const uint32_t before = seq.load(std::memory_order_acquire);
            if (before == wanted) {
                std::memcpy(into, ring_.payload(next_), size);
                // The copy is done before the second look at the mark.
                std::atomic_thread_fence(std::memory_order_acquire);
                if (seq.load(std::memory_order_relaxed) == wanted) {
                    ++next_;
                    return true;
                }
            } else if (static_cast<int32_t>(before - wanted) < 0) {
                return false;  // not written yet
            }
            catch_up();
        }
    }

    // The next record in place: its address while its mark says it is
    // there; the caller reads what it needs and then asks still_there().
    const char* peek() {
        for (;;) {
            const uint32_t wanted = static_cast<uint32_t>(2 * next_ + 2);
            const uint32_t seen = ring_.sequence(next_).load(std::memory_order_acquire);
            if (seen == wanted) return ring_.payload(next_);
            if (static_cast<int32_t>(seen - wanted) < 0) return nullptr;
            catch_up();
        }
    }
    // Whether the record peek() gave is still there after the caller read
    // from it; moves past it.
    bool still_there() {
        std::atomic_thread_fence(std::memory_order_acquire);
        const bool there =
            ring_.sequence(next_).load(std::memory_order_relaxed) == static_cast<uint32_t>(2 * next_ + 2);
        if (there) ++next_;
        return there;
    }

    // How many records are there to read: the head against this reader's
    // position, storing nothing.
    uint64_t available() const { return ring_.head().load(std::memory_order_acquire) - next_; }

private:
    void catch_up() {
        // Pairs with the writer's release store of the head.
        const uint64_t head = ring_.head().load(std::memory_order_acquire);
        next_ = head > bare_ring::NODES / 2 ? head - bare_ring::NODES / 2 : 0;
    }

    bare_ring ring_;
    uint64_t next_ = 0;
};

}  // namespace qvbench
