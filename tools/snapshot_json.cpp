/*
 * Turns a finished stream snapshot into ordered JSON, either in full or as a short summary, and
 * makes text fit for a terminal. Small helpers each build one part, and the two public builders
 * put the parts together. A value that is unknown or does not apply becomes null and its key
 * stays, so a reader finds the same top-level keys for any stream. Nothing here touches the ring
 * itself; the snapshot is the sole input.
 */
#include "snapshot_json.h"

#include <charconv>
#include <cstdio>

namespace quorvel::tool {

using inspect::mode_text;
using inspect::state_name;
using inspect::writer_lock_state_name;

std::string printable(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // The bytes are taken as unsigned: with a signed char, UTF-8 bytes from 0x80 up would be
    // negative, pass the test below 0x20 and be escaped. As it is they go through unchanged.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            // Five bytes hold the backslash, the x, two hex digits and the closing zero: 0x1b
            // becomes \x1b.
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
    // A missing rate is null, which keeps it apart from a rate that is present but empty and comes
    // out as an empty string.
    if (!rate) return nullptr;
    int64_t value = 0;
    const auto [end, error] = std::from_chars(rate->data(), rate->data() + rate->size(), value);
    // The whole text must be used up for it to count as a number. "500" gives 500, while "500.5"
    // stops at the point and stays text, as does a value too large for int64_t.
    if (error == std::errc() && end == rate->data() + rate->size() && !rate->empty()) return value;
    return *rate;
}

nlohmann::ordered_json writer_lock_json(const writer_lock_view& lock) {
    // The holder is reported for a dead lock too, and is null just for a free one.
    return {{"state", writer_lock_state_name(lock.state)},
            {"holder", lock.state == writer_lock_view::free ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(lock.holder)}};
}

nlohmann::ordered_json description_json(const header_snapshot& h) {
    // Null covers both a header without a description and a description that is not marked as
    // described.
    if (!h.description || !h.description->described) return nullptr;
    const stream_description& d = *h.description;
    // Started as an array explicitly, so that a stream without channels shows [] and not null.
    nlohmann::ordered_json channels = nlohmann::ordered_json::array();
    for (const channel_description& c : d.details.channels) channels.push_back({{"label", c.label}, {"unit", c.unit}});
    auto text = [](const std::string& t) { return t.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(t); };
    return {{"format", text(d.format_text)},
            {"item_format", text(format_name(d.format()))},
            {"type", text(d.details.type)},
            {"source_id", text(d.details.source_id)},
            {"channels", channels},
            {"channels_match", d.channels_match()}};
}

nlohmann::ordered_json offsets_json(const header_snapshot& h) {
    if (!h.description) return nullptr;
    const TQVOFFSETS& o = h.description->offsets;
    const std::string& error = h.description->offsets_error;
    nlohmann::ordered_json streams = nlohmann::ordered_json::array();
    // The loop is bounded by offset_streams() and not by the table's own _STREAM_COUNT, which is
    // shown as it stands; the two may differ, and then the error text goes with the entries that
    // are there.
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
            {"error", error.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(error)}};
}

}  // namespace

// The slots are built first because their array is one value in the object below. Each slot is
// listed, free ones included, so the array index equals the slot's place in the snapshot.
nlohmann::ordered_json to_json(const stream_snapshot& s) {
    nlohmann::ordered_json slots = nlohmann::ordered_json::array();
    for (const slot_snapshot& slot : s.slots) {
        slots.push_back({{"slot", slot.slot},
                         {"state", state_name(slot.state)},
                         {"writer", slot.writer},
                         {"sleeping", slot.sleeping},
                         {"tail", position_json(slot.tail)},
                         {"lag", optional_json(slot.lag)}});
    }
    const header_snapshot& h = s.header;
    // Nested pairs that start with a string become objects, and ordered_json keeps the keys in the
    // order written here.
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
        {"settled", s.settled},
        {"writer_lock", writer_lock_json(s.writer_lock)},
        {"tail_map", s.tail_map},
        {"slots_live", s.count(slot_state::live)},
        {"slots_dead", s.count(slot_state::dead)},
        {"slots", slots},
        {"header",
         {{"text", h.text},
          {"terminated", h.terminated},
          {"error", h.error.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(h.error)},
          {"stream_name", optional_json(h.stream_name())},
          {"sampling_rate", rate_json(h.sampling_rate())},
          {"description", description_json(h)}}},
        {"offsets", offsets_json(h)},
    };
}

// Uses the same helpers and key names as to_json for the slot counts and the rate, so these values
// read alike in both outputs.
nlohmann::ordered_json summary_json(const stream_snapshot& s) {
    return {{"stream", s.stream},
            {"slots_live", s.count(slot_state::live)},
            {"slots_dead", s.count(slot_state::dead)},
            {"head_node", s.head.node},
            {"header_stream_name", optional_json(s.header.stream_name())},
            {"sampling_rate", rate_json(s.header.sampling_rate())}};
}

}  // namespace quorvel::tool
