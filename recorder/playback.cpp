#include "playback.h"

#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <pugixml.hpp>

#include "dataformat.h"
#include "regionlayout.h"
#include "stream_error.h"
#include "stream_segment.h"
#include "uadrtl.h"
#include "uxmlheader.h"
#include "xdf_reader.h"

namespace quorvel::playback {

namespace {

constexpr int64_t NS = 1'000'000'000;
// The longest a sleep lasts before the player looks at its controls and the
// stop flag again, and how long a paused player, or one waiting for a
// reader, waits between looks.
constexpr int64_t LONGEST_SLEEP_NS = 20'000'000;
constexpr auto PAUSED_WAIT = std::chrono::milliseconds(20);
constexpr int64_t READER_WAIT_NS = 200'000;
// How often run() publishes what status() answers.
constexpr int64_t STATUS_INTERVAL_NS = 50'000'000;
// Stamps beyond this many seconds are no clock's (and would not round to
// a 64-bit millisecond count).
constexpr double LARGEST_STAMP = 1e12;
// The longest recording a schedule spans, in seconds: a hundred years.
constexpr double LONGEST_SPAN = 100 * 365.25 * 86400;
// The bytes of items a sample record holds.
constexpr size_t ITEM_AREA = sizeof(TDATA::BUFC);

int64_t monotonic_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * NS + now.tv_nsec;
}

// NS of the recording at SPEED: ns of the clock, kept within a range that
// no sum with a clock reading overflows (a slow speed stretches a hundred
// years of recording past what 64 bits of ns hold).
int64_t scaled(int64_t ns, double speed) {
    const double scaled = double(ns) / speed;
    return static_cast<int64_t>(std::clamp(scaled, -4e18, 4e18));
}

void sleep_until_ns(int64_t at) {
    const timespec when{static_cast<time_t>(at / NS), static_cast<long>(at % NS)};
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &when, nullptr) == EINTR) {
    }
}

// Asks the scheduler for short time slices for this thread (a fair-share
// thread's requested runtime, Linux 6.12 and later; ignored before): a
// thread that wakes with a short slice is given the processor sooner on a
// busy machine, at no cost in share. Nothing changes where it is refused.
void ask_for_short_slices() {
    struct {
        uint32_t size;
        uint32_t policy;
        uint64_t flags;
        int32_t nice;
        uint32_t priority;
        uint64_t runtime, deadline, period;
    } attr{};
    attr.size = sizeof attr;
    attr.policy = SCHED_OTHER;
    attr.nice = ::getpriority(PRIO_PROCESS, 0);
    attr.runtime = 100'000;  // ns
    (void)::syscall(SYS_sched_setattr, 0, &attr, 0u);
}

// Lateness in 10 us steps up to 100 ms, and beyond as one bucket (the worst
// is kept exactly): enough for a p99 against a goal of a millisecond.
class lateness_histogram {
public:
    void add(int64_t ns) {
        if (ns < 0) ns = 0;
        ++buckets_[std::min<size_t>(size_t(ns / STEP_NS), BUCKETS - 1)];
        worst_ = std::max(worst_, ns);
        ++count_;
    }
    uint64_t count() const { return count_; }
    double worst() const { return double(worst_) / NS; }
    // The upper edge of the bucket that holds the P quantile.
    double quantile(double p) const {
        if (count_ == 0) return 0;
        const auto rank = static_cast<uint64_t>(std::ceil(p * double(count_)));
        uint64_t seen = 0;
        for (size_t i = 0; i < BUCKETS; ++i) {
            seen += buckets_[i];
            if (seen >= rank) return i == BUCKETS - 1 ? worst() : double((i + 1) * STEP_NS) / NS;
        }
        return worst();
    }

private:
    static constexpr int64_t STEP_NS = 10'000;
    static constexpr size_t BUCKETS = 10'001;
    std::vector<uint64_t> buckets_ = std::vector<uint64_t>(BUCKETS, 0);
    int64_t worst_ = 0;
    uint64_t count_ = 0;
};

std::string last_part(const std::string& name) {
    const size_t slash = name.find_last_of("/\\");
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

// A name from the file, as the last part of a stream name of this machine:
// refused when it could name anything but one file in the directory.
bool usable_base_name(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.size() > 200) return false;
    return std::none_of(name.begin(), name.end(), [](char c) { return c == '/' || c == '\\' || (c >= 0 && c < 0x20); });
}

std::string in_directory(const std::string& directory, const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    return (directory.empty() || directory.back() != '/' ? directory + "/" : directory) + name;
}

// One stream id of the file, as it plays.
struct track {
    const xdf::stream_contents* stream = nullptr;
    std::string recorded;  // the recorded stream name (or the XDF name)
    std::string xdf_name;
    size_t output = 0;
    std::string header;  // the stream header text it plays under
    int32_t items = 0, item_size = 0;
    size_t sample_bytes = 0;         // values of one sample as stored (0: a marker stream)
    bool widened = false;            // uint8 items the recorder stored as int16 (XDF has no uint8)
    bool texts = false;              // a text stream: each sample's text in its items
    std::vector<int32_t> events;     // one per sample
    std::vector<int32_t> origin_ms;  // TIMESTAMPORIG of each sample
    std::vector<int64_t> at_ns;      // on the one timeline, from its start
    uint64_t events_not_played = 0;  // of its companion: with no sample to go into
};

struct output {
    std::string local;
    std::vector<std::string> recorded;
    std::unique_ptr<TMMFHANDLE> handle;
    size_t declared_track = SIZE_MAX;  // whose header the stream holds now
    uint32_t room = 0;                 // writes before the readers are asked again (lossless)
    std::atomic<uint64_t> samples{0}, events{0};
    uint64_t events_not_played = 0;  // its tracks', known before it plays
};

struct entry {
    int64_t at;  // ns from the start of the recording
    uint32_t track;
    uint32_t sample;
};

pugi::xml_node quorvel_desc(const pugi::xml_document& doc) { return doc.child("info").child("desc").child("quorvel"); }

// Items a text stream of another recorder needs: its longest text (at
// least one item, at most a record's).
int32_t longest_text(const xdf::stream_contents& s) {
    size_t longest = 1;
    for (const std::string& text : s.texts) longest = std::max(longest, text.size());
    return static_cast<int32_t>(std::min(longest, ITEM_AREA));
}

// A stream header for a stream of another recorder: its channels as items
// of their format, with labels, units, type and source id. Empty when its
// format has no item format of this system's.
std::string header_for_foreign(const xdf::stream_contents& s, const pugi::xml_document& doc, bool markers) {
    std::array<char, XML_AREA_SIZE> area{};
    const double rate = std::clamp(std::round(s.nominal_srate), 0.0, double(INT32_MAX));
    CREATEXMLHEADER(static_cast<int32_t>(rate), s.name.c_str(), area.data());
    stream_details details;
    details.type = s.type;
    details.source_id = s.source_id;
    int32_t items = 0, item_size = 4;
    if (s.channel_format == "string") {
        if (s.channel_count != 1) return {};
        details.format = item_format::string;
        items = longest_text(s);
        item_size = 1;
    } else if (!markers) {
        const std::optional<item_format> format = format_named(s.channel_format);
        if (!format || *format == item_format::string) return {};
        details.format = *format;
        items = static_cast<int32_t>(s.channel_count);
        item_size = format_bytes(*format);
        for (pugi::xml_node c : doc.child("info").child("desc").child("channels").children("channel"))
            details.channels.push_back({c.child("label").text().get(), c.child("unit").text().get()});
        if (details.channels.size() != s.channel_count) details.channels.clear();
    }
    set_stream_header(header_area(area.data()), items, item_size, static_cast<int32_t>(rate), details);
    return area.data();
}

}  // namespace

struct player::impl {
    play_options options;
    xdf::file_contents file;
    std::vector<track> tracks;
    std::vector<std::unique_ptr<output>> outputs;
    std::unique_ptr<TMMFHANDLE> lap_markers;
    std::vector<entry> entries;
    size_t begin = 0, end = 0;  // the span, in entries
    int64_t span_start = 0, span_end = 0;
    int64_t lap_gap = 0;  // from a lap's last sample to the next lap's first

    // Controls, from any thread.
    std::mutex control_mutex;
    std::condition_variable control_changed;
    std::atomic<uint32_t> control_serial{0};
    bool want_paused = false;
    std::optional<int64_t> want_seek;

    // What status() answers, published by run().
    mutable std::mutex status_mutex;
    play_status published;

    explicit impl(const play_options& o);
    void choose_tracks();
    void open_outputs();
    void build_timeline();
    play_status run(const std::atomic<bool>& stop);
    play_status snapshot_status() const;
    void write_sample(const track& t, size_t i, output& out, const std::atomic<bool>& stop, uint64_t& waits);
    bool wait_for_readers(output& out, const std::atomic<bool>& stop, uint64_t& waits);
};

player::impl::impl(const play_options& o) : options(o) {
    if (!(options.speed >= 0) || !std::isfinite(options.speed))
        throw std::invalid_argument("the speed must be a number of 0 or more");
    if (options.from && options.to && *options.to < *options.from)
        throw std::invalid_argument("the span ends before it starts (--to before --from)");
    if (::access(options.path.c_str(), R_OK) != 0) {
        const int error = errno;
        throw stream_error(error, "cannot read " + options.path + ": " + std::strerror(error));
    }
    file = xdf::read_file(options.path, true);
    choose_tracks();
    build_timeline();
    open_outputs();
    want_paused = options.paused;
}

void player::impl::choose_tracks() {
    std::map<uint32_t, size_t> by_id;                                          // XDF stream id -> track
    std::vector<std::pair<uint32_t, const xdf::stream_contents*>> companions;  // events_of id
    const auto matches = [](const track& t, const std::string& name) {
        return name == t.xdf_name || name == t.recorded || name == last_part(t.recorded);
    };
    for (const xdf::stream_contents& s : file.streams) {
        pugi::xml_document doc;
        doc.load_string(s.header_xml.c_str());
        const pugi::xml_node own = quorvel_desc(doc);
        if (own && own.child("events_of")) {
            companions.emplace_back(own.child("events_of").text().as_uint(), &s);
            continue;
        }
        track t;
        t.stream = &s;
        t.xdf_name = s.name;
        const std::string where = "stream " + std::to_string(s.id) + " (" + s.name + ") of " + options.path;
        if (own) {
            t.recorded = own.child("stream").text().get();
            t.header = own.child("header").text().get();
        } else {
            t.recorded = s.name;
        }
        if (t.recorded.empty()) t.recorded = s.name;
        const bool wanted = options.streams.empty() || std::any_of(options.streams.begin(), options.streams.end(),
                                                                   [&](const std::string& n) { return matches(t, n); });
        if (!wanted || s.stamps.empty()) continue;
        // A marker stream: one int32 channel of event codes at no rate. A
        // text stream: one string channel, its texts as NUL-padded items.
        const bool one_int = s.channel_count == 1 && s.channel_format == "int32";
        const bool one_text = s.channel_count == 1 && s.channel_format == "string";
        bool markers = false;
        if (own) {
            if (t.header.size() >= XML_AREA_SIZE) throw std::runtime_error(where + ": its stream header is too long");
            std::array<char, XML_AREA_SIZE> area{};
            std::memcpy(area.data(), t.header.data(), t.header.size());
            const parsed_header parsed = parse_stream_header(header_area(area.data()));
            if (parsed.error_code != 0)
                throw std::runtime_error(where + ": its recorded stream header does not parse: " + parsed.error);
            const recorder::source_layout layout = recorder::layout_of(parsed, last_part(t.recorded));
            markers = !layout.has_values();
            t.items = layout.items;
            t.item_size = layout.item_size;
            t.texts = layout.of_texts();
            if (t.texts && !one_text)
                throw std::runtime_error(where + ": a text stream whose texts are not one string channel");
            t.widened = !markers && layout.decoder.type() == item_type::uint8 && s.channel_format == "int16";
            const size_t item_bytes = t.widened ? 2 : static_cast<size_t>(item_type_bytes(layout.decoder.type()));
            if (!markers && !t.texts && (s.channel_count != layout.channel_count() || s.value_bytes != item_bytes))
                throw std::runtime_error(where + ": its channels (" + std::to_string(s.channel_count) + " of " +
                                         s.channel_format + ") are not the items its header declares");
            if (markers && !one_int)
                throw std::runtime_error(where + ": a marker stream whose events are not one int32 channel");
        } else {
            markers = one_int && s.nominal_srate == 0;
            t.texts = one_text;
            t.header = header_for_foreign(s, doc, markers);
            if (t.header.empty())
                throw std::runtime_error(where + ": its channel format " + s.channel_format + " (" +
                                         std::to_string(s.channel_count) +
                                         " channels) has no item format here (int8, int16, "
                                         "int32, float32 and one string channel have); leave it out with --streams");
            t.items = markers ? 0 : t.texts ? longest_text(s) : static_cast<int32_t>(s.channel_count);
            t.item_size = markers || t.texts ? (markers ? 4 : 1) : static_cast<int32_t>(s.value_bytes);
        }
        if (t.texts) {
            // Each text must fit the items, as it did in the records it came from.
            if (s.texts.size() < s.stamps.size()) throw std::runtime_error(where + ": fewer texts than samples");
            const size_t room = std::min<size_t>(ITEM_AREA, static_cast<size_t>(std::max(0, t.items)));
            for (size_t i = 0; i < s.stamps.size(); ++i)
                if (s.texts[i].size() > room)
                    throw std::runtime_error(where + ": text " + std::to_string(i) + " of " +
                                             std::to_string(s.texts[i].size()) +
                                             " bytes does not fit in the stream's " + std::to_string(room) + " items");
        }
        t.sample_bytes = markers || t.texts ? 0 : size_t{s.channel_count} * s.value_bytes;
        if (t.sample_bytes > ITEM_AREA)
            throw std::runtime_error(where + ": a sample of " + std::to_string(t.sample_bytes) +
                                     " value bytes does not fit in a sample record");
        const size_t stored = markers ? sizeof(int32_t) : t.sample_bytes;
        if (s.values.size() < s.stamps.size() * stored) throw std::runtime_error(where + ": fewer values than samples");
        t.events.assign(s.stamps.size(), 0);
        if (markers)
            for (size_t i = 0; i < s.stamps.size(); ++i) std::memcpy(&t.events[i], s.values.data() + i * 4, 4);
        t.origin_ms.resize(s.stamps.size());
        for (size_t i = 0; i < s.stamps.size(); ++i) {
            const double stamp = s.stamps[i];
            if (!std::isfinite(stamp) || std::fabs(stamp) > LARGEST_STAMP)
                throw std::runtime_error(where + ": sample " + std::to_string(i) + " has no usable time stamp");
            t.origin_ms[i] =
                static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(std::llround(stamp * 1000))));
        }
        by_id[s.id] = tracks.size();
        tracks.push_back(std::move(t));
    }
    for (const std::string& name : options.streams)
        if (std::none_of(tracks.begin(), tracks.end(), [&](const track& t) { return matches(t, name); })) {
            std::string all;
            for (const xdf::stream_contents& s : file.streams) all += (all.empty() ? "" : ", ") + s.name;
            throw std::runtime_error(options.path + " holds no stream " + name + " with samples (it holds " + all +
                                     ")");
        }
    for (const rename& r : options.renames)
        if (std::none_of(tracks.begin(), tracks.end(), [&](const track& t) { return matches(t, r.recorded); }))
            throw std::runtime_error("--as " + r.recorded + "=" + r.local + ": no stream " + r.recorded + " is played");
    if (tracks.empty()) throw std::runtime_error(options.path + " holds no samples to play");

    // A companion's events go into its stream's samples, each into the first
    // sample of its stamp that has none yet (the recorder wrote them from
    // those samples' own stamps).
    for (const auto& [parent, s] : companions) {
        const auto found = by_id.find(parent);
        if (found == by_id.end()) continue;
        track& t = tracks[found->second];
        const std::vector<double>& stamps = t.stream->stamps;
        size_t at = 0;
        for (size_t e = 0; e < s->stamps.size() && s->values.size() >= (e + 1) * 4 && s->channel_format == "int32";
             ++e) {
            const auto first =
                std::lower_bound(stamps.begin() + static_cast<ptrdiff_t>(at), stamps.end(), s->stamps[e]);
            size_t i = static_cast<size_t>(first - stamps.begin());
            while (i < stamps.size() && stamps[i] == s->stamps[e] && t.events[i] != 0) ++i;
            if (i >= stamps.size() || stamps[i] != s->stamps[e]) {
                ++t.events_not_played;
                continue;
            }
            std::memcpy(&t.events[i], s->values.data() + e * 4, 4);
            at = i;
        }
    }

    // Streams by the local stream they play into: the segments of one
    // recorded stream (a header edited while it was recorded) go into one.
    std::map<std::string, size_t> by_local;
    for (track& t : tracks) {
        std::string local;
        for (const rename& r : options.renames)
            if (matches(t, r.recorded)) local = in_directory(options.directory, r.local);
        if (local.empty()) {
            const std::string base = last_part(t.recorded);
            if (!usable_base_name(base))
                throw std::runtime_error("stream " + t.xdf_name + " of " + options.path + " has the name \"" + base +
                                         "\", which names no stream here: give it one with --as");
            local = in_directory(options.directory, base);
        }
        local = TUSEMMAPRINGBUF::stream_name(local.c_str());
        const auto [it, added] = by_local.try_emplace(local, outputs.size());
        if (added) {
            outputs.push_back(std::make_unique<output>());
            outputs.back()->local = local;
        }
        output& out = *outputs[it->second];
        if (std::find(out.recorded.begin(), out.recorded.end(), t.recorded) == out.recorded.end()) {
            if (!out.recorded.empty())
                throw std::runtime_error("the streams " + out.recorded.front() + " and " + t.recorded +
                                         " would both play into " + local + ": give one another name with --as");
            out.recorded.push_back(t.recorded);
        }
        t.output = it->second;
        out.events_not_played += t.events_not_played;
    }
}

void player::impl::build_timeline() {
    std::optional<double> first;
    for (const track& t : tracks)
        for (const double stamp : t.stream->stamps) {
            const double at = xdf::on_recorder_clock(file, *t.stream, stamp);
            if (std::isfinite(at)) first = first ? std::min(*first, at) : at;
        }
    if (!first) throw std::runtime_error(options.path + " holds no sample with a time to play it at");
    size_t total = 0;
    for (const track& t : tracks) total += t.stream->stamps.size();
    entries.reserve(total);
    double shortest_interval = 0;
    for (uint32_t k = 0; k < tracks.size(); ++k) {
        track& t = tracks[k];
        const std::vector<double>& stamps = t.stream->stamps;
        for (uint32_t i = 0; i < stamps.size(); ++i) {
            const double from_first = xdf::on_recorder_clock(file, *t.stream, stamps[i]) - *first;
            // Finite stamps and offsets can still lie centuries apart in a
            // file that is no recording: no schedule spans that.
            if (!(from_first >= 0 && from_first <= LONGEST_SPAN))
                throw std::runtime_error("stream " + t.xdf_name + " of " + options.path + ": sample " +
                                         std::to_string(i) +
                                         " lies more than a hundred years from the first, or has no time at all");
            entries.push_back({std::llround(from_first * double(NS)), k, i});
        }
        if (t.stream->nominal_srate > 0 && t.sample_bytes > 0) {
            const double interval = 1.0 / t.stream->nominal_srate;
            shortest_interval = shortest_interval == 0 ? interval : std::min(shortest_interval, interval);
        }
    }
    // Samples of one time in the order of their streams, and each stream's
    // in its own order: a stable sort keeps both.
    std::stable_sort(entries.begin(), entries.end(), [](const entry& a, const entry& b) { return a.at < b.at; });
    const auto ns_of = [](double seconds) {
        return std::llround(std::clamp(seconds, -LONGEST_SPAN, LONGEST_SPAN) * double(NS));
    };
    const int64_t from = options.from ? ns_of(*options.from) : INT64_MIN;
    const int64_t to = options.to ? ns_of(*options.to) : INT64_MAX;
    const auto at_least = [](const entry& e, int64_t t) { return e.at < t; };
    begin = static_cast<size_t>(std::lower_bound(entries.begin(), entries.end(), from, at_least) - entries.begin());
    end = static_cast<size_t>(
        std::upper_bound(entries.begin(), entries.end(), to, [](int64_t t, const entry& e) { return t < e.at; }) -
        entries.begin());
    if (begin >= end) throw std::runtime_error(options.path + " holds no samples between the --from and --to given");
    span_start = options.from ? std::max<int64_t>(0, from) : 0;
    span_end = entries[end - 1].at;
    lap_gap = ns_of(shortest_interval);
}

void player::impl::open_outputs() {
    // Every stream is looked at before any is made, so that a refusal
    // leaves nothing behind.
    const auto owned = [&](const std::string& local) {
        struct stat st {};
        if (::lstat(TUSEMMAPRINGBUF::backing_file_of(local).c_str(), &st) != 0) return false;
        return open_writer(local.c_str(), open_mode::must_exist)->H->writers().any_writer_alive();
    };
    std::vector<std::string> locals;
    for (const std::unique_ptr<output>& out : outputs) locals.push_back(out->local);
    std::string lap_stream;
    if (options.loop) {
        lap_stream = TUSEMMAPRINGBUF::stream_name(in_directory(options.directory, options.lap_markers).c_str());
        if (std::find(locals.begin(), locals.end(), lap_stream) != locals.end())
            throw std::runtime_error("the lap markers would go into " + lap_stream + ", which a stream plays into");
        locals.push_back(lap_stream);
    }
    std::vector<std::string> replaced;
    for (const std::string& local : locals) {
        if (!owned(local)) continue;
        if (!options.force)
            throw stream_error(EBUSY, local +
                                          " is written by a live writer: stop it, play into another stream (--as, "
                                          "--dir), or replace the stream with --force");
        replaced.push_back(local);
    }
    // A stream made here gets its header as the file is made: no reader
    // ever sees it with the default one.
    const auto open_one = [&](const std::string& local, const std::string& header) {
        if (std::find(replaced.begin(), replaced.end(), local) != replaced.end()) {
            // Replaced: the live writer, and its readers, keep the removed file.
            const std::string file = TUSEMMAPRINGBUF::backing_file_of(local);
            if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
                const int error = errno;
                throw stream_error(error, "cannot replace " + file + ": " + std::strerror(error));
            }
        }
        std::unique_ptr<TMMFHANDLE> handle = open_writer_with_header(local.c_str(), header);
        replace_header(header_of(*handle->H), header);
        // A stream made here has its pages faulted in as it is made; one found
        // (left by a writer that is gone) gets them now, not one by one on the
        // schedule.
        if (!handle->H->created()) handle->H->prefault();
        return handle;
    };
    for (size_t k = 0; k < tracks.size(); ++k) {
        output& out = *outputs[tracks[k].output];
        if (out.handle) continue;
        out.handle = open_one(out.local, tracks[k].header);
        out.declared_track = k;
    }
    if (options.loop) {
        std::array<char, XML_AREA_SIZE> area{};
        CREATEXMLHEADER(0, last_part(lap_stream).c_str(), area.data());
        stream_details details;
        details.type = "Markers";
        details.source_id = "quorvel play laps";
        set_stream_header(header_area(area.data()), 0, 4, 0, details);
        lap_markers = open_one(lap_stream, area.data());
    }
}

bool player::impl::wait_for_readers(output& out, const std::atomic<bool>& stop, uint64_t& waits) {
    TUSEMMAPRINGBUF& ring = *out.handle->H;
    // At most ITEMS - 2 unread nodes after the write: never the whole ring.
    const uint32_t most = static_cast<uint32_t>(std::max(2, ring.ITEMS)) - 2;
    bool waited = false;
    while (!stop.load(std::memory_order_relaxed)) {
        uint32_t room = most;
        for (int32_t n = 0; n < MAX_READERS; ++n) {
            if (ring.slots().state_of(n) != slot_state::live) continue;
            const uint32_t unread = ring.unread_count(n);
            room = std::min(room, unread >= most ? 0 : most - unread);
        }
        if (room > 0) {
            out.room = room;
            return true;
        }
        if (!waited) ++waits, waited = true;
        sleep_until_ns(monotonic_ns() + READER_WAIT_NS);
    }
    return false;
}

void player::impl::write_sample(const track& t, size_t i, output& out, const std::atomic<bool>& stop, uint64_t& waits) {
    if (options.lossless && out.room == 0 && !wait_for_readers(out, stop, waits)) return;
    const size_t k = static_cast<size_t>(&t - tracks.data());
    if (out.declared_track != k) {
        // Another segment of the stream: its header first, as its writer did.
        if (tracks[out.declared_track].header != t.header) replace_header(header_of(*out.handle->H), t.header);
        out.declared_track = k;
    }
    TSTREAMSAMPLE record{};
    record.NMAXITEMS = static_cast<int32_t>(ITEM_AREA) / std::max(1, t.item_size);
    record.NSTREAMS = 1;
    record.TIMESTAMPORIG = t.origin_ms[i];
    record.EVENT = t.events[i];
    record.NITEMS = t.items;
    record.BUF.ITEM_SIZE = t.item_size;
    const char* values = t.stream->values.data() + i * t.sample_bytes;
    if (t.widened) {
        // Back to the bytes the writer wrote.
        for (size_t k = 0; k < t.sample_bytes / 2; ++k) {
            int16_t value;
            std::memcpy(&value, values + 2 * k, sizeof value);
            record.BUF.BUFC[k] = static_cast<char>(static_cast<uint8_t>(value));
        }
    } else if (t.texts) {
        const std::string& text = t.stream->texts[i];
        std::memcpy(record.BUF.BUFC, text.data(), text.size());  // NUL-padded: the record is zeroed
    } else if (t.sample_bytes > 0) {
        std::memcpy(record.BUF.BUFC, values, t.sample_bytes);
    }
    record.TIMESTAMPRECV = static_cast<int32_t>(timestamp_ms());
    if (out.handle->write(&record, sizeof record) == 0) {
        const int error = errno;
        throw stream_error(error, "cannot write to " + out.local + ": " + TUSEMMAPRINGBUF::push_refusal(error));
    }
    if (out.room > 0) --out.room;
    out.samples.fetch_add(1, std::memory_order_relaxed);
    if (record.EVENT != 0) out.events.fetch_add(1, std::memory_order_relaxed);
}

play_status player::impl::snapshot_status() const {
    std::lock_guard lock(status_mutex);
    play_status s = published;
    s.streams.clear();
    for (const std::unique_ptr<output>& out : outputs) {
        std::string recorded;
        for (const std::string& r : out->recorded) recorded += (recorded.empty() ? "" : ", ") + r;
        s.streams.push_back({recorded, out->local, out->samples.load(std::memory_order_relaxed),
                             out->events.load(std::memory_order_relaxed), out->events_not_played});
    }
    return s;
}

play_status player::impl::run(const std::atomic<bool>& stop) {
    // Sleeps end within 10 us of their time rather than the default 50 us
    // that the kernel may add to group wake-ups (this thread only).
    (void)::prctl(PR_SET_TIMERSLACK, 10'000UL, 0, 0, 0);
    ask_for_short_slices();
    const double speed = options.speed;
    lateness_histogram lateness;
    uint64_t written = 0, waits = 0, lap = 1;
    double lag = 0;
    size_t cursor = begin;
    // The schedule: the sample at BASE ns of the recording is due at EPOCH
    // (ns of CLOCK_MONOTONIC); those after it at their distance / speed.
    int64_t base = span_start, epoch = monotonic_ns();
    bool paused = false;
    uint32_t seen_serial = ~control_serial.load(std::memory_order_acquire);
    int64_t position = span_start;  // while paused, or at speed 0
    int64_t next_status = 0;

    const auto position_now = [&](int64_t now) {
        if (paused || speed == 0) return position;
        return std::min(span_end, base + static_cast<int64_t>(std::min(double(now - epoch) * speed, 4e18)));
    };
    const auto publish = [&](int64_t now, bool finished) {
        std::lock_guard lock(status_mutex);
        published.position = double(position_now(now)) / NS;
        published.start = double(span_start) / NS;
        published.end = double(span_end) / NS;
        published.speed = speed;
        published.paused = paused;
        published.finished = finished;
        published.lap = lap;
        published.samples = written;
        published.lag = lag;
        published.lateness_p99 = lateness.quantile(0.99);
        published.lateness_worst = lateness.worst();
        published.scheduled = lateness.count();
        published.reader_waits = waits;
    };
    const auto mark_lap = [&] {
        if (!lap_markers) return;
        TSTREAMSAMPLE record{};
        record.NMAXITEMS = MAXITEMS;
        record.NSTREAMS = 1;
        record.TIMESTAMPRECV = record.TIMESTAMPORIG = static_cast<int32_t>(timestamp_ms());
        record.EVENT = static_cast<int32_t>(std::min<uint64_t>(lap, INT32_MAX));
        record.BUF.ITEM_SIZE = 4;
        if (lap_markers->write(&record, sizeof record) == 0) {
            const int error = errno;
            throw stream_error(error, "cannot write the lap marker: " + TUSEMMAPRINGBUF::push_refusal(error));
        }
    };

    bool lap_marked = false;  // the lap's marker goes right before its first sample
    while (!stop.load(std::memory_order_relaxed)) {
        int64_t now = monotonic_ns();
        if (control_serial.load(std::memory_order_acquire) != seen_serial) {
            std::unique_lock lock(control_mutex);
            seen_serial = control_serial.load(std::memory_order_relaxed);
            if (want_seek) {
                const int64_t to = std::clamp(*want_seek, span_start, span_end);
                want_seek.reset();
                cursor = static_cast<size_t>(std::lower_bound(entries.begin() + static_cast<ptrdiff_t>(begin),
                                                              entries.begin() + static_cast<ptrdiff_t>(end), to,
                                                              [](const entry& e, int64_t t) { return e.at < t; }) -
                                             entries.begin());
                position = base = to;
                epoch = now;
            }
            if (want_paused != paused) {
                if (want_paused) position = position_now(now);
                paused = want_paused;
                base = position;
                epoch = now;
            }
            next_status = now;  // what status() answers shows the change at once
        }
        if (now >= next_status) {
            publish(now, false);
            next_status = now + STATUS_INTERVAL_NS;
        }
        if (paused) {
            std::unique_lock lock(control_mutex);
            control_changed.wait_for(lock, PAUSED_WAIT, [&] { return control_serial.load() != seen_serial; });
            continue;
        }
        if (cursor == end) {
            if (!options.loop) break;
            // The next lap follows the last sample as the next sample would have.
            epoch += scaled(span_end + lap_gap - base, speed > 0 ? speed : 1);
            base = position = span_start;
            cursor = begin;
            ++lap;
            if (speed == 0) epoch = now;
            lap_marked = false;
            continue;
        }
        const entry& e = entries[cursor];
        int64_t due = 0;
        if (speed > 0) {
            due = epoch + scaled(e.at - base, speed);
            if (due > now) {
                sleep_until_ns(std::min(due, now + LONGEST_SLEEP_NS));
                continue;
            }
        }
        if (!lap_marked) {
            mark_lap();
            lap_marked = true;
        }
        const track& t = tracks[e.track];
        write_sample(t, e.sample, *outputs[t.output], stop, waits);
        if (stop.load(std::memory_order_relaxed)) break;
        ++written;
        ++cursor;
        if (speed > 0) {
            const int64_t late = monotonic_ns() - due;
            lateness.add(late);
            lag = double(late) / NS;
        } else {
            position = e.at;
        }
    }
    publish(monotonic_ns(), true);
    return snapshot_status();
}

player::player(const play_options& options) : impl_(std::make_unique<impl>(options)) {
    play_status& s = impl_->published;
    s.position = s.start = double(impl_->span_start) / NS;
    s.end = double(impl_->span_end) / NS;
    s.speed = options.speed;
    s.paused = options.paused;
}

player::~player() = default;

play_status player::run(const std::atomic<bool>& stop) { return impl_->run(stop); }

void player::pause() {
    std::lock_guard lock(impl_->control_mutex);
    impl_->want_paused = true;
    impl_->control_serial.fetch_add(1, std::memory_order_release);
    impl_->control_changed.notify_all();
}

void player::resume() {
    std::lock_guard lock(impl_->control_mutex);
    impl_->want_paused = false;
    impl_->control_serial.fetch_add(1, std::memory_order_release);
    impl_->control_changed.notify_all();
}

void player::seek(double position) {
    if (!std::isfinite(position)) throw std::invalid_argument("the position to seek to must be a number of seconds");
    std::lock_guard lock(impl_->control_mutex);
    impl_->want_seek = std::llround(std::clamp(position, -LONGEST_SPAN, LONGEST_SPAN) * double(NS));
    impl_->control_serial.fetch_add(1, std::memory_order_release);
    impl_->control_changed.notify_all();
}

play_status player::status() const { return impl_->snapshot_status(); }

}  // namespace quorvel::playback
