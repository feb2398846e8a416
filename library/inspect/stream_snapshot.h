// What a look at a stream region shows at one moment: its backing file, its
// geometry, the head, the sixteen reader slots and what its header says.
// Taken from a region attached read-only, so taking it changes no byte and
// claims no slot. Plain values: the quorvel tool, the Python package and the
// recorder each format them their own way.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "regionlayout.h"
#include "uadmmf.h"
#include "uxmlheader.h"

namespace quorvel::inspect {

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
    // The slot a writer's handle holds and never reads from, so its lag says
    // nothing: held by a process that holds a writer identity, that holds no
    // other slot, and whose slot is neither caught up nor asleep waiting for
    // data (either of which a reading slot is). As far as /proc lets this user see.
    bool writer = false;
    bool sleeping = false;  // its holder sleeps until the head moves (the sleeping-readers bit)
    ring_position tail;
    // Samples written and not yet read at this slot: by the sample numbers
    // (the number in the node before its tail, the last sample it passed, up
    // to the newest), so exact on a ring of any node count; by the nodes from
    // the tail to the head (the ring's unread_count) where the nodes carry no
    // numbers. A slot a whole ring behind or more looks like one in step:
    // the region keeps no reader's own count, and the nodes behind a lapped
    // tail hold the newer samples. Absent for a free slot, a writer's slot
    // and a tail that names no node.
    std::optional<uint64_t> lag;
};

struct header_snapshot {
    std::string text;                               // the XML area up to its zero byte
    bool terminated = false;                        // the area holds a zero byte
    std::string error;                              // why the text yields no document, or empty
    std::optional<stream_description> description;  // when the text parses

    // The description's stream name and rate, when it has a stream.
    std::optional<std::string> stream_name() const;
    std::optional<std::string> sampling_rate() const;
    // Entries of the offset record the walk filled: at most ten.
    int offset_streams() const;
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

    // The head, the newest number and the tails are taken again while the
    // head moved during the look (a few rounds at most): every tail is then
    // one the head had passed when the newest number was read, and
    // `settled` says the head stood still throughout the last round.
    ring_position head;
    uint64_t latest_number = 0;  // of the newest sample; 0 none, or a writer that stores none
    bool settled = false;
    writer_lock_view writer_lock;
    uint32_t tail_map = 0;
    std::array<slot_snapshot, MAX_READERS> slots;
    header_snapshot header;

    int count(slot_state state) const;
};

// How far a look goes. Telling a writer's own slot from a reader's means
// finding the processes behind the slots' locks, which reads /proc for every
// process of the machine (a fifth of a second of system time for seventeen
// streams on a busy one): a look repeated every second leaves it out, and
// then takes no slot for a writer's.
enum class look { whole, without_processes };

stream_snapshot take_snapshot(const TUSEMMAPRINGBUF& ring, look depth = look::whole);
// Attaches the stream NAME read-only and takes its snapshot. Throws
// region_error as TUSEMMAPRINGBUF::ATTACH does.
stream_snapshot snapshot_of(const std::string& name, look depth = look::whole);

// "free", "live", "dead".
const char* state_name(slot_state state);
// "free", "held" (by a live writer, pushing now), "held_dead" (its holder is
// gone; the next writer takes the lock over).
const char* writer_lock_state_name(writer_lock_view::state_t state);
// The permission bits as octal digits, "0600".
std::string mode_text(mode_t mode);

}  // namespace quorvel::inspect
