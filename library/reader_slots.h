// reader_slots: the sixteen reader slots of a stream region, their claim,
// release and liveness. Slot n is tail word n, bit n of the tail map
// (regionlayout.h has both) and the lock of the first byte of tail word n
// (slot_lock_byte): the lock says whether a live handle holds the slot, the
// map only which slots are taken. One belongs to each ring object, which
// reads and stores the tail words, and lets the readers of the slots sleep.
//
// Sync points (the ring's are in uadmmf.h). Each acquire names the release
// it pairs with by its tag:
//   [MAP]   tail map: the acq_rel CAS in acquire, the release fetch_and in
//           release and force_release, the acq_rel fetch_and in release_dead
//           and fetch_or in reclaim_dead / the acquire loads of the map in
//           acquire, state_of, reclaim_dead and release_dead. Slot ownership
//           itself is decided by the slot's lock byte; the map only says
//           which slots are taken.
// reset_tail loads the head [HEAD] and stores the tail [TAIL] as the ring's
// reads do (uadmmf.h).
#pragma once

#include <cstdint>

#include "posix/mapped_file.h"
#include "regionlayout.h"

namespace quorvel {

// A reader slot as seen from outside: free, held by a live handle, or left
// taken by a process that is gone.
enum class slot_state { free, live, dead };

class reader_slots {
public:
    // Serves the slots of the region mapped through a file whose descriptor
    // holds the slot locks; the file must stay where it is while this object
    // exists. Before this, every operation finds no slot.
    void bind(TREGIONHEADER* region, const mapped_file* file);

    // Tail word n; null for any n outside 0 .. 15 (the -1 of a handle
    // without a slot among them) and before bind.
    uint32_t* tail_word(int32_t n) const { return static_cast<uint32_t>(n) < MAX_READERS ? tails_[n] : nullptr; }

    // ACQUIRETAIL: claims the lowest free slot, its tail set to the head when
    // reset; -1 when none is free.
    int32_t acquire(bool reset);
    // RELEASETAIL: frees slot n; any other value than 0 .. 15 changes nothing.
    void release(int32_t n);
    // Copies the head word into tail word n (nothing for -1).
    void reset_tail(int32_t n);

    // Whether slot n is free, held by a live process, or dead.
    slot_state state_of(int32_t n) const;
    // Claims a slot whose holder is gone, its tail reset to the head; -1 when
    // every taken slot is held by a live process.
    int32_t reclaim_dead();
    // Frees slot n if its holder is gone; false, changing nothing, when the
    // slot is free or a live handle holds it. Safe against an opener that
    // reclaims the same slot at the same moment: the slot's lock decides.
    bool release_dead(int32_t n);
    // Frees slot n whatever holds it, for the operator's tool.
    void force_release(int32_t n);

private:
    bool try_lock(int32_t n) const { return file_->try_lock_byte(slot_lock_byte(n)); }
    void unlock(int32_t n) const { file_->unlock_byte(slot_lock_byte(n)); }
    // Clears slot n's bit in the sleeping-readers word (uadmmf.h): a holder
    // that died asleep leaves it set, and writers would wake nobody on every
    // push.
    void forget_sleeper(int32_t n) const;

    uint32_t* head_ = nullptr;
    uint32_t* tails_[MAX_READERS] = {};
    uint32_t* map_ = nullptr;
    uint32_t* sleeping_ = nullptr;
    const mapped_file* file_ = nullptr;
};

}  // namespace quorvel
