// One stream's resuming, on the subscriber's side: when it may ask the
// publisher again for the samples from the next one it lacks, and what the
// data that come between the asking and the publisher's markers mean.
//
// Asked and no marker yet: the stream's data are held back (the subscriber
// keeps them, up to a bound); a marker "replaying" drops them, for the
// replay brings them again, in order, after it; any other marker, or none
// within PATIENCE_NS, has them taken as they came. Replaying: the data are
// the replay's, gaps in them are what the ring no longer held, counted and
// not asked for again, until the marker "live" (or REPLAY_PATIENCE_NS
// without replayed data). An
// ask left unanswered is not repeated for a gap before BACKOFF_NS.
#pragma once

#include <cstdint>

#include "message_layout.h"

namespace quorvel::bridge {

class resume_state {
public:
    static constexpr int64_t PATIENCE_NS = 3'000'000'000;
    static constexpr int64_t REPLAY_PATIENCE_NS = 10'000'000'000;
    // A stream is asked for at most this often; after an ask left
    // unanswered, at most this often for a gap.
    static constexpr int64_t INTERVAL_NS = 1'000'000'000;
    static constexpr int64_t BACKOFF_NS = 10'000'000'000;

    // Whether a gap seen at NOW_NS may be asked for: no ask or replay under
    // way, and the last ask long enough ago (FORCE: whenever none is under way).
    bool may_ask(int64_t now_ns, bool force = false) const {
        if (holds_data(now_ns) || replaying(now_ns)) return false;
        return force || asked_ns_ == 0 || now_ns - asked_ns_ >= (unanswered_ ? BACKOFF_NS : INTERVAL_NS);
    }
    // Asks at NOW_NS: the resume id to send.
    uint32_t ask(int64_t now_ns) {
        phase_ = phase::asked;
        asked_ns_ = since_ns_ = now_ns;
        return ++id_;
    }
    // Whether the stream's data are held back at NOW_NS.
    bool holds_data(int64_t now_ns) const { return phase_ == phase::asked && now_ns - since_ns_ < PATIENCE_NS; }
    // The ask is over unanswered (no marker in time, or no room to hold more).
    void give_up() {
        if (phase_ == phase::asked) unanswered_ = true;
        phase_ = phase::idle;
    }
    // Replayed data came at NOW_NS: the patience with the replay counts from here.
    void replay_goes_on(int64_t now_ns) {
        if (phase_ == phase::replaying) since_ns_ = now_ns;
    }
    // Whether a replay is under way at NOW_NS.
    bool replaying(int64_t now_ns) const {
        return phase_ == phase::replaying && now_ns - since_ns_ < REPLAY_PATIENCE_NS;
    }
    // A marker for resume ID, of STATUS, at NOW_NS: true when it answers
    // the latest ask (its sequence then holds for the data after it, even
    // after the wait for it was given up), false for a stale one.
    bool take_marker(uint32_t id, resume_status status, int64_t now_ns) {
        if (id != id_ || id_ == 0) return false;
        phase_ = status == resume_status::replaying ? phase::replaying : phase::idle;
        since_ns_ = now_ns;
        unanswered_ = false;
        return true;
    }

private:
    enum class phase { idle, asked, replaying };
    phase phase_ = phase::idle;
    uint32_t id_ = 0;
    bool unanswered_ = false;  // the last ask got no marker
    int64_t asked_ns_ = 0;     // 0: never asked
    int64_t since_ns_ = 0;     // when the phase began
};

}  // namespace quorvel::bridge
