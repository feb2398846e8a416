#include "recording.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <list>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <sys/stat.h>

#include <pugixml.hpp>

#include "chunk_queue.h"
#include "local_source.h"
#ifdef QUORVEL_RECORDER_REMOTE
#include "remote_source.h"
#endif
#include "stream_directory.h"
#include "xdf_footer.h"
#include "xdf_reader.h"
#include "xdf_writer.h"

namespace quorvel::recorder {

namespace {

using clock_type = std::chrono::steady_clock;

// How often --all looks for new streams: a new stream's ring keeps what its
// writers wrote meanwhile (everything up to some 16 000 samples a second).
constexpr double SCAN_INTERVAL = 0.25;

// Positive when B is the later one. The clock is steady, so setting the system's time does not
// disturb the intervals.
double seconds_between(clock_type::time_point a, clock_type::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// The samples and events CONTENTS holds of each stream recorded, by the
// name its headers give it as recorded from (desc/quorvel/stream): events in
// a stream of their own or, in a marker stream, its non-zero codes.
std::map<std::string, stream_progress> held_in(const xdf::file_contents& contents) {
    std::map<std::string, stream_progress> held;
    for (const xdf::stream_contents& s : contents.streams) {
        pugi::xml_document doc;
        if (!doc.load_string(s.header_xml.c_str())) continue;
        const pugi::xml_node own = doc.child("info").child("desc").child("quorvel");
        stream_progress& counts = held[own.child("stream").text().as_string()];
        if (own.child("events_of")) {
            counts.events += s.sample_count;
            continue;
        }
        counts.samples += s.sample_count;
        // A marker stream: one int32 code a sample.
        if (s.type == "Markers" && s.channel_format == "int32" && s.channel_count == 1 &&
            s.values.size() == s.sample_count * sizeof(int32_t))
            for (uint64_t k = 0; k < s.sample_count; ++k) {
                int32_t code = 0;
                std::memcpy(&code, s.values.data() + k * sizeof code, sizeof code);
                counts.events += code != 0;
            }
    }
    return held;
}

// Sets the samples and events of each stream in STREAMS to what the file at
// PATH holds of it after byte BEGUN_AT (where this recording began writing:
// 0 for a new file, the end of the old one's whole chunks for an append),
// its whole chunks. A file that cannot be read back leaves them as they are.
void count_what_the_file_holds(const std::string& path, uint64_t begun_at, std::vector<stream_progress>& streams) {
    std::string bytes;
    {
        std::ifstream in(path, std::ios::binary);
        if (!in) return;
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    std::map<std::string, stream_progress> held, before;
    try {
        held = held_in(xdf::read_contents(data, bytes.size(), path, true));
        if (begun_at != 0)
            before = held_in(xdf::read_contents(data, std::min<uint64_t>(begun_at, bytes.size()), path, true));
    } catch (const std::exception&) {
        return;
    }
    for (stream_progress& p : streams) {
        const stream_progress now = held[p.stream], then = before[p.stream];
        p.samples = now.samples - std::min(now.samples, then.samples);
        p.events = now.events - std::min(now.events, then.events);
    }
}

std::string file_header_xml(const recording_anchor& anchor, const record_options& options) {
    pugi::xml_document doc;
    pugi::xml_node info = doc.append_child("info");
    info.append_child("version").text().set("1.0");
    info.append_child("datetime").text().set(anchor.utc.c_str());
    info.append_child("recorder").text().set("quorvel record");
    // Tells readers that the ClockOffset chunks' collection times are on the
    // streams' clocks; files without it have them on the recorder's.
    info.append_child("recorder_version").text().set(QUORVEL_VERSION);
    info.append_child("host").text().set(anchor.host.c_str());
    // What the recording was asked to take, so that a stream that got no
    // sample (and so has no stream in the file) still shows it was recorded.
    pugi::xml_node asked = info.append_child("quorvel");
    for (const std::string& stream : options.streams) asked.append_child("stream").text().set(stream.c_str());
    for (const remote_address& remote : options.remotes)
        asked.append_child("publisher").text().set((remote.endpoint + remote.stream).c_str());
    if (options.all_directory) asked.append_child("directory").text().set(options.all_directory->c_str());
    std::ostringstream out;
    doc.save(out, "", pugi::format_raw);
    return out.str();
}

// A source and the thread that runs it. The thread stays empty until the source is started, and it
// refers to this element, which must therefore stay in place until the join.
struct running_source {
    std::unique_ptr<recorded_source> source;
    std::thread thread;
};

// Present in both builds, so record needs no condition of its own; without the bridge it throws,
// which happens before the file is made.
std::unique_ptr<recorded_source> remote(const remote_address& address, recording_context& context) {
#ifdef QUORVEL_RECORDER_REMOTE
    return std::make_unique<remote_source>(address, context);
#else
    (void)context;
    throw std::invalid_argument("remote source " + address.endpoint +
                                ": this build has no stream bridge (ZeroMQ); record a local stream that quorvel "
                                "subscribe feeds");
#endif
}

// Why a recording stopped early.
struct early_stop {
    std::string why;
    int code;
};

// One recording: its sources, each read on a thread of its own, and the file
// this thread writes what they queue into. The sources' threads are its own:
// however the recording ends, by an exception too, they are told to finish
// and joined before anything they use goes (they stop only when told).
class recording {
public:
    // Reads the file appended to, opens every source, then makes the file:
    // a name that is wrong leaves no file behind. Starts no thread.
    explicit recording(const record_options& given);
    ~recording() { finish_sources(); }
    recording(const recording&) = delete;
    recording& operator=(const recording&) = delete;

    // Runs the sources and writes until STOP, the duration, a source's
    // failure or the file's; throws recording_stopped for the last two.
    record_result run(const std::atomic<bool>& stop);

private:
    void take_up_appended_file();
    void open_named_sources();
    // --all: the streams there now, and each one that appears later.
    void join_new_streams(bool while_recording);
    void open_file();
    void start(running_source& s) {
        s.thread = std::thread([&s] { s.source->run(); });
    }
    void write_out(std::string chunks);
    // Every source reads what is left and pushes its footers, which the
    // queue takes whether full or not once finish is set.
    void finish_sources();
    record_result summary() const;

    record_options options_;
    std::optional<xdf::file_contents> appending_;
    chunk_queue queue_;
    std::atomic<uint32_t> next_id_{1};
    std::atomic<bool> finish_{false};
    recording_context context_;
    std::string ending_footers_;  // of the streams of an appended file that nothing goes on with
    // A list: a thread keeps its element's address while streams join.
    std::list<running_source> sources_;
    std::set<std::string> recorded_;
    std::vector<std::string> skipped_;
    std::optional<xdf::chunk_file> file_;
    // A new file's FileHeader goes in with the first chunks, or as the
    // recording ends: a file killed before it holds nothing but the magic,
    // which no reader takes for a whole recording.
    std::string file_header_;
    clock_type::time_point started_, last_sync_, last_boundary_;
};

recording::recording(const record_options& given)
    : options_(given), queue_(given.buffer_bytes), context_{queue_, next_id_, finish_, options_, {}, nullptr, {}} {
    if (options_.append) take_up_appended_file();
    context_.anchor = recording_anchor::now();
    if (options_.streams.empty() && options_.remotes.empty() && !options_.all_directory)
        throw std::invalid_argument(options_.append
                                        ? "nothing to record: " + options_.path + " holds no local stream to go on with"
                                        : "nothing to record: name a stream");
    open_named_sources();
    join_new_streams(false);
    open_file();
}

void recording::take_up_appended_file() {
    struct stat st {};
    if (::stat(options_.path.c_str(), &st) != 0 && errno == ENOENT)
        throw xdf::file_error(ENOENT, "there is no recording " + options_.path +
                                          " to go on with (no such file); record without appending to start one");
    appending_ = xdf::read_file(options_.path);
    // Offsets written now are on the streams' clocks; the file's header
    // says its offsets are on the recorder's, which readers would then
    // take the new ones for too.
    if (appending_->offsets_on_recorder_clock && !options_.remotes.empty())
        throw std::invalid_argument(options_.path +
                                    " was written before quorvel record put clock offsets on the "
                                    "streams' clocks: quorvel verify --repair " +
                                    options_.path + " rewrites them, then remote streams can be appended");
    std::vector<std::string>& streams = options_.streams;
    if (streams.empty() && options_.remotes.empty() && !options_.all_directory)
        for (const xdf::stream_contents& s : appending_->streams)
            if (s.events_of == 0 && !s.recorded_file.empty() &&
                std::find(streams.begin(), streams.end(), s.recorded_stream) == streams.end())
                streams.push_back(s.recorded_stream);
    context_.appending = &*appending_;
    uint32_t top = 0;
    for (const xdf::stream_contents& s : appending_->streams) top = std::max(top, s.id);
    next_id_ = top + 1;
    // A stream goes on when the same local stream is recorded again (its
    // source decides); the others end where the file ends.
    std::set<uint32_t> going_on;
    for (const xdf::stream_contents& s : appending_->streams)
        if (s.events_of == 0 && std::find(streams.begin(), streams.end(), s.recorded_stream) != streams.end())
            going_on.insert(s.id);
    for (const xdf::stream_contents& s : appending_->streams) {
        if (s.has_footer || going_on.count(s.events_of != 0 ? s.events_of : s.id) != 0) continue;
        ending_footers_ += xdf::stream_footer_chunk(s.id, xdf::footer_xml(xdf::recorded_facts(s)));
        context_.ended_streams.insert(s.id);
    }
}

void recording::open_named_sources() {
    for (const std::string& stream : options_.streams) {
        if (!recorded_.insert(stream).second) continue;
        sources_.push_back({std::make_unique<local_source>(stream, context_), {}});
    }
    const std::vector<remote_address>& remotes = options_.remotes;
    for (auto address = remotes.begin(); address != remotes.end(); ++address)
        if (std::find(remotes.begin(), address, *address) == address)
            sources_.push_back({remote(*address, context_), {}});
}

void recording::join_new_streams(bool while_recording) {
    if (!options_.all_directory) return;
    std::vector<std::string> streams;
    try {
        streams = inspect::streams_in(*options_.all_directory);
    } catch (const std::system_error& e) {
        if (!while_recording) throw std::runtime_error(std::string("--all: ") + e.what());
        return;  // a directory gone for a moment: asked again at the next scan
    }
    for (const std::string& stream : streams) {
        if (recorded_.count(stream) != 0) continue;
        recorded_.insert(stream);
        try {
            // One that appeared while recording is taken from its oldest
            // sample: its first ones were written before this scan.
            running_source& s = sources_.emplace_back(
                running_source{std::make_unique<local_source>(stream, context_,
                                                              while_recording ? start_point::oldest : start_point::now),
                               {}});
            if (while_recording) start(s);
        } catch (const std::exception& e) {
            skipped_.push_back(e.what());
        }
    }
}

void recording::open_file() {
    if (appending_) {
        file_.emplace(options_.path, appending_->whole_end);
        file_->append(xdf::boundary_chunk() + ending_footers_);
    } else {
        file_.emplace(options_.path, options_.replace);
        file_header_ = xdf::file_header_chunk(file_header_xml(context_.anchor, options_)) + xdf::boundary_chunk();
    }
    file_->sync();
}

void recording::write_out(std::string chunks) {
    const auto now = clock_type::now();
    if (!file_header_.empty()) {
        if (chunks.empty()) return;
        chunks = std::move(file_header_) + chunks;
        file_header_.clear();
    }
    if (seconds_between(last_boundary_, now) >= BOUNDARY_INTERVAL) {
        chunks += xdf::boundary_chunk();
        last_boundary_ = now;
    }
    file_->append(chunks);
    if (seconds_between(last_sync_, now) >= options_.sync_interval) {
        file_->sync();
        last_sync_ = now;
    }
}

void recording::finish_sources() {
    finish_.store(true, std::memory_order_relaxed);
    for (running_source& s : sources_)
        if (s.thread.joinable()) s.thread.join();
}

record_result recording::summary() const {
    record_result result;
    for (const running_source& s : sources_) s.source->progress(result.streams);
    result.file_bytes = file_->size();
    result.seconds = seconds_between(started_, clock_type::now());
    result.skipped = skipped_;
    return result;
}

record_result recording::run(const std::atomic<bool>& stop) {
    for (running_source& s : sources_) start(s);
    started_ = last_sync_ = last_boundary_ = clock_type::now();
    auto last_progress = started_, last_scan = started_;
    const auto wait = std::chrono::milliseconds(
        std::max<long>(1, std::min<long>(50, static_cast<long>(options_.sync_interval * 250))));
    std::optional<early_stop> stopped;
    try {
        while (!stop.load(std::memory_order_relaxed)) {
            if (options_.duration > 0 && seconds_between(started_, clock_type::now()) >= options_.duration) break;
            if (std::any_of(sources_.begin(), sources_.end(),
                            [](const running_source& s) { return s.source->failed(); }))
                break;
            write_out(queue_.take_all(wait));
            if (seconds_between(last_scan, clock_type::now()) >= SCAN_INTERVAL) {
                last_scan = clock_type::now();
                join_new_streams(true);
            }
            if (options_.progress && seconds_between(last_progress, clock_type::now()) >= 1.0) {
                last_progress = clock_type::now();
                const record_result now = summary();
                options_.progress(now.streams, now.file_bytes, now.seconds);
            }
        }
    } catch (const xdf::file_error& e) {
        stopped = early_stop{e.what(), e.code()};
    }
    finish_sources();
    if (!stopped) {
        try {
            write_out(queue_.take_all(std::chrono::milliseconds(0)) + xdf::boundary_chunk());
            file_->sync();
        } catch (const xdf::file_error& e) {
            stopped = early_stop{e.what(), e.code()};
        }
    }
    const bool file_failed = stopped.has_value();
    for (const running_source& s : sources_)
        if (s.source->failed() && !stopped) stopped = early_stop{s.source->failure(), EIO};
    record_result result = summary();
    // The file stopped taking chunks: what the sources queued after its last
    // whole chunk is not in it. The summary tells what is.
    if (file_failed) count_what_the_file_holds(options_.path, appending_ ? appending_->whole_end : 0, result.streams);
    if (stopped) throw recording_stopped(stopped->why, stopped->code, std::move(result));
    return result;
}

}  // namespace

record_result record(const record_options& options, const std::atomic<bool>& stop) {
    return recording(options).run(stop);
}

}  // namespace quorvel::recorder
