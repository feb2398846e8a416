#include "writer_lock.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvel {

namespace {

// The byte of the backing file whose lock stands for writer identity ID.
constexpr uint64_t identity_byte(uint32_t id) { return WRITER_IDENTITY_LOCKS + id; }

// Identities are handed out lowest free first; this many is plenty.
constexpr uint32_t MAX_WRITER_IDENTITIES = 1u << 20;

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// One round of waiting for a writer: spin briefly (a push takes well under a
// microsecond), then give the processor away, then sleep while it lasts.
void back_off(uint32_t round) {
    if (round < 64) {
        cpu_relax();
    } else if (round < 4096) {
        std::this_thread::yield();
    } else {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

}  // namespace

// The writer locks of this process that hold a writer identity. A child made
// by fork() shares its parent's open file descriptions, so it would share the
// identity locks too: keep a parent's writer looking alive after it died, and
// make parent and child one writer. The child therefore closes its copies at
// once and takes identities of its own.
struct identity_registry {
    std::mutex mutex;
    std::vector<writer_lock*> locks;

    static identity_registry& get() {
        // Never destroyed: locks may outlive static destruction.
        static identity_registry* registry = [] {
            auto* r = new identity_registry();
            ::pthread_atfork([] { get().mutex.lock(); }, [] { get().mutex.unlock(); }, [] { get().forget_in_child(); });
            return r;
        }();
        return *registry;
    }
    void forget_in_child() {
        for (writer_lock* lock : locks) {
            ::close(lock->identity_fd_);
            lock->identity_fd_ = -1;
            lock->writer_id_.store(0, std::memory_order_relaxed);
            lock->push_turn_.store(false, std::memory_order_relaxed);
        }
        locks.clear();
        mutex.unlock();
    }
};

void writer_lock::bind(TREGIONHEADER* region, const mapped_file* file, const std::string& file_name) {
    lock_word_ = &region->RESERVED[WRITER_LOCK_WORD];
    next_writer_ = &region->RESERVED[NEXT_WRITER_WORD];
    head_ = &region->HEAD;
    file_ = file;
    file_name_ = file_name;
}

void writer_lock::leave() noexcept {
    if (identity_fd_ < 0) return;
    identity_registry& registry = identity_registry::get();
    std::lock_guard<std::mutex> hold(registry.mutex);
    std::erase(registry.locks, this);
    ::close(identity_fd_);
    identity_fd_ = -1;
}

void writer_lock::take_push_turn() {
    // [TURN] pairs with the release in give_push_turn of the thread before.
    for (uint32_t round = 0; push_turn_.exchange(true, std::memory_order_acquire); ++round) {
        while (push_turn_.load(std::memory_order_relaxed)) back_off(round++);
    }
}

bool writer_lock::identity_alive(uint32_t id) const { return id != 0 && file_->locked_elsewhere(identity_byte(id)); }

void writer_lock::end_turn_of(uint32_t who) {
    uint32_t expected = who;
    next_writer().compare_exchange_strong(expected, 0, std::memory_order_relaxed);
}

bool writer_lock::wait_for_lock(uint32_t me) {
    using clock = std::chrono::steady_clock;
    // A holder and head this object gave up on before, both still there: the
    // holder has not pushed since, and waiting the whole bound again would
    // only make every write of a stuck stream slow.
    uint32_t last_head = stored_head();
    const uint32_t stuck_holder = last_head == refused_head_ ? refused_holder_ : 0;
    refused_holder_ = 0;
    uint32_t holder = 0, turn = 0, since_progress = 0;
    auto held_since = clock::now(), turn_since = held_since;
    for (uint32_t round = 0;; ++round) {
        const uint32_t seen = lock_word().load(std::memory_order_relaxed);
        const uint32_t next = next_writer().load(std::memory_order_relaxed);
        const uint32_t head = stored_head();
        // We hold this object's turn, so no push of ours holds the lock: our
        // identity there was left behind, and the lock is ours.
        uint32_t expected = me;
        if (seen == me && lock_word().compare_exchange_strong(expected, me, std::memory_order_acquire,
                                                              std::memory_order_relaxed)) {  // [LOCK]
            end_turn_of(me);
            return true;
        }
        // Writers are pushing: wait as one waits for a push, briefly, and
        // count the holder's time from here.
        if (head != last_head) {
            last_head = head;
            since_progress = 0;
            held_since = clock::now();
        }
        const bool timed = round % 16 == 0;
        const auto now = timed ? clock::now() : held_since;
        if (seen == 0) {
            // A free lock is the next writer's, for as long as a waiting
            // writer that runs needs to see it. One not running just now
            // lets this push through, and keeps its turn for the next: while
            // it is off the processor the others push once per bound, not
            // flat out. A turn that stands for long, or a gone writer's, is
            // cleared.
            bool ours = next == 0 || next == me;
            if (!ours) {
                if (next != standing_turn_) {
                    standing_turn_ = next;
                    standing_since_ = clock::now();
                }
                if (next != turn) {
                    turn = next;
                    turn_since = clock::now();
                } else if (timed && now - turn_since >= WRITER_TURN_BOUND) {
                    ours = true;
                    const auto stood = now - standing_since_;
                    if (stood >= WRITER_TURN_LIMIT || (stood >= WRITER_LOCK_PATIENCE && !identity_alive(next)))
                        end_turn_of(next);
                }
            }
            expected = 0;
            if (ours && lock_word().compare_exchange_weak(expected, me, std::memory_order_acquire,
                                                          std::memory_order_relaxed)) {  // [LOCK]
                end_turn_of(me);
                if (next == 0 || next == me) standing_turn_ = 0;
                return true;
            }
        } else if (seen != holder) {
            holder = seen;
            held_since = clock::now();
        } else if (timed && now - held_since >= WRITER_LOCK_PATIENCE) {
            if (take_over_from(me, holder)) {
                end_turn_of(me);
                return true;
            }
            // Alive, and no push for the whole time. A holder that has not
            // let go since we last gave up on it gets no second bound.
            const auto bound =
                holder == stuck_holder ? clock::duration(WRITER_LOCK_PATIENCE) : clock::duration(WRITER_LOCK_BOUND);
            if (now - held_since >= bound) {
                end_turn_of(me);
                refused_holder_ = holder;
                refused_head_ = head;
                errno = ETIMEDOUT;
                return false;
            }
        }
        // Wait in line: the turn after this push is ours if nobody else's is.
        if (next == 0) {
            expected = 0;
            next_writer().compare_exchange_strong(expected, me, std::memory_order_relaxed);
        }
        back_off(since_progress++);
    }
}

bool writer_lock::take_over_from(uint32_t me, uint32_t holder) {
    // While we hold the holder's identity lock, nobody alive holds that
    // identity and nobody can take it: the lock word cannot become that
    // identity anew between our test and the swap.
    if (!try_lock_byte(identity_fd_, identity_byte(holder))) return false;  // alive
    uint32_t expected = holder;
    // [LOCK] the dead holder never advanced the head past an unfinished
    // node: the node at the head is written again, unless its number is
    // there (PUSH).
    const bool taken =  // [LOCK]
        lock_word().compare_exchange_strong(expected, me, std::memory_order_acquire, std::memory_order_relaxed);
    unlock_byte(identity_fd_, identity_byte(holder));
    took_over_ = taken;
    return taken;
}

uint32_t writer_lock::take_identity() {
    identity_registry& registry = identity_registry::get();
    std::lock_guard<std::mutex> hold(registry.mutex);
    // Another thread pushing through this object may have been first.
    if (const uint32_t id = writer_id_.load(std::memory_order_relaxed); id != 0) return id;
    // A description of our own: the file again by name when that is still
    // this region's file, else through the descriptor we have.
    int fd = ::open(file_name_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    struct stat ours {
    }, theirs{};
    if (fd >= 0 && (::fstat(fd, &theirs) != 0 || ::fstat(file_->descriptor(), &ours) != 0 ||
                    ours.st_dev != theirs.st_dev || ours.st_ino != theirs.st_ino)) {
        ::close(fd);
        fd = -1;
    }
    if (fd < 0) fd = ::open(("/proc/self/fd/" + std::to_string(file_->descriptor())).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return 0;
    for (uint32_t id = 1; id < MAX_WRITER_IDENTITIES; ++id) {
        if (!try_lock_byte(fd, identity_byte(id))) {
            if (errno == EAGAIN || errno == EACCES) continue;  // a live writer's
            break;
        }
        // A dead writer's identity may still stand in the lock word: leave it
        // to the takeover, or we would take its lock for our own; or as the
        // writer whose turn is next, which the others clear.
        if (lock_word().load(std::memory_order_relaxed) == id || next_writer().load(std::memory_order_relaxed) == id) {
            unlock_byte(fd, identity_byte(id));
            continue;
        }
        identity_fd_ = fd;
        registry.locks.push_back(this);
        writer_id_.store(id, std::memory_order_release);  // [IDENTITY]
        return id;
    }
    ::close(fd);
    return 0;
}

writer_lock_view writer_lock::state() const {
    if (lock_word_ == nullptr) return {};
    const uint32_t holder = lock_word().load(std::memory_order_relaxed);
    if (holder == 0) return {};
    if (holder == writer_id_.load(std::memory_order_relaxed)) return {writer_lock_view::held_live, holder};
    const bool dead = !file_->locked_elsewhere(identity_byte(holder));
    return {dead ? writer_lock_view::held_dead : writer_lock_view::held_live, holder};
}

bool writer_lock::any_writer_alive() const {
    if (lock_word_ == nullptr) return false;
    // Every identity lock at once: a test over the whole range answers with
    // any lock held in it by another open file description.
    return file_->locked_elsewhere(identity_byte(0), 0);
}

}  // namespace quorvel
