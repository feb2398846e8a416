#include "local_source.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include <pugixml.hpp>

#include "dataformat.h"
#include "regionlayout.h"
#include "uadrtl.h"
#include "uxmlheader.h"
#include "xdf_footer.h"
#include "xdf_writer.h"

namespace quorvel::recorder {

namespace {

// Samples taken per read, and the pause after a read that found fewer: at
// 1 kHz a pause gathers about ten samples, and a ring of 4096 nodes holds
// everything written in a pause up to some 400 000 samples a second (a
// full batch is followed by the next read at once).
constexpr size_t BATCH = 256;
constexpr auto SHORT_PAUSE = std::chrono::milliseconds(10);
// An idle stream: sleep on its head until a writer wakes us.
constexpr int64_t IDLE_SLEEP_NS = 50'000'000;
// A samples chunk is pushed at this size, or at this age of its oldest
// sample, whichever comes first (and never later than half a sync interval).
constexpr size_t CHUNK_BYTES = 256 * 1024;
constexpr double CHUNK_AGE = 0.1;
// Where the items of a sample record start, and how many bytes they may take.
constexpr size_t ITEMS_OFFSET = offsetof(TSTREAMSAMPLE, BUF.BUFL);
constexpr size_t ITEM_AREA = sizeof(TDATA::BUFL);

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// What the stream header says about a sample's layout.
struct source_layout {
    std::string name;
    std::string rate_text = "0";  // as the header writes it
    double rate = 0;
    int32_t items = 0;
    int32_t item_size = 0;
    item_format format = item_format::unknown;  // the description's, when its size is item_size
    stream_details details;                     // type, source id, channel labels and units
    bool labelled = false;                      // details.channels has one per item
    std::string header_text;
    uint32_t generation = 0;  // of the header text read

    bool same_layout(const source_layout& other) const {
        return name == other.name && rate_text == other.rate_text && items == other.items &&
               item_size == other.item_size && format == other.format && details == other.details;
    }
    // The channels as stored: one per item in the format of its size; a size
    // of no integer format is stored as its bytes.
    uint32_t channel_count() const {
        if (items <= 0) return 1;
        return value_bytes_of_item() == 0 ? static_cast<uint32_t>(data_bytes()) : static_cast<uint32_t>(items);
    }
    size_t value_bytes_of_item() const {
        return item_size == 1 || item_size == 2 || item_size == 4 || item_size == 8 ? static_cast<size_t>(item_size) : 0;
    }
    const char* channel_format() const {
        if (items <= 0) return "int32";
        if (format == item_format::float32) return "float32";
        switch (value_bytes_of_item()) {
            case 2: return "int16";
            case 4: return "int32";
            case 8: return "int64";
            default: return "int8";
        }
    }
    size_t data_bytes() const {
        if (items <= 0 || item_size <= 0) return 0;
        const uint64_t bytes = uint64_t(items) * uint64_t(item_size);
        return bytes > ITEM_AREA ? ITEM_AREA - ITEM_AREA % (value_bytes_of_item() ? value_bytes_of_item() : 1) : bytes;
    }
};

source_layout read_layout(const TUSEMMAPRINGBUF& ring, const std::string& stream) {
    source_layout layout;
    layout.name = base_name(stream.c_str());
    const parsed_header header = parse_stream_header(header_of(ring));
    layout.header_text = header.text;
    layout.generation = header.generation;
    const stream_description& d = header.description;
    if (header.error_code != 0 || !d.has_stream) return layout;
    if (!d.name.empty()) layout.name = d.name;
    layout.rate_text = d.sampling_rate.value_or("0");
    layout.rate = static_cast<double>(std::max<int64_t>(0, d.rate().value_or(0)));
    layout.items = std::max(0, d.items.value_or(0));
    layout.item_size = std::max(0, d.item_size.value_or(0));
    layout.format = d.format();
    layout.details = d.details;
    layout.labelled = d.channels_match() && layout.channel_count() == d.details.channels.size();
    return layout;
}

std::string xml_text(const pugi::xml_document& doc) {
    std::ostringstream out;
    doc.save(out, "", pugi::format_raw);
    return out.str();
}

void add_text(pugi::xml_node parent, const char* name, const std::string& text) {
    parent.append_child(name).text().set(text.c_str());
}

std::string host_name() {
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    return host;
}

}  // namespace

uint64_t monotonic_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000u + uint64_t(now.tv_nsec) / 1000000u;
}

uint64_t unwrap_ms(uint32_t stamp, uint64_t now) {
    constexpr uint64_t WRAP = 1ull << 32, HALF = 1ull << 31;
    uint64_t value = (now & ~(WRAP - 1)) | stamp;
    if (value > now + HALF && value >= WRAP) value -= WRAP;
    else if (value + HALF < now) value += WRAP;
    return value;
}

recording_anchor recording_anchor::now() {
    recording_anchor anchor;
    timespec real{};
    ::clock_gettime(CLOCK_REALTIME, &real);
    anchor.monotonic_ms = recorder::monotonic_ms();
    tm utc{};
    ::gmtime_r(&real.tv_sec, &utc);
    char text[64];
    const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + n, sizeof text - n, ".%03ldZ", real.tv_nsec / 1000000);
    anchor.utc = text;
    anchor.host = host_name();
    return anchor;
}

// One stream id of the file (and its companion of events): a run of samples
// read under one header layout.
struct local_source::segment {
    segment(recording_context& context, const std::string& stream, source_layout layout_, const TMMFHANDLE& handle)
        : context(context), stream(stream), layout(std::move(layout_)), id(context.next_stream_id.fetch_add(1)),
          samples(id), events(0), lost_at_start(handle.lost()), torn_at_start(handle.torn()),
          started(std::chrono::steady_clock::now()) {}

    recording_context& context;
    const std::string& stream;
    source_layout layout;
    uint32_t id;
    uint32_t events_id = 0;
    xdf::samples_builder samples, events;
    std::string pending;  // chunks not yet pushed
    // Each header goes right before its stream's first samples chunk.
    std::string samples_header, events_header;
    bool header_written = false;
    std::optional<std::chrono::steady_clock::time_point> oldest_unpushed;
    xdf::footer_facts facts, event_facts;
    uint64_t lost_at_start, torn_at_start;
    std::chrono::steady_clock::time_point started;
    double created_at = double(monotonic_ms()) / 1000.0;

    std::string header_xml(uint32_t this_id, bool of_events, uint64_t first_number) const {
        pugi::xml_document doc;
        pugi::xml_node info = doc.append_child("info");
        const bool markers = of_events || layout.items <= 0;
        add_text(info, "name", of_events ? layout.name + "-events" : layout.name);
        add_text(info, "type", of_events ? "Markers" : !layout.details.type.empty() ? layout.details.type : markers ? "Markers" : "");
        add_text(info, "channel_count", std::to_string(of_events ? 1 : layout.channel_count()));
        add_text(info, "nominal_srate", markers ? "0" : xdf::number_text(layout.rate));
        add_text(info, "channel_format", of_events ? "int32" : layout.channel_format());
        // The description's source id names the device; without one, the
        // host and the backing file, which a restart keeps.
        const std::string source = !layout.details.source_id.empty()
                                       ? layout.details.source_id
                                       : context.anchor.host + ":" + TUSEMMAPRINGBUF::backing_file_of(stream);
        add_text(info, "source_id", source + (of_events ? "/events" : ""));
        add_text(info, "created_at", xdf::number_text(created_at));
        pugi::xml_node desc = info.append_child("desc");
        pugi::xml_node channels = desc.append_child("channels");
        const uint32_t count = of_events ? 1 : layout.channel_count();
        for (uint32_t c = 0; c < count; ++c) {
            pugi::xml_node channel = channels.append_child("channel");
            const bool described = !of_events && layout.labelled;
            add_text(channel, "label", described ? layout.details.channels[c].label
                                       : markers ? "event"
                                                 : "item" + std::to_string(c));
            add_text(channel, "unit", described ? layout.details.channels[c].unit : "");
        }
        pugi::xml_node own = desc.append_child("quorvel");
        add_text(own, "stream", stream);
        add_text(own, "header", layout.header_text);
        add_text(own, "first_sample_number", std::to_string(first_number));
        if (of_events) add_text(own, "events_of", std::to_string(id));
        pugi::xml_node anchor = own.append_child("clock_anchor");
        add_text(anchor, "monotonic_ms", std::to_string(context.anchor.monotonic_ms));
        add_text(anchor, "utc", context.anchor.utc);
        add_text(own, "timestamps", "seconds of the writer's CLOCK_MONOTONIC (TIMESTAMPORIG / 1000)");
        (void)this_id;
        return xml_text(doc);
    }

    // ROW: one sample record as read_batch copied it (MAX_SAMPLE_BYTES).
    void add(const uint8_t* row, const batch_sample& info, uint64_t now, local_source& source) {
        int32_t origin = 0, event = 0;
        std::memcpy(&origin, row + offsetof(TSTREAMSAMPLE, TIMESTAMPORIG), sizeof origin);
        std::memcpy(&event, row + offsetof(TSTREAMSAMPLE, EVENT), sizeof event);
        const double stamp = double(unwrap_ms(static_cast<uint32_t>(origin), now)) / 1000.0;
        if (!header_written) {
            samples_header = xdf::stream_header_chunk(id, header_xml(id, false, info.number));
            header_written = true;
        }
        if (info.lost > 0) {
            ++facts.counts.gap_count;
            if (facts.counts.gaps.size() < xdf::MAX_LISTED_GAPS) facts.counts.gaps.push_back({info.number, info.lost});
        }
        ++facts.counts.samples_seen;
        const auto note = [](xdf::footer_facts& f, double s) {
            if (!f.first_stamp) f.first_stamp = s;
            f.last_stamp = s;
            ++f.sample_count;
        };
        if (layout.items > 0) {
            samples.add(stamp, row + ITEMS_OFFSET, layout.data_bytes());
            note(facts, stamp);
            source.samples_.fetch_add(1, std::memory_order_relaxed);
            if (event != 0) {
                if (events_id == 0) {
                    events_id = context.next_stream_id.fetch_add(1);
                    events = xdf::samples_builder(events_id);
                    events_header = xdf::stream_header_chunk(events_id, header_xml(events_id, true, info.number));
                }
                events.add(stamp, &event, sizeof event);
                note(event_facts, stamp);
                source.events_.fetch_add(1, std::memory_order_relaxed);
            }
        } else if (event != 0 || context.options.keep_alives) {
            samples.add(stamp, &event, sizeof event);
            note(facts, stamp);
            source.samples_.fetch_add(1, std::memory_order_relaxed);
            if (event != 0) source.events_.fetch_add(1, std::memory_order_relaxed);
        } else {
            ++facts.counts.keep_alives_skipped;
            source.keep_alives_.fetch_add(1, std::memory_order_relaxed);
        }
        if (!oldest_unpushed) oldest_unpushed = std::chrono::steady_clock::now();
    }

    // Pushes what has gathered when it is big or old enough (or ALWAYS).
    void push(bool always) {
        const double age_limit = std::min(CHUNK_AGE, context.options.sync_interval / 2);
        const bool due = always || samples.bytes() + events.bytes() >= CHUNK_BYTES ||
                         (oldest_unpushed && seconds_since(*oldest_unpushed) >= age_limit);
        if (!due) return;
        if (!samples.empty()) pending += std::exchange(samples_header, {}) + samples.take_chunk();
        if (!events.empty()) pending += std::exchange(events_header, {}) + events.take_chunk();
        oldest_unpushed.reset();
        if (!pending.empty()) context.queue.push(std::exchange(pending, {}), context.stop);
    }

    // The footers; the segment is then done.
    void finish(const TMMFHANDLE& handle) {
        push(true);
        // A stream that stored nothing is left out of the file: its header
        // would come without samples, on which some readers fail (Debian's
        // libxdf crashes). The summary still names it.
        if (!header_written) return;
        const uint64_t torn = handle.torn() - torn_at_start;
        facts.counts.torn = torn;
        facts.counts.lost = handle.lost() - lost_at_start - torn;
        pending += xdf::stream_footer_chunk(id, xdf::footer_xml(facts));
        if (events_id != 0) {
            event_facts.counts.samples_seen = event_facts.sample_count;
            pending += xdf::stream_footer_chunk(events_id, xdf::footer_xml(event_facts));
        }
        context.queue.push(std::exchange(pending, {}), context.stop);
    }
};

local_source::local_source(const std::string& stream, recording_context& context) : stream_(stream), context_(context) {
    handle_ = open_stream(stream.c_str(), open_mode::must_exist);
    if (handle_->TAILN < 0)
        throw std::runtime_error("no reader slot for " + handle_->H->file_name() +
                                 ": all sixteen are held by live readers (quorvel info " + stream + " shows them)");
}

local_source::~local_source() = default;

stream_progress local_source::progress() const {
    return {stream_, samples_.load(std::memory_order_relaxed), lost_.load(std::memory_order_relaxed),
            keep_alives_.load(std::memory_order_relaxed), events_.load(std::memory_order_relaxed)};
}

void local_source::run() noexcept {
    try {
        read_loop();
    } catch (const std::exception& e) {
        failure_ = stream_ + ": " + e.what();
    }
}

void local_source::read_loop() {
    TMMFHANDLE& handle = *handle_;
    TUSEMMAPRINGBUF& ring = *handle.H;
    std::vector<uint8_t> rows(BATCH * MAX_SAMPLE_BYTES);
    std::vector<batch_sample> info(BATCH);
    auto current = std::make_unique<segment>(context_, stream_, read_layout(ring, stream_), handle);
    uint32_t generation = current->layout.generation;
    bool stopping = false;
    // After the stop, what the ring holds is read, up to a ring of it.
    size_t drain_rounds = 0;
    while (true) {
        if (!stopping && context_.stop.load(std::memory_order_relaxed)) stopping = true;
        const size_t got = handle.read_batch(rows.data(), MAX_SAMPLE_BYTES, BATCH, info.data());
        // A header edited since: a new layout is a new stream of the file.
        // Looked at after the batch, so that samples a writer wrote after its
        // edit, which the batch may hold, go under the new layout: a writer
        // declares its layout before it writes by it.
        if (header_generation(header_of(ring)) != generation) {
            source_layout layout = read_layout(ring, stream_);
            generation = layout.generation;
            if (!layout.same_layout(current->layout)) {
                current->finish(handle);
                current = std::make_unique<segment>(context_, stream_, std::move(layout), handle);
            } else {
                current->layout.header_text = layout.header_text;
            }
        }
        const uint64_t now = monotonic_ms();
        for (size_t i = 0; i < got; ++i) {
            auto* row = rows.data() + i * MAX_SAMPLE_BYTES;
            // A payload shorter than a record reads as zeros past its end.
            if (info[i].size < MAX_SAMPLE_BYTES) std::memset(row + info[i].size, 0, MAX_SAMPLE_BYTES - info[i].size);
            current->add(row, info[i], now, *this);
        }
        lost_.store(handle.lost(), std::memory_order_relaxed);
        if (stopping) {
            if (got == 0 || ++drain_rounds > size_t(ring.ITEMS) / BATCH + 1) break;
            continue;
        }
        current->push(false);
        if (got == BATCH) continue;
        if (got == 0)
            ring.sleep_until_written(handle.TAILN, IDLE_SLEEP_NS);
        else
            std::this_thread::sleep_for(SHORT_PAUSE);
    }
    current->finish(handle);
}

}  // namespace quorvel::recorder
