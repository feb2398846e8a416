/*
 * Gathers the state of one attached stream region into a plain struct and renders that struct as
 * JSON or short text. Taking the snapshot stats the open backing file, copies the geometry, loads
 * the head and tail words, works out which slots belong to writers, and finally parses the header.
 * The JSON builders then work from the struct alone, so they can run after the ring is gone.
 * Values that do not apply are left empty in the struct and come out as null.
 */
#include "stream_snapshot.h"

#include <pwd.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <iterator>

#include <set>

#include "lock_holders.h"
#include "uxmlheader.h"

namespace quorvel::tool {

namespace {

// The word lies in memory that other processes write, so it is loaded through atomic_ref; a plain
// read would be a data race.
uint32_t load_word(uint32_t* word) {
    // Relaxed: each word is shown as it was at one moment, and no other
    // byte is read on the strength of it.
    return std::atomic_ref<uint32_t>(*word).load(std::memory_order_relaxed);
}

// Takes the offset by value, so node and on_node describe the same offset that is reported, even
// if the word in the ring has moved on since.
ring_position position_of(const TUSEMMAPRINGBUF& ring, uint32_t offset) {
    return {offset, ring.node_number_of(offset), ring.is_node_position(offset)};
}

// Which slots are held by processes that also hold a writer identity.
std::array<bool, MAX_READERS> writer_slots(const TUSEMMAPRINGBUF& ring) {
    // The array starts all false, and a slot stays false when its lock has no visible holder.
    std::array<bool, MAX_READERS> writer{};
    const auto holders = lock_holders(ring.backing_fd());
    std::set<pid_t> writers;
    // Each lock byte from WRITER_IDENTITY_LOCKS to the end of the map counts as a writer identity,
    // so a lock byte of another kind must lie below that value.
    for (auto it = holders.lower_bound(WRITER_IDENTITY_LOCKS); it != holders.end(); ++it)
        writers.insert(it->second.begin(), it->second.end());
    if (writers.empty()) return writer;
    for (int32_t n = 0; n < MAX_READERS; ++n) {
        const auto slot = holders.find(slot_lock_byte(n));
        if (slot == holders.end()) continue;
        // A slot lock may list several processes, and one writer among them is enough. If process
        // 41 holds an identity lock and the lock of slot 3, writer[3] becomes true.
        for (pid_t pid : slot->second) writer[static_cast<size_t>(n)] |= writers.count(pid) != 0;
    }
    return writer;
}

std::string owner_name_of(uid_t uid) {
    passwd entry{};
    passwd* found = nullptr;
    // The strings of the entry point into this buffer, so the name is copied into the returned
    // std::string before the buffer goes.
    char buffer[4096];
    // An unknown user gives a return value of 0 with a null result, so both are tested. A record
    // too large for the buffer is an error and also yields an empty name.
    if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) return {};
    return found->pw_name;
}

void read_header(const TUSEMMAPRINGBUF& ring, header_snapshot& header) {
    // One consistent copy of the text, described by the header unit itself.
    const parsed_header parsed = parse_stream_header(header_area::in_region(ring.PMAP, ring.backing_fd()));
    // The text is stored before the error check, so a header that does not parse can still be
    // shown next to its error.
    header.text = parsed.text;
    header.terminated = parsed.terminated;
    if (parsed.error_code != 0) {
        header.error = parsed.error;
        return;
    }
    const stream_description& d = parsed.description;
    // A header can parse and yet have no stream element; name and rate then stay absent, while the
    // offsets are still taken over.
    if (d.has_stream) {
        header.stream_name = d.name;
        header.sampling_rate = d.sampling_rate;
    }
    header.offsets = d.offsets;
    header.offsets_error = d.offsets_error;
    // The clamp keeps the loop in offsets_json inside the _SAMPLE table when a header describes
    // more streams than it has entries.
    header.offset_streams = std::min(d.stream_count, MAX_STREAMS_IN_OFFSETS);
}

}  // namespace

int stream_snapshot::count(slot_state state) const {
    int n = 0;
    // The comparison adds 1 for a match and 0 otherwise.
    for (const slot_snapshot& s : slots) n += s.state == state;
    return n;
}

// Fills the struct from a ring that is already attached. The one failure raised here is that of
// fstat, as region_error.
stream_snapshot take_snapshot(const TUSEMMAPRINGBUF& ring) {
    stream_snapshot s;
    s.stream = ring.BUFNAME;
    s.file = ring.file_name();
    struct stat st {};
    // Asks the open descriptor and not the path, so the result belongs to the attached file even
    // if another one has taken its name.
    if (::fstat(ring.backing_fd(), &st) != 0) throw region_error(errno, "cannot stat " + s.file + ": " + std::strerror(errno));
    s.file_size = static_cast<uint64_t>(st.st_size);
    s.owner = st.st_uid;
    s.owner_name = owner_name_of(st.st_uid);
    s.mode = st.st_mode;

    s.data_offset = ring.DATAOFFSET;
    s.nodes = ring.ITEMS;
    s.node_size = ring.NODESIZE;
    s.payload_capacity = ring.capacity();
    s.view_size = ring.view_size();

    s.head = position_of(ring, load_word(ring.PHEAD));
    s.latest_number = ring.latest_sample_number();
    s.writer_lock = ring.writer_lock_state();
    s.tail_map = load_word(ring.PTAILMAP);
    // Worked out once before the loop, because it looks up the lock holders of the whole file.
    const std::array<bool, MAX_READERS> writer = writer_slots(ring);
    for (int32_t n = 0; n < MAX_READERS; ++n) {
        slot_snapshot& slot = s.slots[static_cast<size_t>(n)];
        slot.slot = n;
        slot.state = ring.slot_state_of(n);
        // The locks were looked up before the slot state was read, and a slot may change hands in
        // between; a slot that is not live is never marked as a writer's.
        slot.writer = slot.state == slot_state::live && writer[static_cast<size_t>(n)];
        slot.tail = position_of(ring, load_word(ring.PTAIL[n]));
        // Both ends must name a node for the distance to mean anything. The lag is asked of the
        // ring by slot number and not derived from the head and tail saved above, so it need not
        // match them exactly while samples arrive.
        if (slot.state != slot_state::free && !slot.writer && slot.tail.on_node && s.head.on_node)
            slot.lag = ring.unread_count(n);
    }
    read_header(ring, s.header);
    return s;
}

const char* state_name(slot_state state) {
    switch (state) {
        case slot_state::free: return "free";
        case slot_state::live: return "live";
        case slot_state::dead: return "dead";
    }
    // Reached for a value outside the enumerators, so the caller gets a printable string in that
    // case too.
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
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits:
    // 0100600 prints as 0600 and 01777 as 1777.
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

std::string printable(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        // Newline and tab count as control bytes as well, so the result stays on one line.
        if (c < 0x20 || c == 0x7f) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

namespace {

nlohmann::ordered_json position_json(const ring_position& p) {
    return {{"offset", p.offset}, {"node", p.node}, {"on_node", p.on_node}};
}

template <class T>
nlohmann::ordered_json optional_json(const std::optional<T>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// A decimal rate as a number, anything else a header may hold as its text.
nlohmann::ordered_json rate_json(const std::optional<std::string>& rate) {
    // Absent is null; text that is not wholly a decimal integer, such as "250 Hz", is returned
    // unchanged.
    if (!rate) return nullptr;
    int64_t value = 0;
    const auto [end, error] = std::from_chars(rate->data(), rate->data() + rate->size(), value);
    if (error == std::errc() && end == rate->data() + rate->size() && !rate->empty()) return value;
    return *rate;
}

nlohmann::ordered_json writer_lock_json(const writer_lock_view& lock) {
    return {{"state", writer_lock_state_name(lock.state)},
            {"holder", lock.state == writer_lock_view::free ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(lock.holder)}};
}

nlohmann::ordered_json offsets_json(const header_snapshot& h) {
    // No table at all is null, whereas a table whose walk stopped early is shown along with the
    // reason in "error".
    if (!h.offsets) return nullptr;
    const TQVOFFSETS& o = *h.offsets;
    nlohmann::ordered_json streams = nlohmann::ordered_json::array();
    for (int i = 0; i < h.offset_streams; ++i) {
        const TSAMPLEOFFSETS& e = o._SAMPLE[i];
        streams.push_back({{"timestamp", e._TIMESTAMP},
                           {"event", e._EVENT},
                           {"data_items", e._DATA_ITEMS},
                           {"item_type", e._ITEM_TYPE},
                           {"data", e._DATA}});
    }
    return {{"sample_size", o.OFFSET},
            {"reserved", o._RESERVED},
            {"stream_count", o._STREAM_COUNT},
            {"streams", streams},
            {"error", h.offsets_error.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(h.offsets_error)}};
}

}  // namespace

// Strings go in unescaped and not through printable(), since the JSON library escapes control
// characters when it writes them out.
nlohmann::ordered_json to_json(const stream_snapshot& s) {
    nlohmann::ordered_json slots = nlohmann::ordered_json::array();
    for (const slot_snapshot& slot : s.slots) {
        slots.push_back({{"slot", slot.slot},
                         {"state", state_name(slot.state)},
                         {"writer", slot.writer},
                         {"tail", position_json(slot.tail)},
                         {"lag", optional_json(slot.lag)}});
    }
    const header_snapshot& h = s.header;
    return {
        {"stream", s.stream},
        {"file",
         {{"path", s.file},
          {"size", s.file_size},
          {"owner", s.owner},
          {"owner_name", s.owner_name.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(s.owner_name)},
          {"mode", mode_text(s.mode)}}},
        {"geometry",
         {{"data_offset", s.data_offset},
          {"nodes", s.nodes},
          {"node_size", s.node_size},
          {"payload_capacity", s.payload_capacity},
          {"mapped_size", s.view_size}}},
        {"head", position_json(s.head)},
        {"latest_sample_number", s.latest_number},
        {"writer_lock", writer_lock_json(s.writer_lock)},
        {"tail_map", s.tail_map},
        {"slots_live", s.count(slot_state::live)},
        {"slots_dead", s.count(slot_state::dead)},
        {"slots", slots},
        {"header",
         {{"text", h.text},
          {"terminated", h.terminated},
          {"error", h.error.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(h.error)},
          {"stream_name", optional_json(h.stream_name)},
          {"sampling_rate", rate_json(h.sampling_rate)}}},
        {"offsets", offsets_json(h)},
    };
}

// Takes the node number of the head without its offset or on_node, so a reader who needs to know
// whether the head names a node uses to_json.
nlohmann::ordered_json summary_json(const stream_snapshot& s) {
    return {{"stream", s.stream},
            {"slots_live", s.count(slot_state::live)},
            {"slots_dead", s.count(slot_state::dead)},
            {"head_node", s.head.node},
            {"header_stream_name", optional_json(s.header.stream_name)},
            {"sampling_rate", rate_json(s.header.sampling_rate)}};
}

}  // namespace quorvel::tool
