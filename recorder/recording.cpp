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
        if (begun_at != 0) before = held_in(xdf::read_contents(data, std::min<uint64_t>(begun_at, bytes.size()), path, true));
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

struct running_source {
    std::unique_ptr<recorded_source> source;
    std::thread thread;
};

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

}  // namespace

record_result record(const record_options& given, const std::atomic<bool>& stop) {
    record_options options = given;
    std::optional<xdf::file_contents> appending;
    if (options.append) {
        appending = xdf::read_file(options.path);
        // Offsets written now are on the streams' clocks; the file's header
        // says its offsets are on the recorder's, which readers would then
        // take the new ones for too.
        if (appending->offsets_on_recorder_clock && !options.remotes.empty())
            throw std::invalid_argument(options.path + " was written before quorvel record put clock offsets on the "
                                        "streams' clocks: quorvel verify --repair " + options.path +
                                        " rewrites them, then remote streams can be appended");
        if (options.streams.empty() && options.remotes.empty() && !options.all_directory)
            for (const xdf::stream_contents& s : appending->streams)
                if (s.events_of == 0 && !s.recorded_file.empty() &&
                    std::find(options.streams.begin(), options.streams.end(), s.recorded_stream) == options.streams.end())
                    options.streams.push_back(s.recorded_stream);
    }
    if (options.streams.empty() && options.remotes.empty() && !options.all_directory)
        throw std::invalid_argument(options.append ? "nothing to record: " + options.path + " holds no local stream to go on with"
                                                   : "nothing to record: name a stream");
    chunk_queue queue(options.buffer_bytes);
    std::atomic<uint32_t> next_id{1};
    std::atomic<bool> finish{false};
    recording_context context{queue, next_id, finish, options, recording_anchor::now(), nullptr, {}};
    std::string ending_footers;  // of the streams of an appended file that nothing goes on with
    if (appending) {
        context.appending = &*appending;
        uint32_t top = 0;
        for (const xdf::stream_contents& s : appending->streams) top = std::max(top, s.id);
        next_id = top + 1;
        // A stream goes on when the same local stream is recorded again
        // (its source decides); the others end where the file ends.
        std::set<uint32_t> going_on;
        for (const xdf::stream_contents& s : appending->streams)
            if (s.events_of == 0 && std::find(options.streams.begin(), options.streams.end(), s.recorded_stream) !=
                                        options.streams.end())
                going_on.insert(s.id);
        for (const xdf::stream_contents& s : appending->streams) {
            if (s.has_footer || going_on.count(s.events_of != 0 ? s.events_of : s.id) != 0) continue;
            ending_footers += xdf::stream_footer_chunk(s.id, xdf::footer_xml(xdf::recorded_facts(s)));
            context.ended_streams.insert(s.id);
        }
    }

    // Every stream is opened before the file is made: a name that is wrong
    // leaves no file behind.
    // A list: a thread keeps its element's address while streams join.
    std::list<running_source> sources;
    std::set<std::string> recorded;
    for (const std::string& stream : options.streams) {
        if (!recorded.insert(stream).second) continue;
        sources.push_back({std::make_unique<local_source>(stream, context), {}});
    }
    for (size_t i = 0; i < options.remotes.size(); ++i) {
        const remote_address& address = options.remotes[i];
        if (std::find(options.remotes.begin(), options.remotes.begin() + long(i), address) != options.remotes.begin() + long(i))
            continue;
        sources.push_back({remote(address, context), {}});
    }
    // --all: the streams there now, and each one that appears later.
    std::vector<std::string> skipped;
    const auto join_new_streams = [&](bool while_recording) {
        if (!options.all_directory) return;
        std::vector<std::string> streams;
        try {
            streams = inspect::streams_in(*options.all_directory);
        } catch (const std::system_error& e) {
            if (!while_recording) throw std::runtime_error(std::string("--all: ") + e.what());
            return;  // a directory gone for a moment: asked again at the next scan
        }
        for (const std::string& stream : streams) {
            if (recorded.count(stream) != 0) continue;
            recorded.insert(stream);
            try {
                // One that appeared while recording is taken from its
                // oldest sample: its first ones were written before this scan.
                running_source& s = sources.emplace_back(running_source{
                    std::make_unique<local_source>(stream, context, while_recording ? start_point::oldest : start_point::now),
                    {}});
                if (while_recording) s.thread = std::thread([&s] { s.source->run(); });
            } catch (const std::exception& e) {
                skipped.push_back(e.what());
            }
        }
    };
    join_new_streams(false);

    std::optional<xdf::chunk_file> opened;
    // A new file's FileHeader goes in with the first chunks, or as the
    // recording ends: a file killed before it holds nothing but the magic,
    // which no reader takes for a whole recording.
    std::string file_header;
    if (appending) {
        opened.emplace(options.path, appending->whole_end);
        opened->append(xdf::boundary_chunk() + ending_footers);
    } else {
        opened.emplace(options.path, options.replace);
        file_header = xdf::file_header_chunk(file_header_xml(context.anchor, options)) + xdf::boundary_chunk();
    }
    xdf::chunk_file& file = *opened;
    file.sync();
    for (running_source& s : sources) s.thread = std::thread([&s] { s.source->run(); });

    record_result result;
    bool file_failed = false;
    const auto started = clock_type::now();
    auto last_sync = started, last_boundary = started, last_progress = started, last_scan = started;
    const auto report = [&] {
        result.streams.clear();
        for (const running_source& s : sources) s.source->progress(result.streams);
        result.file_bytes = file.size();
        result.seconds = seconds_between(started, clock_type::now());
    };
    const auto write_out = [&](std::string chunks) {
        const auto now = clock_type::now();
        if (!file_header.empty()) {
            if (chunks.empty()) return;
            chunks = std::move(file_header) + chunks;
            file_header.clear();
        }
        if (seconds_between(last_boundary, now) >= BOUNDARY_INTERVAL) {
            chunks += xdf::boundary_chunk();
            last_boundary = now;
        }
        file.append(chunks);
        if (seconds_between(last_sync, now) >= options.sync_interval) {
            file.sync();
            last_sync = now;
        }
    };
    const auto wait = std::chrono::milliseconds(
        std::max<long>(1, std::min<long>(50, static_cast<long>(options.sync_interval * 250))));
    try {
        while (!stop.load(std::memory_order_relaxed)) {
            if (options.duration > 0 && seconds_between(started, clock_type::now()) >= options.duration) break;
            if (std::any_of(sources.begin(), sources.end(), [](const running_source& s) { return s.source->failed(); }))
                break;
            write_out(queue.take_all(wait));
            if (seconds_between(last_scan, clock_type::now()) >= SCAN_INTERVAL) {
                last_scan = clock_type::now();
                join_new_streams(true);
            }
            if (options.progress && seconds_between(last_progress, clock_type::now()) >= 1.0) {
                last_progress = clock_type::now();
                report();
                options.progress(result.streams, result.file_bytes, result.seconds);
            }
        }
    } catch (const xdf::file_error& e) {
        result.failure = e.what();
        result.failure_code = e.code();
        file_failed = true;
    }
    // Every source reads what is left and pushes its footers, which the
    // queue takes whether full or not once finish is set.
    finish.store(true, std::memory_order_relaxed);
    for (running_source& s : sources)
        if (s.thread.joinable()) s.thread.join();
    if (result.failure.empty()) {
        try {
            write_out(queue.take_all(std::chrono::milliseconds(0)) + xdf::boundary_chunk());
            file.sync();
        } catch (const xdf::file_error& e) {
            result.failure = e.what();
            result.failure_code = e.code();
            file_failed = true;
        }
    }
    for (const running_source& s : sources)
        if (s.source->failed() && result.failure.empty()) {
            result.failure = s.source->failure();
            result.failure_code = EIO;
        }
    result.skipped = skipped;
    report();
    // The file stopped taking chunks: what the sources queued after its last
    // whole chunk is not in it. The summary tells what is.
    if (file_failed) count_what_the_file_holds(options.path, appending ? appending->whole_end : 0, result.streams);
    return result;
}

}  // namespace quorvel::recorder
