// quorvel info NAME: everything about one stream, from a read-only look.
#include <cinttypes>
#include <cstdio>
#include <memory>

#include "command.h"
#include "json_output.h"
#include "stream_argument.h"
#include "snapshot_text.h"

namespace quorvel::tool {

namespace {

// Takes one snapshot of a stream and prints it as text or as a JSON object. The action that
// add_info returns resolves the typed name, takes the snapshot once and passes it to one of the
// two printers. Parser and action share one info_options, filled while parsing and read when the
// action runs. print_text goes from the file and the ring down to the slots and the header, and
// leaves the header's details to print_description and print_offsets, which stay silent when there
// is nothing to show.
struct info_options {
    std::string name;
    bool json = false;
};

// A position on node 7 gives "7"; one that is on no node, at offset 100, gives "none (offset
// 100)". The longer form is wider than the tail column of the slot table: printf widths are
// minimums, so that row shifts right and loses nothing.
std::string node_text(const ring_position& p) {
    return p.on_node ? std::to_string(p.node) : "none (offset " + std::to_string(p.offset) + ")";
}

void print_offsets(const header_snapshot& h) {
    if (!h.description) return;
    const TQVOFFSETS& o = h.description->offsets;
    std::printf("offsets     sample size %" PRId32 ", reserved at %" PRId32 ", stream count at %" PRId32 "\n", o.OFFSET,
                o._RESERVED, o._STREAM_COUNT);
    if (h.offset_streams() > 0) std::printf("  stream  timestamp  event  data_items  item_type   data\n");
    for (int i = 0; i < h.offset_streams(); ++i) {
        const TSAMPLEOFFSETS& e = o._SAMPLE[i];
        std::printf("  %6d  %9" PRId32 "  %5" PRId32 "  %10" PRId32 "  %9" PRId32 "  %5" PRId32 "\n", i, e._TIMESTAMP,
                    e._EVENT, e._DATA_ITEMS, e._ITEM_TYPE, e._DATA);
    }
    // Comes after the rows, so the entries that offset_streams() counts are shown even when the
    // walk ended with an error.
    if (!h.description->offsets_error.empty())
        std::printf("  the walk stopped: %s\n", printable(h.description->offsets_error).c_str());
}

// What the samples mean, when the header says: format, type, source and
// each channel's label and unit.
void print_description(const header_snapshot& h) {
    // A description can be there with described false. Then this prints nothing, while
    // print_offsets, which tests only that the description exists, still prints its table.
    if (!h.description || !h.description->described) return;
    const stream_description& d = *h.description;
    auto shown = [](const std::string& t) { return t.empty() ? std::string("(none)") : printable(t); };
    std::printf("description format %s", shown(d.format_text).c_str());
    // A format text that is present but maps to no known format gets the item size beside it, or
    // "?" when there is no size. An empty text shows as "(none)" without this note.
    if (!d.format_text.empty() && d.format() == item_format::unknown)
        std::printf(" (the header's items are %s bytes: read by their size)",
                    d.item_size ? std::to_string(*d.item_size).c_str() : "?");
    // The note on the count needs at least one listed channel: a description without channels is
    // not reported as a mismatch.
    std::printf(", type %s, source %s, %zu channels%s\n", shown(d.details.type).c_str(),
                shown(d.details.source_id).c_str(), d.details.channels.size(),
                d.details.channels.empty() || d.channels_match() ? "" : " (not the header's item count)");
    for (size_t i = 0; i < d.details.channels.size(); ++i) {
        const channel_description& c = d.details.channels[i];
        std::printf("  %4zu  %s  %s\n", i, shown(c.label).c_str(), shown(c.unit).c_str());
    }
    for (const event_label& e : d.details.events) std::printf("  event %d  %s\n", e.code, shown(e.label).c_str());
}

void print_text(const stream_snapshot& s) {
    std::printf("stream      %s\n", printable(s.stream).c_str());
    std::printf("file        %s, %" PRIu64 " bytes, owner %s (%u), mode %s\n", printable(s.file).c_str(), s.file_size,
                s.owner_name.empty() ? "?" : s.owner_name.c_str(), static_cast<unsigned>(s.owner),
                inspect::mode_text(s.mode).c_str());
    std::printf("geometry    %" PRId32 " nodes of %u bytes (%u payload) from byte %u; %u bytes mapped\n", s.nodes,
                s.node_size, s.payload_capacity, s.data_offset, s.view_size);
    std::printf("head        node %s\n", node_text(s.head).c_str());
    // Number 0 stands for "no number known", so it is never printed as a sample number.
    if (s.latest_number != 0)
        std::printf("samples     latest number %" PRIu64 "\n", s.latest_number);
    else
        std::printf("samples     latest number unknown (none yet, or a writer that stores no numbers)\n");
    switch (s.writer_lock.state) {
        case writer_lock_view::free: std::printf("writer lock free\n"); break;
        case writer_lock_view::held_live:
            std::printf("writer lock held by writer %" PRIu32 ", pushing now\n", s.writer_lock.holder);
            break;
        case writer_lock_view::held_dead:
            std::printf("writer lock held by writer %" PRIu32 ", which is gone; the next writer takes it over\n",
                        s.writer_lock.holder);
            break;
    }
    std::printf("slots       %d live, %d dead, %d free (tail map 0x%08x)\n", s.count(slot_state::live),
                s.count(slot_state::dead), s.count(slot_state::free), s.tail_map);
    std::printf("  slot  state   tail node   lag\n");
    for (const slot_snapshot& slot : s.slots) {
        // A missing lag prints as "-", to keep it apart from a lag of 0, a reader that is in step.
        const std::string lag = slot.lag ? std::to_string(*slot.lag) : "-";
        // A writer's own slot: it never reads, so its lag is no reader falling behind.
        const char* state = slot.writer ? "writer" : inspect::state_name(slot.state);
        std::printf("  %4d  %-6s  %9s  %4s\n", slot.slot, state, node_text(slot.tail).c_str(), lag.c_str());
    }
    const header_snapshot& h = s.header;
    // The name and the rate are each optional even in a header without an error, hence the two
    // "(none)". With an error, its message takes their place.
    if (h.error.empty()) {
        std::printf("header      stream \"%s\", sampling rate %s; %zu bytes of text\n",
                    h.stream_name() ? printable(*h.stream_name()).c_str() : "(none)",
                    h.sampling_rate() ? printable(*h.sampling_rate()).c_str() : "(none)", h.text.size());
    } else {
        std::printf("header      %s; %zu bytes of text%s\n", printable(h.error).c_str(), h.text.size(),
                    h.terminated ? "" : ", no zero byte in the area");
    }
    print_description(h);
    // Printed after a header error too, so that the text which gave the error can be read.
    if (!h.text.empty()) std::printf("  %s\n", printable(h.text).c_str());
    print_offsets(h);
}

}  // namespace

command add_info(CLI::App& app) {
    auto options = std::make_shared<info_options>();
    CLI::App* sub = app.add_subcommand("info", "Show one stream: file, geometry, head, reader slots, header");
    sub->footer(
        "Shows the backing file (path, size, owner, mode), the ring geometry, the head node, the latest "
        "sample number, the writer lock, each of the sixteen reader slots (free, live, dead, or writer: the "
        "slot a writer's own handle holds, which it never reads; its tail node and lag, the samples not yet "
        "read, by the sample numbers; a slot a whole ring behind or more looks like one in step), the header "
        "text and the offset table it yields. Reads only: changes no byte of the file and claims no slot. A file cut "
        "shorter than its "
        "stored geometry is refused, saying so.");
    add_stream_name(*sub, options->name);
    sub->add_flag("--json", options->json, "print one JSON object");
    // The parser writes into name and json by reference. The captured shared_ptr keeps them alive
    // after add_info returns, so the returned command has to be kept until parsing and the run are
    // over.
    return {sub, [options] {
                const stream_snapshot snapshot = inspect::snapshot_of(existing_stream(options->name));
                if (options->json) {
                    print_json(inspect::snapshot_document(snapshot));
                } else {
                    print_text(snapshot);
                }
                return EXIT_DONE;
            }};
}

}  // namespace quorvel::tool
