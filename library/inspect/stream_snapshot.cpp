#include "stream_snapshot.h"

#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "lock_holders.h"

namespace quorvel::inspect {

namespace {

// Rounds of the look at the positions while the head keeps moving.
constexpr int POSITION_ROUNDS = 16;

uint32_t load_word(const TUSEMMAPRINGBUF& ring, uint32_t offset) {
    // Relaxed: each word is shown as it was at one moment, and no other
    // byte is read on the strength of it (the numbers are read by the ring,
    // which orders its own loads).
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(ring.DATABUF(offset)))
        .load(std::memory_order_relaxed);
}

ring_position position_of(const TUSEMMAPRINGBUF& ring, uint32_t offset) {
    return {offset, ring.node_number_of(offset), ring.is_node_position(offset)};
}

// For each slot, whether its holder is a process that holds a writer
// identity, and how many slots that process holds.
struct slot_holders {
    std::array<bool, MAX_READERS> writer_process{};
    std::array<int, MAX_READERS> slots_of_process{};
};

slot_holders holders_of_slots(const TUSEMMAPRINGBUF& ring) {
    slot_holders result;
    const auto holders = lock_holders(ring.backing_fd());
    std::set<pid_t> writers;
    for (auto it = holders.lower_bound(WRITER_IDENTITY_LOCKS); it != holders.end(); ++it)
        writers.insert(it->second.begin(), it->second.end());
    std::map<pid_t, int> slots_held;
    std::array<std::set<pid_t>, MAX_READERS> slot_pids;
    for (int32_t n = 0; n < MAX_READERS; ++n) {
        const auto slot = holders.find(slot_lock_byte(n));
        if (slot == holders.end()) continue;
        slot_pids[static_cast<size_t>(n)] = slot->second;
        for (pid_t pid : slot->second) ++slots_held[pid];
    }
    for (size_t n = 0; n < MAX_READERS; ++n) {
        for (pid_t pid : slot_pids[n]) {
            result.writer_process[n] |= writers.count(pid) != 0;
            result.slots_of_process[n] = std::max(result.slots_of_process[n], slots_held[pid]);
        }
    }
    return result;
}

std::string owner_name_of(uid_t uid) {
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) return {};
    return found->pw_name;
}

void read_header(const TUSEMMAPRINGBUF& ring, header_snapshot& header) {
    // One consistent copy of the text, described by the header unit itself.
    parsed_header parsed = parse_stream_header(header_area::in_region(ring.PMAP, ring.backing_fd()));
    header.text = std::move(parsed.text);
    header.terminated = parsed.terminated;
    if (parsed.error_code != 0) {
        header.error = parsed.error;
    } else {
        header.description = std::move(parsed.description);
    }
}

// Samples written and not yet read at a slot whose tail is TAIL, the node
// before it numbered BEFORE_TAIL; the head HEAD, the newest number LATEST:
// by the numbers, else by the nodes between the two positions.
std::optional<uint64_t> lag_of(const stream_snapshot& s, const ring_position& tail, uint64_t before_tail) {
    if (tail.offset == s.head.offset) return 0;
    // One past the head: its reader took the newest node by its number
    // before the writer moved the head past it.
    if (before_tail != 0 && s.latest_number != 0 && before_tail == next_sample_number(s.latest_number)) return 0;
    if (before_tail != 0 && s.latest_number != 0 && s.latest_number >= before_tail)
        return samples_between(before_tail, s.latest_number);
    const auto nodes = static_cast<uint32_t>(s.nodes);
    return nodes == 0 ? 0 : (s.head.node + nodes - tail.node % nodes) % nodes;
}

// The head, the newest number and each slot's tail with the number before
// it; again while the head moves, so that no tail is shown ahead of the
// head it is counted against.
void read_positions(const TUSEMMAPRINGBUF& ring, stream_snapshot& s, std::array<uint64_t, MAX_READERS>& before_tail) {
    for (int round = 0; round < POSITION_ROUNDS && !s.settled; ++round) {
        const uint32_t head_before = load_word(ring, offsetof(TREGIONHEADER, HEAD));
        for (int32_t n = 0; n < MAX_READERS; ++n) {
            const uint32_t word = offsetof(TREGIONHEADER, TAIL) + 4 * static_cast<uint32_t>(n);
            uint32_t tail = load_word(ring, word);
            uint64_t number = ring.number_before_tail(n);
            // The reader moved between the two loads: take it again, once.
            if (load_word(ring, word) != tail) {
                tail = load_word(ring, word);
                number = ring.number_before_tail(n);
            }
            s.slots[static_cast<size_t>(n)].tail = position_of(ring, tail);
            before_tail[static_cast<size_t>(n)] = number;
        }
        // Read after the tails: every tail above is one this head had passed.
        s.latest_number = ring.latest_sample_number();
        const uint32_t head_after = load_word(ring, offsetof(TREGIONHEADER, HEAD));
        s.head = position_of(ring, head_after);
        s.settled = head_before == head_after;
    }
}

}  // namespace

int stream_snapshot::count(slot_state state) const {
    int n = 0;
    for (const slot_snapshot& s : slots) n += s.state == state;
    return n;
}

std::optional<std::string> header_snapshot::stream_name() const {
    if (!description || !description->has_stream) return std::nullopt;
    return description->name;
}

std::optional<std::string> header_snapshot::sampling_rate() const {
    if (!description || !description->has_stream) return std::nullopt;
    return description->sampling_rate;
}

int header_snapshot::offset_streams() const {
    return description ? std::min(description->stream_count, MAX_STREAMS_IN_OFFSETS) : 0;
}

stream_snapshot take_snapshot(const TUSEMMAPRINGBUF& ring, look depth) {
    stream_snapshot s;
    s.stream = ring.BUFNAME;
    s.file = ring.file_name();
    struct stat st {};
    if (::fstat(ring.backing_fd(), &st) != 0)
        throw region_error(errno, "cannot stat " + s.file + ": " + std::strerror(errno));
    s.file_size = static_cast<uint64_t>(st.st_size);
    s.owner = st.st_uid;
    s.owner_name = owner_name_of(st.st_uid);
    s.mode = st.st_mode;

    s.data_offset = ring.DATAOFFSET;
    s.nodes = ring.ITEMS;
    s.node_size = ring.NODESIZE;
    s.payload_capacity = ring.capacity();
    s.view_size = ring.view_size();

    s.writer_lock = ring.writers().state();
    s.tail_map = load_word(ring, offsetof(TREGIONHEADER, TAILMAP));
    const uint32_t sleepers = load_word(ring, SLEEPING_READERS);
    const slot_holders holders = depth == look::whole ? holders_of_slots(ring) : slot_holders{};
    std::array<uint64_t, MAX_READERS> before_tail{};
    read_positions(ring, s, before_tail);
    for (int32_t n = 0; n < MAX_READERS; ++n) {
        const auto i = static_cast<size_t>(n);
        slot_snapshot& slot = s.slots[i];
        slot.slot = n;
        slot.state = ring.slots().state_of(n);
        slot.sleeping = slot.state == slot_state::live && (sleepers >> n & 1u) != 0;
        if (slot.state == slot_state::free || !slot.tail.on_node || !s.head.on_node) continue;
        slot.lag = lag_of(s, slot.tail, before_tail[i]);
        // A process that writes and reads holds a slot for each reader: none
        // of them is taken for the writer's. A reading slot is one that has
        // caught up or sleeps waiting for data.
        slot.writer = slot.state == slot_state::live && holders.writer_process[i] && holders.slots_of_process[i] == 1 &&
                      !slot.sleeping && *slot.lag != 0;
        if (slot.writer) slot.lag.reset();
    }
    read_header(ring, s.header);
    return s;
}

stream_snapshot snapshot_of(const std::string& name, look depth) {
    return take_snapshot(*TUSEMMAPRINGBUF::ATTACH(name.c_str(), false), depth);
}

const char* state_name(slot_state state) {
    switch (state) {
        case slot_state::free: return "free";
        case slot_state::live: return "live";
        case slot_state::dead: return "dead";
    }
    return "?";
}

const char* writer_lock_state_name(writer_lock_view::state_t state) {
    switch (state) {
        case writer_lock_view::free: return "free";
        case writer_lock_view::held_live: return "held";
        case writer_lock_view::held_dead: return "held_dead";
    }
    return "?";
}

std::string mode_text(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

}  // namespace quorvel::inspect
