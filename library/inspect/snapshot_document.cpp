/*
 * Turns a stream snapshot that was already taken into JSON, either the full document or a short
 * summary. The helpers each build one nested part, and both results share those for the rate and
 * for optional values, so these agree. The ordered JSON type keeps keys as inserted, so the order
 * written in the braces is the order of the output. Absent values stay in place as null instead of
 * dropping their key.
 */
#include "snapshot_document.h"

namespace quorvel::inspect {

namespace {

using document = nlohmann::ordered_json;

document position_document(const ring_position& p) {
    // The library makes an object of a braced list only when every element is a pair that starts
    // with a string; one element of another shape would turn the whole list into an array.
    return {{"offset", p.offset}, {"node", p.node}, {"on_node", p.on_node}};
}

template <class T>
document optional_document(const std::optional<T>& value) {
    // Tests presence, not the value: a held 0 comes out as 0, and only an empty optional as null.
    return value ? document(*value) : document(nullptr);
}

// An empty text is absent.
document text_or_null(const std::string& text) { return text.empty() ? document(nullptr) : document(text); }

// A decimal rate as a number, anything else a header may hold as its text.
document rate_document(const header_snapshot& h) {
    if (!h.sampling_rate()) return nullptr;
    // Dereferences the description untested, so a header that has a sampling rate must have a
    // description too.
    if (const std::optional<int64_t> rate = h.description->rate()) return *rate;
    return *h.sampling_rate();
}

document writer_lock_document(const writer_lock_view& lock) {
    return {{"state", writer_lock_state_name(lock.state)},
            {"holder", lock.state == writer_lock_view::free ? document(nullptr) : document(lock.holder)}};
}

document description_document(const header_snapshot& h) {
    // Null covers two cases: no description at all, and one that is present but not marked as
    // described.
    if (!h.description || !h.description->described) return nullptr;
    const stream_description& d = *h.description;
    // Starting from an explicit array makes a stream without channels give [] and not null; the
    // events below do the same.
    document channels = document::array();
    for (const channel_description& c : d.details.channels) channels.push_back({{"label", c.label}, {"unit", c.unit}});
    document events = document::array();
    for (const event_label& e : d.details.events) events.push_back({{"code", e.code}, {"label", e.label}});
    return {{"format", text_or_null(d.format_text)},
            {"item_format", text_or_null(format_name(d.format()))},
            {"type", text_or_null(d.details.type)},
            {"source_id", text_or_null(d.details.source_id)},
            {"channels", channels},
            {"channels_match", d.channels_match()},
            {"events", events}};
}

document offsets_document(const header_snapshot& h) {
    // Needs only a description, not the described mark, so offsets can be filled while the
    // description part is null.
    if (!h.description) return nullptr;
    const TQVOFFSETS& o = h.description->offsets;
    document streams = document::array();
    // The bound is offset_streams(), while stream_count below reports the stored field as it
    // stands; a reader should take the array's own length.
    for (int i = 0; i < h.offset_streams(); ++i) {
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
            {"error", text_or_null(h.description->offsets_error)}};
}

}  // namespace

document snapshot_document(const stream_snapshot& s) {
    document slots = document::array();
    for (const slot_snapshot& slot : s.slots) {
        slots.push_back({{"slot", slot.slot},
                         {"state", state_name(slot.state)},
                         {"writer", slot.writer},
                         {"sleeping", slot.sleeping},
                         {"tail", position_document(slot.tail)},
                         {"lag", optional_document(slot.lag)}});
    }
    const header_snapshot& h = s.header;
    return {
        {"stream", s.stream},
        {"file",
         {{"path", s.file},
          {"size", s.file_size},
          {"owner", s.owner},
          {"owner_name", text_or_null(s.owner_name)},
          {"mode", mode_text(s.mode)}}},
        {"geometry",
         {{"data_offset", s.data_offset},
          {"nodes", s.nodes},
          {"node_size", s.node_size},
          {"payload_capacity", s.payload_capacity},
          {"mapped_size", s.view_size}}},
        {"head", position_document(s.head)},
        {"latest_sample_number", s.latest_number},
        {"settled", s.settled},
        {"writer_lock", writer_lock_document(s.writer_lock)},
        {"tail_map", s.tail_map},
        {"slots_live", s.count(slot_state::live)},
        {"slots_dead", s.count(slot_state::dead)},
        {"slots", slots},
        {"header",
         {{"text", h.text},
          {"terminated", h.terminated},
          {"error", text_or_null(h.error)},
          {"stream_name", optional_document(h.stream_name())},
          {"sampling_rate", rate_document(h)},
          {"description", description_document(h)}}},
        {"offsets", offsets_document(h)},
    };
}

// Head node and stream name are the full document's values, lifted out of their nested objects to
// top-level keys.
document summary_document(const stream_snapshot& s) {
    return {{"stream", s.stream},
            {"slots_live", s.count(slot_state::live)},
            {"slots_dead", s.count(slot_state::dead)},
            {"head_node", s.head.node},
            {"header_stream_name", optional_document(s.header.stream_name())},
            {"sampling_rate", rate_document(s.header)}};
}

}  // namespace quorvel::inspect
