#include "reader_slots.h"

#include <atomic>
#include <bit>

namespace quorvel {

namespace {

std::atomic_ref<uint32_t> shared_word(uint32_t* word) { return std::atomic_ref<uint32_t>(*word); }

}  // namespace

void reader_slots::bind(TREGIONHEADER* region, const mapped_file* file) {
    head_ = &region->HEAD;
    for (int n = 0; n < MAX_READERS; ++n) tails_[n] = &region->TAIL[n];
    map_ = &region->TAILMAP;
    sleeping_ = &region->RESERVED[SLEEPING_READERS_WORD];
    file_ = file;
}

void reader_slots::forget_sleeper(int32_t n) const {
    shared_word(sleeping_).fetch_and(~(1u << n), std::memory_order_relaxed);
}

void reader_slots::reset_tail(int32_t n) {
    uint32_t* tail = tail_word(n);
    if (tail == nullptr || map_ == nullptr) return;
    // [HEAD] the head as published; [TAIL] the reset as others see it.
    shared_word(tail).store(shared_word(head_).load(std::memory_order_acquire), std::memory_order_release);
}

int32_t reader_slots::acquire(bool reset) {
    if (map_ == nullptr) return -1;
    auto map = shared_word(map_);
    uint32_t skipped = 0;                                 // free slots whose lock another opener holds
    uint32_t bits = map.load(std::memory_order_acquire);  // [MAP]
    for (;;) {
        const uint32_t free_slots = ~(bits | skipped) & TAIL_MAP_SLOTS;
        if (free_slots == 0) return -1;
        const int32_t n = std::countr_zero(free_slots);
        // The lock first, then the bit: a set bit whose lock nobody holds can
        // then only belong to a holder that is gone. A free bit with its lock
        // held is an opener between the two steps, or a closer between them.
        if (!try_lock(n)) {
            skipped |= 1u << n;
            bits = map.load(std::memory_order_acquire);  // [MAP]
            continue;
        }
        // [MAP] pairs with the fetch_and in release and other openers' CAS.
        if (map.compare_exchange_strong(bits, bits | (1u << n), std::memory_order_acq_rel, std::memory_order_acquire)) {
            if (reset) reset_tail(n);
            return n;
        }
        unlock(n);
    }
}

void reader_slots::release(int32_t n) {
    if (map_ == nullptr || static_cast<uint32_t>(n) >= MAX_READERS) return;
    // The bit before the lock, the reverse of acquire. [MAP]
    shared_word(map_).fetch_and(~(1u << n), std::memory_order_release);
    unlock(n);
}

slot_state reader_slots::state_of(int32_t n) const {
    if (map_ == nullptr || static_cast<uint32_t>(n) >= MAX_READERS) return slot_state::free;
    // [MAP]
    if ((shared_word(map_).load(std::memory_order_acquire) & (1u << n)) == 0) return slot_state::free;
    // A lock nobody holds under a set bit: its holder is gone.
    return file_->locked_elsewhere(slot_lock_byte(n)) ? slot_state::live : slot_state::dead;
}

int32_t reader_slots::reclaim_dead() {
    if (map_ == nullptr) return -1;
    auto map = shared_word(map_);
    for (int32_t n = 0; n < MAX_READERS; ++n) {
        if ((map.load(std::memory_order_acquire) & (1u << n)) == 0) continue;  // [MAP]
        // Whoever gets the lock of a taken slot is its holder from now on:
        // of two reclaimers only one can.
        if (!try_lock(n)) continue;
        // Its holder may have closed meanwhile and cleared the bit: set it
        // again, we hold the lock either way. [MAP]
        map.fetch_or(1u << n, std::memory_order_acq_rel);
        forget_sleeper(n);
        reset_tail(n);
        return n;
    }
    return -1;
}

bool reader_slots::release_dead(int32_t n) {
    if (map_ == nullptr || static_cast<uint32_t>(n) >= MAX_READERS) return false;
    auto map = shared_word(map_);
    if ((map.load(std::memory_order_acquire) & (1u << n)) == 0) return false;  // [MAP]
    // Holding the lock makes us the slot's holder for a moment, so no
    // reclaimer can take it between our look and the release.
    if (!try_lock(n)) return false;
    const uint32_t before = map.fetch_and(~(1u << n), std::memory_order_acq_rel);  // [MAP]
    forget_sleeper(n);
    unlock(n);
    return (before & (1u << n)) != 0;
}

void reader_slots::force_release(int32_t n) {
    if (map_ == nullptr || static_cast<uint32_t>(n) >= MAX_READERS) return;
    // [MAP]
    shared_word(map_).fetch_and(~(1u << n), std::memory_order_release);
    forget_sleeper(n);
}

}  // namespace quorvel
