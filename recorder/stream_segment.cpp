/*
 * Builds the XDF chunks of one recorded stream, and of a second stream for its events when its
 * samples carry values too, and hands them to the writer's queue. A header text becomes a layout,
 * which decides how add() decodes each record and what the stream header declares. add() and
 * add_clock_offset() gather chunks in memory, push() queues them once they are large or old
 * enough, and finish() pushes the rest and closes with the footers. Apart from the shared
 * counters, the state has no lock, so one thread must make all of these calls, with finish() last.
 */
#include "stream_segment.h"

#include <time.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <utility>

#include <pugixml.hpp>

#include "dataformat.h"
#include "regionlayout.h"

namespace quorvel::recorder {

namespace {

// A samples chunk is pushed at this size, or at this age of its oldest
// sample, whichever comes first (and never later than half a sync interval).
constexpr size_t CHUNK_BYTES = 256 * 1024;
constexpr double CHUNK_AGE = 0.1;

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Raw format leaves out indentation and line breaks, which keeps the headers and footers small.
std::string xml_text(const pugi::xml_document& doc) {
    std::ostringstream out;
    doc.save(out, "", pugi::format_raw);
    return out.str();
}

// Goes through c_str(), so a text with an embedded NUL ends there; pugixml escapes markup
// characters when the document is saved.
void add_text(pugi::xml_node parent, const char* name, const std::string& text) {
    parent.append_child(name).text().set(text.c_str());
}

std::string host_name() {
    // Zeroed and passed one byte short, so that a name cut to fit still ends in a NUL.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    return host;
}

}  // namespace

uint64_t monotonic_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Cut, not rounded, to the millisecond: 12 s and 345999999 ns give 12345.
    return uint64_t(now.tv_sec) * 1000u + uint64_t(now.tv_nsec) / 1000000u;
}

double monotonic_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

std::string new_uid() {
    std::random_device device;
    std::array<uint8_t, 16> bytes{};
    for (size_t i = 0; i < bytes.size(); i += 4) {
        const uint32_t word = device();
        std::memcpy(bytes.data() + i, &word, 4);
    }
    // Keeps the low four bits and sets the high ones: 0xAB becomes 0x4B.
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    // Sets the top two bits to binary 10: 0xFF becomes 0xBF.
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // the RFC 4122 variant
    std::string text;
    for (size_t i = 0; i < bytes.size(); ++i) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
        text += hex;
        // Dashes after bytes 3, 5, 7 and 9 give the usual groups of 8, 4, 4, 4 and 12 digits.
        if (i == 3 || i == 5 || i == 7 || i == 9) text += '-';
    }
    return text;
}

// The full millisecond count whose low 32 bits are STAMP and which lies nearest to NOW, so a stamp
// may be up to 2^31 ms (about 24.8 days) to either side. With NOW at 2^32 + 5, a stamp of 2^32 - 6
// is first read as 2^33 - 6, more than half a wrap ahead, and is taken back to 2^32 - 6, 11 ms
// before NOW. With NOW at 2^32 - 6, a stamp of 5 becomes 2^32 + 5.
uint64_t unwrap_ms(uint32_t stamp, uint64_t now) {
    constexpr uint64_t WRAP = 1ull << 32, HALF = 1ull << 31;
    uint64_t value = (now & ~(WRAP - 1)) | stamp;
    // The second condition keeps the unsigned value from going below zero while NOW is still in
    // the first wrap.
    if (value > now + HALF && value >= WRAP)
        value -= WRAP;
    else if (value + HALF < now)
        value += WRAP;
    return value;
}

recording_anchor recording_anchor::now() {
    recording_anchor anchor;
    timespec real{};
    ::clock_gettime(CLOCK_REALTIME, &real);
    // Read straight after the wall clock and before any formatting, so that the two values name
    // the same moment as nearly as possible.
    anchor.monotonic_ms = recorder::monotonic_ms();
    tm utc{};
    ::gmtime_r(&real.tv_sec, &utc);
    char text[64];
    const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    // strftime has no fraction of a second, so the milliseconds follow by hand, padded to three
    // digits: 7 ms gives .007Z.
    std::snprintf(text + n, sizeof text - n, ".%03ldZ", real.tv_nsec / 1000000);
    anchor.utc = text;
    anchor.host = host_name();
    return anchor;
}

// Leaves out the header text and the generation: a header edited without changing these fields can
// go on in the same stream. The rate is compared as text, so "100" and "100.0" count as different
// layouts.
bool source_layout::same_layout(const source_layout& other) const {
    return name == other.name && rate_text == other.rate_text && items == other.items && item_size == other.item_size &&
           format == other.format && details == other.details;
}

// A text is one string channel however many bytes it has, and a stream without values stores its
// event number as its one channel.
uint32_t source_layout::channel_count() const {
    if (!has_values() || of_texts()) return 1;
    return static_cast<uint32_t>(decoder.count());
}

// Has to agree with the bytes that xdf_values() and add() store, since a reader takes the size of
// each value from it. Hence int16 for uint8 items, and int32 for a stream without values, whose
// samples are event numbers.
const char* source_layout::channel_format() const {
    if (!has_values()) return "int32";
    switch (decoder.type()) {
        case item_type::int8: return "int8";
        case item_type::uint8:
        case item_type::int16: return "int16";
        case item_type::float32: return "float32";
        case item_type::text: return "string";
        case item_type::int32: break;
    }
    return "int32";
}

source_layout layout_of(const parsed_header& header, const std::string& default_name) {
    source_layout layout;
    layout.name = default_name;
    layout.header_text = header.text;
    layout.generation = header.generation;
    const stream_description& d = header.description;
    // An unreadable header still gives a layout, with the default name, the text and the
    // generation; the other fields keep their defaults.
    if (header.error_code != 0 || !d.has_stream) return layout;
    if (!d.name.empty()) layout.name = d.name;
    layout.rate_text = d.sampling_rate.value_or("0");
    // An absent or negative rate becomes 0, which XDF reads as an irregular rate.
    layout.rate = static_cast<double>(std::max<int64_t>(0, d.rate().value_or(0)));
    layout.items = std::max(0, d.items.value_or(0));
    layout.item_size = std::max(0, d.item_size.value_or(0));
    layout.format = d.format();
    layout.decoder = sample_decoder(d);
    layout.details = d.details;
    // Comes last because channel_count() reads the decoder set above. header_xml() relies on the
    // equal counts when it indexes the described channels.
    layout.labelled = d.channels_match() && layout.channel_count() == d.details.channels.size();
    return layout;
}

// A new stream draws its id from the counter the sources share; a resumed one keeps the id its
// chunks in the file already have. An events id of 0 means that no event stream has begun.
stream_segment::stream_segment(recording_context& context, segment_origin origin, source_layout layout,
                               stream_counters& counters, const resumed_stream* resumed)
    : context_(context),
      origin_(std::move(origin)),
      layout_(std::move(layout)),
      counters_(counters),
      id_(resumed ? resumed->id : context.next_stream_id.fetch_add(1)),
      samples_(id_),
      events_(0) {
    if (!resumed) return;
    // The file already holds this stream's header, so add() must not write another.
    header_written_ = true;
    facts_ = resumed->facts;
    event_facts_ = resumed->event_facts;
    events_id_ = resumed->events_id;
    events_ = xdf::samples_builder(events_id_);
    seen_last_ = resumed->last_number;
    stored_last_ = derived_last_ = resumed->last_stored;
    // What earlier runs lost is kept apart, because finish() is given this run's losses alone and
    // adds them to it.
    base_lost_ = facts_.counts.lost;
    base_torn_ = facts_.counts.torn;
    // Interim notes give lost and torn as one number: 5 lost and 2 torn in the file resume as 7.
    lost_ = base_lost_ + base_torn_;
    const xdf::footer_counts& c = facts_.counts;
    at_stored_ = {c.samples_seen, c.keep_alives_skipped, c.gap_count, c.gaps.size(), lost_};
    // Uncertainties stand beside their offsets by position: the ones the
    // file does not give are unknown.
    for (xdf::footer_facts* f : {&facts_, &event_facts_})
        f->counts.offset_uncertainties.resize(f->clock_offsets.size(), std::numeric_limits<double>::quiet_NaN());
}

// An interim footer, for a file that may end before its real one. It starts from the current facts
// but sets the counts back to the last stored sample: if 10 was stored and keep-alives 11 and 12
// were skipped since, the note still speaks of 10. The list of gaps only grows, so cutting it to
// its earlier length restores it.
std::string stream_segment::note_chunk() const {
    xdf::footer_facts note = facts_;
    xdf::footer_counts& c = note.counts;
    c.samples_seen = at_stored_.samples_seen;
    c.keep_alives_skipped = at_stored_.keep_alives_skipped;
    c.gap_count = at_stored_.gap_count;
    c.gaps.resize(std::min<size_t>(c.gaps.size(), at_stored_.gaps));
    c.lost = at_stored_.lost;
    c.torn = 0;  // counted in lost until the footer tells them apart
    c.last_stored_number = stored_last_;
    c.interim = true;
    return xdf::stream_footer_chunk(id_, xdf::footer_xml(note));
}

// One builder for both headers, so that the event stream shares the origin, session and clock
// anchor of its samples. It differs in name, type, uid, source id and its single int32 channel,
// and names the stream it belongs to in events_of.
std::string stream_segment::header_xml(uint32_t this_id, bool of_events, uint64_t first_number) const {
    pugi::xml_document doc;
    pugi::xml_node info = doc.append_child("info");
    const bool markers = of_events || !layout_.has_values() || layout_.of_texts();
    add_text(info, "name", of_events ? layout_.name + "-events" : layout_.name);
    add_text(info, "type",
             of_events                       ? "Markers"
             : !layout_.details.type.empty() ? layout_.details.type
             : markers                       ? "Markers"
                                             : "");
    add_text(info, "channel_count", std::to_string(of_events ? 1 : layout_.channel_count()));
    // Markers come when they happen, so they declare no regular rate even if the description gives
    // one.
    add_text(info, "nominal_srate", markers ? "0" : xdf::number_text(layout_.rate));
    add_text(info, "channel_format", of_events ? "int32" : layout_.channel_format());
    // The description's source id names the device; without one, the
    // origin's, which a restart keeps.
    const std::string source = !layout_.details.source_id.empty() ? layout_.details.source_id : origin_.source_id;
    add_text(info, "source_id", source + (of_events ? "/events" : ""));
    // What the field's scripts key on: the stream's recording (uid), the
    // machine, the session, the version of the system that carried it, and
    // when it began on its own clock.
    add_text(info, "version", QUORVEL_VERSION);
    add_text(info, "created_at", xdf::number_text(origin_.created_at));
    add_text(info, "uid", of_events ? events_uid_ : uid_);
    add_text(info, "session_id", context_.options.session);
    add_text(info, "hostname", origin_.hostname);
    pugi::xml_node desc = info.append_child("desc");
    pugi::xml_node channels = desc.append_child("channels");
    const uint32_t count = of_events ? 1 : layout_.channel_count();
    // Each channel of the stream's type: the description gives one type
    // for all of its channels.
    const std::string channel_type = of_events ? "Markers" : info.child("type").text().get();
    for (uint32_t c = 0; c < count; ++c) {
        pugi::xml_node channel = channels.append_child("channel");
        const bool described = !of_events && layout_.labelled;
        add_text(channel, "label",
                 described ? layout_.details.channels[c].label
                 : markers ? "event"
                           : "item" + std::to_string(c));
        add_text(channel, "unit", described ? layout_.details.channels[c].unit : "");
        if (!channel_type.empty()) add_text(channel, "type", channel_type);
    }
    pugi::xml_node own = desc.append_child("quorvel");
    add_text(own, "stream", origin_.stream);
    add_text(own, "header", layout_.header_text);
    // With this number a reader can count the samples onward; push() adds a note where such
    // counting would go wrong.
    add_text(own, "first_sample_number", std::to_string(first_number));
    if (!origin_.file.empty()) add_text(own, "file", origin_.file);
    if (of_events) add_text(own, "events_of", std::to_string(id_));
    if (!origin_.endpoint.empty()) {
        pugi::xml_node remote = own.append_child("publisher");
        add_text(remote, "endpoint", origin_.endpoint);
        add_text(remote, "run", origin_.run);
    }
    pugi::xml_node anchor = own.append_child("clock_anchor");
    add_text(anchor, "monotonic_ms", std::to_string(context_.anchor.monotonic_ms));
    add_text(anchor, "utc", context_.anchor.utc);
    add_text(own, "timestamps", origin_.timestamps);
    (void)this_id;
    return xml_text(doc);
}

namespace {

// The values of ITEMS as XDF stores them in CHANNEL_FORMAT, into OUT.
// Returns whether a text had to be repaired (ill-formed UTF-8).
bool xdf_values(const sample_items& items, std::string& out) {
    out.clear();
    const auto* bytes = reinterpret_cast<const char*>(items.data);
    switch (items.type) {
        case item_type::text: {
            const std::string_view text = items.text();
            const bool valid = utf8_valid(text);
            const std::string stored = valid ? std::string(text) : utf8_repaired(text);
            // The length of the text as stored, since a repair can change the number of bytes.
            xdf::append_length(out, stored.size());
            out += stored;
            return !valid;
        }
        case item_type::uint8:
            // XDF has no unsigned format: each byte widened to int16.
            for (int32_t i = 0; i < items.count; ++i) {
                // Read as unsigned, so that 200 stays 200 and does not turn into -56.
                const auto value = static_cast<int16_t>(items.data[i]);
                out.append(reinterpret_cast<const char*>(&value), sizeof value);  // little-endian machine
            }
            return false;
        default:
            // int8, int16, int32, float32: the record's bytes are the values.
            out.assign(bytes, static_cast<size_t>(items.count) * static_cast<size_t>(item_type_bytes(items.type)));
            return false;
    }
}

}  // namespace

// Takes one record: writes the header at the first, counts the gap before it, then stores its
// values, its event, both or neither. NUMBER is 0 from a writer that does not number its samples.
// Nothing reaches the queue from here; the caller calls push() afterwards.
void stream_segment::add(const uint8_t* row, uint32_t size, uint64_t number, uint64_t lost_before, double stamp) {
    const sample_items items = layout_.decoder.decode(row, size);
    const int32_t event = layout_.decoder.event_of(row, size);
    // Offsets noted before the header existed follow it at once, so that no offset chunk comes
    // ahead of its stream's header.
    const auto with_offsets = [&](uint32_t id, std::string header) {
        for (const xdf::clock_offset& o : facts_.clock_offsets)
            header += xdf::clock_offset_chunk(id, o.collection_time, o.offset);
        return header;
    };
    if (!header_written_) {
        samples_header_ = with_offsets(id_, xdf::stream_header_chunk(id_, header_xml(id_, false, number)));
        header_written_ = true;
        // The number a reader has reached before the first sample: a stream beginning at 100
        // starts from 99, and three samples in a row bring it to 102.
        if (number != 0) derived_last_ = number - 1;
    }
    seen_last_ = number;
    lost_ += lost_before;
    if (lost_before > 0) {
        ++facts_.counts.gap_count;
        // The list is capped to bound the footer's size, while the count and the total lost go on
        // past the cap.
        if (facts_.counts.gaps.size() < xdf::MAX_LISTED_GAPS) facts_.counts.gaps.push_back({number, lost_before});
    }
    ++facts_.counts.samples_seen;
    const auto note = [](xdf::footer_facts& f, double s) {
        if (!f.first_stamp) f.first_stamp = s;
        f.last_stamp = s;
        ++f.sample_count;
    };
    // Remembers the counts as of this stored sample for note_chunk(); records skipped later do not
    // touch them.
    const auto stored = [&] {
        stored_last_ = number;
        const xdf::footer_counts& c = facts_.counts;
        at_stored_ = {c.samples_seen, c.keep_alives_skipped, c.gap_count, c.gaps.size(), lost_};
    };
    const auto add_event = [&] {
        // The event stream begins with its first event, so a stream without events adds no empty
        // one to the file. It copies the offsets noted so far, as later ones are added to both
        // streams.
        if (events_id_ == 0) {
            events_id_ = context_.next_stream_id.fetch_add(1);
            events_ = xdf::samples_builder(events_id_);
            events_header_ =
                with_offsets(events_id_, xdf::stream_header_chunk(events_id_, header_xml(events_id_, true, number)));
            event_facts_.clock_offsets = facts_.clock_offsets;
            event_facts_.counts.offset_uncertainties = facts_.counts.offset_uncertainties;
        }
        events_.add(stamp, &event, sizeof event);
        note(event_facts_, stamp);
        counters_.events.fetch_add(1, std::memory_order_relaxed);
    };
    if (!items.of_stream())
        ++facts_.counts.other_layout, counters_.other_layout.fetch_add(1, std::memory_order_relaxed);
    // A text stream's keep-alive: no text, no event.
    const bool keep_alive = event == 0 && (!layout_.has_values() || (layout_.of_texts() && items.text().empty()));
    // A skipped record still counts as seen and can still reveal a gap. One that does not fit the
    // layout has been counted as such above and is not counted again as a keep-alive.
    if (keep_alive && !context_.options.keep_alives) {
        if (items.of_stream()) {
            ++facts_.counts.keep_alives_skipped;
            counters_.keep_alives.fetch_add(1, std::memory_order_relaxed);
        }
    } else if (layout_.has_values()) {
        // A record of another layout has no usable values here, but its event is still kept below.
        if (items.of_stream()) {
            if (xdf_values(items, values_)) ++facts_.counts.texts_repaired;
            samples_.add(stamp, values_.data(), values_.size());
            note(facts_, stamp);
            stored();
            counters_.samples.fetch_add(1, std::memory_order_relaxed);
        }
        if (event != 0) add_event();
    } else if (items.of_stream() || event != 0) {
        // Without values the event number is itself the sample, so it goes into the main stream
        // and no event stream is needed.
        samples_.add(stamp, &event, sizeof event);
        note(facts_, stamp);
        stored();
        counters_.samples.fetch_add(1, std::memory_order_relaxed);
        if (event != 0) counters_.events.fetch_add(1, std::memory_order_relaxed);
    }
    // Set by the first record since the last push, also when that record was skipped, and cleared
    // by push().
    if (!oldest_unpushed_) oldest_unpushed_ = std::chrono::steady_clock::now();
}

// Takes the stream's own time of collection, the seconds to add to its stamps, and the
// uncertainty, which goes into the footer alone. The offset applies to the event stream as well,
// since its stamps are of the same clock.
void stream_segment::add_clock_offset(double collection_time, double offset, double uncertainty) {
    // Behind its stream's header: into the header's chunks while they wait,
    // else with the next push; before the header, only noted (the header
    // takes every one noted).
    const auto add_to = [&](uint32_t id, std::string& header, xdf::footer_facts& facts) {
        if (id != 0 && header_written_)
            (header.empty() ? pending_ : header) += xdf::clock_offset_chunk(id, collection_time, offset);
        // Both lists grow together, because an uncertainty is matched to its offset by position.
        facts.clock_offsets.push_back({collection_time, offset});
        facts.counts.offset_uncertainties.push_back(uncertainty);
    };
    add_to(id_, samples_header_, facts_);
    if (events_id_ != 0) add_to(events_id_, events_header_, event_facts_);
}

// Queues what has gathered once it is due, or at once with ALWAYS. With a sync interval of 0.1 s
// the age limit is 0.05 s instead of 0.1 s. Age is checked only when this is called; no timer
// runs.
void stream_segment::push(bool always) {
    const double age_limit = std::min(CHUNK_AGE, context_.options.sync_interval / 2);
    const bool due = always || samples_.bytes() + events_.bytes() >= CHUNK_BYTES ||
                     (oldest_unpushed_ && seconds_since(*oldest_unpushed_) >= age_limit);
    if (!due) return;
    if (!samples_.empty()) {
        const uint64_t count = samples_.count();
        // The header goes out with the first samples and is emptied by that, which also sends
        // later clock offsets to the pending chunks.
        pending_ += std::exchange(samples_header_, {}) + samples_.take_chunk();
        // A writer that numbers nothing (0) leaves nothing to tell.
        if (stored_last_ != 0 && derived_last_ + count != stored_last_) pending_ += note_chunk();
        derived_last_ = stored_last_;
    }
    if (!events_.empty()) pending_ += std::exchange(events_header_, {}) + events_.take_chunk();
    oldest_unpushed_.reset();
    // Queued as one piece, so that header, samples and note keep their order and stay together
    // among the chunks of other sources.
    if (!pending_.empty()) context_.queue.push(std::exchange(pending_, {}), context_.stop);
}

// LOST and TORN are the totals of this run, not additions since the last push. Call it once, after
// the last add().
void stream_segment::finish(uint64_t lost, uint64_t torn) {
    // Comes first so that the footers follow the last samples, and so that a header still waiting
    // afterwards means that no sample was stored.
    push(true);
    // A stream that stored nothing is left out of the file: its header
    // would come without samples, on which some readers fail (Debian's
    // libxdf crashes), and so is one whose samples were all keep-alives
    // skipped: its header never went out. The summary still names it.
    if (!header_written_ || !samples_header_.empty()) return;
    facts_.counts.torn = base_torn_ + torn;
    facts_.counts.lost = base_lost_ + lost;
    // The last number seen can lie beyond the last one stored, when the stream ended in skipped
    // keep-alives; 0 means unnumbered and leaves the field as it was.
    if (seen_last_ != 0) facts_.counts.last_number = seen_last_;
    if (stored_last_ != 0) facts_.counts.last_stored_number = stored_last_;
    pending_ += xdf::stream_footer_chunk(id_, xdf::footer_xml(facts_));
    if (events_id_ != 0) {
        // Events are never skipped once they reach their stream, so as many were seen as stored.
        event_facts_.counts.samples_seen = event_facts_.sample_count;
        pending_ += xdf::stream_footer_chunk(events_id_, xdf::footer_xml(event_facts_));
    }
    context_.queue.push(std::exchange(pending_, {}), context_.stop);
}

}  // namespace quorvel::recorder
