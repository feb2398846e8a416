// What a look at a stream region shows at one moment: its backing file, its
// geometry, the head, the sixteen reader slots and what its header yields.
// Taken from a region attached read-only, so taking it changes no byte and
// claims no slot. Other processes keep going meanwhile: the words are read
// one at a time, not as one consistent picture.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dataformat.h"
#include "regionlayout.h"
#include "uadmmf.h"

namespace quorvel::tool {

// A position word of the region: a byte offset, and the node number the
// library reports for it.
struct ring_position {
    uint32_t offset = 0;
    uint32_t node = 0;
    bool on_node = false;  // names a whole node of the ring
};

struct slot_snapshot {
    int32_t slot = 0;
    slot_state state = slot_state::free;
    // Held by a process that is a writer of the stream (it holds a writer
    // identity): the slot every writer's handle holds, which it never reads
    // from, so its lag says nothing. As far as /proc lets this user see.
    bool writer = false;
    ring_position tail;
    // Unread nodes between this tail and the head, the ring's unread_count
    // (ds_NodesToRead gives the same for the standard geometry; it counts
    // modulo 4096 whatever the ring holds); absent for a free slot, a
    // writer's slot and a tail that names no node.
    std::optional<uint32_t> lag;
};

struct header_snapshot {
    std::string text;         // the XML area up to its zero byte
    bool terminated = false;  // the area holds a zero byte
    std::string error;        // why the text yields no document, or empty
    std::optional<std::string> stream_name;
    std::optional<std::string> sampling_rate;
    // The offset table the header yields, and how many of its ten stream
    // entries the walk filled; offsets_error says why the walk stopped.
    std::optional<TQVOFFSETS> offsets;
    int offset_streams = 0;
    std::string offsets_error;
};

struct stream_snapshot {
    std::string stream;
    std::string file;
    uint64_t file_size = 0;
    uid_t owner = 0;
    std::string owner_name;  // empty when the user database does not know the owner
    mode_t mode = 0;

    uint32_t data_offset = 0;
    int32_t nodes = 0;
    uint32_t node_size = 0;
    uint32_t payload_capacity = 0;
    uint32_t view_size = 0;

    ring_position head;
    uint64_t latest_number = 0;  // of the newest sample; 0 none, or a writer that stores none
    writer_lock_view writer_lock;
    uint32_t tail_map = 0;
    std::array<slot_snapshot, MAX_READERS> slots;
    header_snapshot header;

    int count(slot_state state) const;
};

stream_snapshot take_snapshot(const TUSEMMAPRINGBUF& ring);

const char* state_name(slot_state state);
// "free", "held" (by a live writer, pushing now), "held_dead" (its holder is
// gone; the next writer takes the lock over).
const char* writer_lock_state_name(writer_lock_view::state_t state);
// The permission bits as octal digits, "0600".
std::string mode_text(mode_t mode);
// TEXT with control bytes written as \xNN, safe to print on a terminal.
std::string printable(const std::string& text);

nlohmann::ordered_json to_json(const stream_snapshot& snapshot);
// The one-line summary `list` shows: name, slots, head and header.
nlohmann::ordered_json summary_json(const stream_snapshot& snapshot);

}  // namespace quorvel::tool
