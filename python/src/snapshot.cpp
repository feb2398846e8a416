/*
 * Builds the Python dicts for one stream, or for each stream found in a directory, out of
 * snapshots that the inspection library takes. The two entry points turn their argument into text,
 * take the snapshots inside a try block and re-raise a failure there as an OS error with a path;
 * the helpers above them convert values. Absent values come out as None, and names and header text
 * go through text_of, so malformed bytes are replaced instead of raising.
 */
#include "snapshot.h"

#include <system_error>
#include <vector>

#include "opening.h"
#include "python_types.h"
#include "stream_directory.h"
#include "stream_snapshot.h"

namespace quorvel::python {

namespace {

using namespace pybind11::literals;
using inspect::header_snapshot;
using inspect::ring_position;
using inspect::stream_snapshot;

// Region bytes are no promise of UTF-8: what is not shows as U+FFFD.
py::object text_of(const std::string& bytes) {
    // The decoder returns a new reference, so it is stolen; borrowing it would leak a string per
    // call. The size is passed along, so text with a NUL byte inside is not cut short there.
    return py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace"));
}

template <class T>
py::object optional_of(const std::optional<T>& value) {
    if (!value) return py::none();
    // Strings skip py::cast, which decodes strictly and would raise on bytes that are not UTF-8.
    if constexpr (std::is_same_v<T, std::string>) {
        return text_of(*value);
    } else {
        return py::cast(*value);
    }
}

// A decimal rate as a number, anything else a header may hold as its text.
py::object rate_of(const header_snapshot& h) {
    if (!h.sampling_rate()) return py::none();
    // A header text of 500 comes back as the int 500; where rate() yields no number, the caller
    // gets the header's own words as a str.
    if (const std::optional<int64_t> rate = h.description->rate()) return py::int_(*rate);
    return text_of(*h.sampling_rate());
}

py::dict position_of(const ring_position& p) {
    return py::dict("offset"_a = p.offset, "node"_a = p.node, "on_node"_a = p.on_node);
}

py::object description_of(const header_snapshot& h) {
    // None covers both a header without a parsed description and one whose description is not
    // marked as described.
    if (!h.description || !h.description->described) return py::none();
    const stream_description& d = *h.description;
    py::list channels;
    // A channel with an empty label or unit keeps an empty str here, unlike the fields below,
    // where empty text becomes None.
    for (const channel_description& c : d.details.channels)
        channels.append(py::dict("label"_a = text_of(c.label), "unit"_a = text_of(c.unit)));
    auto text = [](const std::string& t) { return t.empty() ? py::object(py::none()) : text_of(t); };
    return py::dict("format"_a = text(d.format_text), "item_format"_a = text(format_name(d.format())),
                    "type"_a = text(d.details.type), "source_id"_a = text(d.details.source_id), "channels"_a = channels,
                    "channels_match"_a = d.channels_match());
}

py::object offsets_of(const header_snapshot& h) {
    if (!h.description) return py::none();
    const TQVOFFSETS& o = h.description->offsets;
    py::list streams;
    // The loop runs to offset_streams(), while the dict reports the stored _STREAM_COUNT, so the
    // list's length and stream_count come from separate sources.
    for (int i = 0; i < h.offset_streams(); ++i) {
        const TSAMPLEOFFSETS& e = o._SAMPLE[i];
        streams.append(py::dict("timestamp"_a = e._TIMESTAMP, "event"_a = e._EVENT, "data_items"_a = e._DATA_ITEMS,
                                "item_type"_a = e._ITEM_TYPE, "data"_a = e._DATA));
    }
    const std::string& error = h.description->offsets_error;
    return py::dict("sample_size"_a = o.OFFSET, "reserved"_a = o._RESERVED, "stream_count"_a = o._STREAM_COUNT,
                    "streams"_a = streams, "error"_a = error.empty() ? py::object(py::none()) : text_of(error));
}

py::dict info_of(const stream_snapshot& s) {
    py::list slots;
    for (const inspect::slot_snapshot& slot : s.slots) {
        slots.append(py::dict("slot"_a = slot.slot, "state"_a = inspect::state_name(slot.state), "writer"_a = slot.writer,
                              "sleeping"_a = slot.sleeping, "tail"_a = position_of(slot.tail), "lag"_a = optional_of(slot.lag)));
    }
    const header_snapshot& h = s.header;
    py::dict file("path"_a = text_of(s.file), "size"_a = s.file_size, "owner"_a = s.owner,
                  "owner_name"_a = s.owner_name.empty() ? py::object(py::none()) : text_of(s.owner_name),
                  "mode"_a = inspect::mode_text(s.mode));
    py::dict geometry("data_offset"_a = s.data_offset, "nodes"_a = s.nodes, "node_size"_a = s.node_size,
                      "payload_capacity"_a = s.payload_capacity, "mapped_size"_a = s.view_size);
    // A free lock has no holder to name, so holder is None then and the recorded value otherwise.
    py::dict writer_lock("state"_a = inspect::writer_lock_state_name(s.writer_lock.state),
                         "holder"_a = s.writer_lock.state == writer_lock_view::free ? py::object(py::none())
                                                                                    : py::cast(s.writer_lock.holder));
    py::dict header("text"_a = text_of(h.text), "terminated"_a = h.terminated,
                    "error"_a = h.error.empty() ? py::object(py::none()) : text_of(h.error),
                    "stream_name"_a = optional_of(h.stream_name()), "sampling_rate"_a = rate_of(h),
                    "description"_a = description_of(h));
    return py::dict("stream"_a = text_of(s.stream), "file"_a = file, "geometry"_a = geometry,
                    "head"_a = position_of(s.head), "latest_sample_number"_a = s.latest_number, "settled"_a = s.settled,
                    "writer_lock"_a = writer_lock, "tail_map"_a = s.tail_map,
                    "slots_live"_a = s.count(slot_state::live), "slots_dead"_a = s.count(slot_state::dead),
                    "slots"_a = slots, "header"_a = header, "offsets"_a = offsets_of(h));
}

py::dict summary_of(const stream_snapshot& s) {
    return py::dict("stream"_a = text_of(s.stream), "slots_live"_a = s.count(slot_state::live),
                    "slots_dead"_a = s.count(slot_state::dead), "head_node"_a = s.head.node,
                    "header_stream_name"_a = optional_of(s.header.stream_name()), "sampling_rate"_a = rate_of(s.header));
}

}  // namespace

py::object stream_info(const py::object& name) {
    // Converted before the try block, so a bad argument raises its own error and not an OS error.
    const std::string stream = stream_name_of(name, "name");
    try {
        return info_of(inspect::snapshot_of(stream));
    } catch (const stream_error& e) {
        // No return follows, so this relies on raise_os_error to throw. The path is worked out
        // from the stream's name, as a failed inspection leaves no snapshot to take it from.
        raise_os_error(e.code, e.what(), TUSEMMAPRINGBUF::backing_file_of(TUSEMMAPRINGBUF::stream_name(stream.c_str())));
    }
}

py::object stream_list(const py::object& directory) {
    const std::string path = stream_name_of(directory, "directory");
    std::vector<inspect::directory_entry> entries;
    try {
        // An exception ends the whole listing with an OS error for the directory; an entry that
        // merely has no snapshot is dropped in the loop below, so the result may be an empty list.
        entries = inspect::inspect_directory(path);
    } catch (const std::system_error& e) {
        raise_os_error(e.code().value(), e.what(), path);
    }
    py::list all;
    // As `quorvel list` does: a file that is refused is no stream to show.
    for (const inspect::directory_entry& entry : entries)
        if (entry.snapshot) all.append(summary_of(*entry.snapshot));
    return all;
}

}  // namespace quorvel::python
