// writer_lock: the lock through which the writers of one stream region take
// turns, one push at a time (the words are in regionlayout.h: the lock is
// reserved word 0, the next-writer word reserved word 3, and each writer's
// identity a byte lock of the backing file). One belongs to each ring object.
//
// Any number of writers, in any processes and threads, may push into one
// stream. Threads pushing through one object take turns in this process
// first, so the object's identity in the lock word always means one push of
// that object. Writers that find the lock held take turns through the
// next-writer word: a writer beside one that pushes flat out waits about one
// push, not until it wins a race. No lock word stops a writer for ever:
//  - a holder that is gone (its identity lock free) holds the others up for
//    about a millisecond (WRITER_LOCK_PATIENCE); the next writer then takes
//    the lock over and writes the dead writer's node again;
//  - this object's own identity found in the word, while this object's turn
//    is ours, is stale (no push of ours holds it): taken at once;
//  - a live holder that keeps the lock for WRITER_LOCK_BOUND is not taken
//    over (a writer stopped inside its push would wake and write on into
//    the next writer's node and free its lock): lock() refuses, with errno
//    ETIMEDOUT. The next lock() that finds the same holder and the head where
//    it was refuses after WRITER_LOCK_PATIENCE instead.
//
// Sync points (the ring's are in uadmmf.h). Each acquire names the release
// it pairs with by its tag:
//   [LOCK]  the acquire CASes in lock, wait_for_lock and take_over_from /
//           the release store in unlock. Makes the last holder's head and
//           node stores visible to the next holder, so a push reads the head
//           and the previous node's number relaxed.
//   [TURN]  an object's push turn: the acquire exchange in take_push_turn /
//           the release store in give_push_turn (threads of one object).
//           The next-writer word is advice and ordered by nothing: relaxed.
//   [IDENTITY] an object's identity: the release store of writer_id_ in
//           take_identity / its acquire load in lock (threads sharing one
//           object see its identity descriptor complete).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "posix/mapped_file.h"
#include "regionlayout.h"

namespace quorvel {

// The writer lock as seen from outside: free, held by a live writer, or left
// held by a writer that is gone (the next writer takes it over).
struct writer_lock_view {
    enum state_t { free, held_live, held_dead } state = free;
    uint32_t holder = 0;  // the holder's writer identity; 0 when free
};

// How long a writer waits for a writer lock held by the same holder before
// it asks whether that holder is still alive, and for a writer whose turn is
// next to take a free lock before it asks the same of it.
inline constexpr auto WRITER_LOCK_PATIENCE = std::chrono::milliseconds(1);
// How long a writer waits for a lock that a live writer holds before PUSH
// refuses. A push takes well under a microsecond; a holder preempted inside
// it on a busy machine is back within milliseconds.
inline constexpr auto WRITER_LOCK_BOUND = std::chrono::seconds(2);
// How long a writer's turn holds a free lock for it before another writer
// pushes once anyway: a waiting writer that runs sees a free lock within a
// microsecond or two (it waits spinning while others push); one not running
// just now (a busy machine) keeps its turn, and the others push once per
// bound until it runs.
inline constexpr auto WRITER_TURN_BOUND = std::chrono::microseconds(20);
// A turn that stands this long (no writer that waits takes so long to run
// again), or a gone writer's after WRITER_LOCK_PATIENCE, is cleared.
inline constexpr auto WRITER_TURN_LIMIT = std::chrono::milliseconds(10);

class writer_lock {
public:
    writer_lock() = default;
    ~writer_lock() { leave(); }
    writer_lock(const writer_lock&) = delete;
    writer_lock& operator=(const writer_lock&) = delete;

    // Serves the region mapped through a file, the backing file of that
    // name; the file must stay where it is while this object exists.
    void bind(TREGIONHEADER* region, const mapped_file* file, const std::string& file_name);

    // Takes the lock for one push through this object: its writer identity
    // (the first time), its turn among the threads pushing through it, then
    // the lock word. false, holding nothing, with errno set: ETIMEDOUT when a
    // live writer held the lock for WRITER_LOCK_BOUND, or the errno of the
    // open that would have given this object an identity.
    bool lock() {
        // [IDENTITY]
        uint32_t me = writer_id_.load(std::memory_order_acquire);
        if (me == 0 && (me = take_identity()) == 0) return false;
        take_push_turn();
        if (!lock_as(me)) {
            give_push_turn();
            return false;
        }
        return true;
    }
    // Gives up the lock and this object's turn, after the push.
    void unlock() {
        // [LOCK] hands the head and the node written to the next holder.
        lock_word().store(0, std::memory_order_release);
        give_push_turn();
    }
    // Whether the lock this push holds was taken over from a writer that
    // died in its push: true once for each takeover, to the push that made
    // it (asked under the lock).
    bool took_over() {
        if (!took_over_) return false;
        took_over_ = false;
        return true;
    }
    // Gives this object's identity up; nothing the second time. The ring's
    // DESTROY does it before it unmaps the region.
    void leave() noexcept;

    // Whether a writer holds the lock, and whether it is alive.
    writer_lock_view state() const;
    // Whether an open handle holds a writer identity: one that has written
    // into the stream and is still open, in any process (this object's own
    // identity, if it has one, counts too). The answer of a moment.
    bool any_writer_alive() const;

private:
    friend struct identity_registry;

    // false: refused (errno).
    bool lock_as(uint32_t me) {
        uint32_t holder = 0;
        // Nobody's turn is next, and the lock is free. [LOCK] pairs with the
        // release in unlock of the last holder.
        if (next_writer().load(std::memory_order_relaxed) == 0 &&
            lock_word().compare_exchange_strong(holder, me, std::memory_order_acquire, std::memory_order_relaxed)) {
            standing_turn_ = 0;
            return true;
        }
        return wait_for_lock(me);
    }
    bool wait_for_lock(uint32_t me);
    bool take_over_from(uint32_t me, uint32_t holder);
    // Clears the next-writer word if it holds WHO.
    void end_turn_of(uint32_t who);
    // Whether writer identity ID is held by a live writer other than us.
    bool identity_alive(uint32_t id) const;
    uint32_t take_identity();  // 0: none to be had
    // This object's turn among the threads pushing through it.
    void take_push_turn();
    void give_push_turn() { push_turn_.store(false, std::memory_order_release); }
    std::atomic_ref<uint32_t> lock_word() const { return std::atomic_ref<uint32_t>(*lock_word_); }
    std::atomic_ref<uint32_t> next_writer() const { return std::atomic_ref<uint32_t>(*next_writer_); }
    // The head as the last holder left it: how a waiting writer sees pushes
    // go by. Ordered by nothing.
    uint32_t stored_head() const { return std::atomic_ref<uint32_t>(*head_).load(std::memory_order_relaxed); }

    uint32_t* lock_word_ = nullptr;
    uint32_t* next_writer_ = nullptr;
    uint32_t* head_ = nullptr;
    const mapped_file* file_ = nullptr;
    std::string file_name_;
    // This object's writer identity and the descriptor holding its lock: an
    // open file description of its own, so that the identity is this
    // object's, and dropped in a child made by fork() (the child takes one
    // of its own when it first writes). 0 and -1 until the first push.
    // Threads pushing through one object share its identity: writer_id_ is
    // set once, with a release store after identity_fd_ [IDENTITY].
    std::atomic<uint32_t> writer_id_{0};
    int identity_fd_ = -1;
    // Held by the thread pushing through this object ([TURN]); reset in a
    // child made by fork(), where that thread does not exist.
    std::atomic<bool> push_turn_{false};
    // The holder and head a push last gave up on, under the turn: a push that
    // finds both as they were refuses sooner.
    uint32_t refused_holder_ = 0;
    uint32_t refused_head_ = 0;
    // The lock this push holds was taken over from a writer that died in
    // its push (under the turn).
    bool took_over_ = false;
    // Another writer's turn as this object saw it stand, and since when.
    uint32_t standing_turn_ = 0;
    std::chrono::steady_clock::time_point standing_since_{};
};

}  // namespace quorvel
