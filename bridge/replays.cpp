/*
 * Keeps the list of running replays: start admits one, replay_outrun judges whether it can still
 * catch up with its stream, and end removes it. While a peer replays a source, live_peers leaves
 * it out of that source's recipients. Recent admissions are remembered in starts_, apart from
 * running_, so a replay that has ended still counts against its peer. Nothing here locks, so all
 * calls must come from one thread.
 */
#include "replays.h"

#include <algorithm>

#include "regionlayout.h"
#include "uadrtl.h"
#include "message_layout.h"

namespace quorvel::bridge {

namespace {

// Samples from NEXT (the next one wanted) up to LATEST.
uint64_t behind(uint64_t next, uint64_t latest) {
    // 0 also when nothing is wanted (next is 0) or next is already past latest.
    return next != 0 && next <= latest ? samples_between(next, next_sample_number(latest)) : 0;
}

}  // namespace

bool replay_outrun(replay& r, uint64_t latest, uint64_t pace, int64_t now_ns) {
    // Faster than the pace: what the stream wrote in the window against
    // what the replay could have sent in it.
    const int64_t outrun_elapsed = now_ns - r.outrun_window_ns;
    if (outrun_elapsed >= replay_table::OUTRUN_WINDOW_NS) {
        const uint64_t written = latest > r.outrun_latest ? latest - r.outrun_latest : 0;
        // Whole paces only: at a pace of 50, a window of 10.9 PACE_NS allows 500 samples, so 501
        // written give true.
        const uint64_t allowed = pace * static_cast<uint64_t>(outrun_elapsed / replay_table::PACE_NS);
        if (written > allowed) return true;
        r.outrun_window_ns = now_ns;
        r.outrun_latest = latest;
    }
    // No nearer to the newest than a window ago, having sent plenty.
    if (now_ns - r.stall_window_ns >= replay_table::STALL_WINDOW_NS &&
        r.stall_sent >= pace * replay_table::STALL_PACES) {
        // Until both the time has passed and enough was sent, the window stays open, so a replay
        // that could send little is not judged by it. Standing still counts as failing: 900 behind
        // then and 900 now give true, 899 opens a new window.
        const uint64_t now_behind = behind(r.next_number, latest);
        if (now_behind != 0 && now_behind >= r.stall_behind) return true;
        r.stall_window_ns = now_ns;
        r.stall_behind = now_behind;
        r.stall_sent = 0;
    }
    return false;
}

replay_table::admission replay_table::start(std::string_view peer, size_t source, uint32_t resume_id,
                                            std::unique_ptr<TMMFHANDLE> reader, uint64_t next_number, uint64_t rows,
                                            uint64_t latest, int64_t now_ns) {
    // Starts older than the window count no more.
    for (auto it = starts_.begin(); it != starts_.end();) {
        for (auto s = it->second.begin(); s != it->second.end();) {
            std::deque<int64_t>& times = s->second;
            while (!times.empty() && now_ns - times.front() >= RESUME_WINDOW_NS) times.pop_front();
            s = times.empty() ? it->second.erase(s) : std::next(s);
        }
        // Emptied entries must go, since the size of starts_ is what is held against
        // REMEMBERED_PEERS below.
        it = it->second.empty() ? starts_.erase(it) : std::next(it);
    }
    // Looked up after the purge, which may have erased this peer's entry.
    auto known = starts_.find(peer);
    if (known == starts_.end() && starts_.size() >= REMEMBERED_PEERS) return admission::too_many;
    if (known != starts_.end()) {
        const auto s = known->second.find(source);
        if (s != known->second.end() && s->second.size() >= static_cast<size_t>(RESUMES_PER_WINDOW))
            return admission::too_many;
    }
    const auto same = std::find_if(running_.begin(), running_.end(),
                                   [&](const replay& r) { return r.peer == peer && r.source == source; });
    if (same != running_.end()) {
        // A new resume takes the place of the running one, so it needs no free slot even at
        // MAX_REPLAYS. The limits on starts are tested earlier, so a peer they refuse keeps the
        // replay it had.
        running_.erase(same);
    } else if (running_.size() >= MAX_REPLAYS) {
        return admission::too_many;
    }
    replay r;
    r.peer.assign(peer);
    r.source = source;
    r.resume_id = resume_id;
    r.reader = std::move(reader);
    r.next_number = next_number;
    r.rows_left = rows;
    r.outrun_window_ns = r.stall_window_ns = now_ns;
    r.outrun_latest = latest;
    r.stall_behind = behind(next_number, latest);
    running_.push_back(std::move(r));
    if (known == starts_.end())
        known = starts_.emplace(std::string(peer), std::map<size_t, std::deque<int64_t>>{}).first;
    // Only admitted starts are recorded; refused requests do not prolong the wait.
    known->second[source].push_back(now_ns);
    return admission::started;
}

bool replay_table::holds(std::string_view peer, size_t source) const {
    return std::any_of(running_.begin(), running_.end(),
                       [&](const replay& r) { return r.source == source && r.peer == peer; });
}

// Returns either PEERS itself or live_, which the next filtering call overwrites, so the result
// must be used before then.
const std::vector<std::string>& replay_table::live_peers(size_t source, const std::vector<std::string>& peers) {
    if (std::none_of(running_.begin(), running_.end(), [&](const replay& r) { return r.source == source; }))
        return peers;
    live_.clear();
    for (const std::string& peer : peers)
        if (!holds(peer, source)) live_.push_back(peer);
    return live_;
}

// Later replays move down one place, so a loop by index has to look at the same index again. INDEX
// must be that of a running replay.
void replay_table::end(size_t index) { running_.erase(running_.begin() + static_cast<std::ptrdiff_t>(index)); }

}  // namespace quorvel::bridge
