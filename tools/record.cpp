// quorvel record OUT.xdf SOURCE...: a recording of streams in one XDF file,
// which survives the recorder being killed and says what it missed.
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "command.h"
#include "recording.h"
#include "stop_on_signal.h"
#include "stream_argument.h"

namespace quorvel::tool {

namespace {

// Turns the record command line into recorder settings, runs the recording until it ends or a
// signal stops it, and reports the result on stderr. Sources are sorted into remote addresses and
// local streams before anything is recorded, so mistakes in them end the command early. The
// recorder calls back into this code for events and progress, and the summary is built from the
// result it returns or, after an early stop, from the one its exception carries. The exit status
// tells a full run from one cut short.
struct record_options {
    std::string out;
    std::vector<std::string> sources;
    std::string all_directory;
    // Kept apart from all_directory because --all may come without a DIR: an empty directory alone
    // cannot tell whether the option was given.
    bool all = false;
    // 0 is the "until stopped" of the help. The option's check applies to values typed by the
    // user, so this default passes although a typed 0 would not.
    double duration = 0;
    double sync_interval = 1;
    double offset_interval = 5;
    std::string session;
    uint64_t buffer_mb = 256;
    bool keep_alives = false;
    bool force = false;
    bool progress = false;
    bool no_wait = false;
    bool append = false;
};

// Exact below 10 MiB, rounded from there on. The limit is binary but the unit printed is decimal:
// 10485759 gives "10485759 bytes", 10485760 gives "10.5 MB".
std::string size_text(uint64_t bytes) {
    // Large enough for both forms: the longest uint64_t has 20 digits, and " bytes" with the
    // terminator adds 7.
    char text[32];
    if (bytes >= 10ull << 20)
        std::snprintf(text, sizeof text, "%.1f MB", double(bytes) / 1e6);
    else
        std::snprintf(text, sizeof text, "%" PRIu64 " bytes", bytes);
    return text;
}

// Prints one line for all streams. The rate is the plain difference from the previous call, so
// "/s" holds only when calls come a second apart. LAST_SAMPLES belongs to the caller and carries
// the counts from one call to the next.
void print_progress(const std::vector<recorder::stream_progress>& streams, uint64_t file_bytes, double seconds,
                    std::vector<uint64_t>& last_samples) {
    // Streams that appeared since the last call start from 0, so their first rate equals their
    // total. Counts are matched by index, so a stream has to keep its position between calls.
    last_samples.resize(streams.size(), 0);
    // The cast drops the fraction: 12.9 seconds print as 12.
    std::string line = "quorvel record: " + std::to_string(static_cast<long>(seconds)) + " s, " + size_text(file_bytes);
    for (size_t i = 0; i < streams.size(); ++i) {
        const recorder::stream_progress& s = streams[i];
        char part[256];
        // With 1000 samples at the last call and 1250 now this prints 250/s. The subtraction is
        // unsigned, so a count must not shrink between calls. A part longer than the buffer is
        // cut, not overrun.
        std::snprintf(part, sizeof part, "; %s %" PRIu64 " samples (%" PRIu64 "/s), %" PRIu64 " lost", s.stream.c_str(),
                      s.samples, s.samples - last_samples[i], s.lost);
        line += part;
        last_samples[i] = s.samples;
    }
    std::fprintf(stderr, "%s\n", line.c_str());
}

// Checks and translates the options, records, then prints the summary. The settings type is the
// recorder's own record_options, not the struct of the same name above. Errors in the arguments
// are thrown before the recorder is started.
int run_record(const record_options& options) {
    recorder::record_options settings;
    settings.path = options.out;
    for (const std::string& source : options.sources) {
        // Stays empty for a source that is not a remote address, which sends it to the local
        // branch below. An address that is malformed throws instead, and is reported as a usage
        // error.
        std::optional<recorder::remote_address> remote;
        try {
            remote = recorder::remote_address_of(source);
        } catch (const std::invalid_argument& e) {
            throw usage_error(e.what());
        }
        if (remote)
            settings.remotes.push_back(*remote);
        else
            try {
                // --no-wait looks the stream up now and fails if it is missing; otherwise the
                // argument only has to give a stream name, and the recorder is told below to wait
                // for the stream.
                settings.streams.push_back(options.no_wait ? existing_stream(source) : stream_of_argument(source));
            } catch (const tool_error& e) {
                throw usage_error(e.what());  // a SOURCE that is not there, or no stream name
            }
    }
    settings.on_event = [](const std::string& line) { std::fprintf(stderr, "quorvel record: %s\n", line.c_str()); };
    // Set only with --all, because the check for "nothing to record" below takes an unset
    // directory to mean that the option was not given.
    if (options.all)
        settings.all_directory = options.all_directory.empty() ? DEFAULT_STREAM_DIRECTORY : options.all_directory;
    if (options.append && options.force) throw tool_error("--append goes on with OUT, --force replaces it: give one");
    // --append may stand alone: the streams to go on with are then taken from OUT.
    if (settings.streams.empty() && settings.remotes.empty() && !settings.all_directory && !options.append)
        throw usage_error("name a stream to record, or give --all");
    settings.append = options.append;
    settings.duration = options.duration;
    settings.sync_interval = options.sync_interval;
    settings.offset_interval = options.offset_interval;
    settings.session = options.session;
    // MB here means units of 1048576 bytes: the default 256 becomes 268435456 bytes. The option's
    // limit of 65536 keeps the shift far from overflowing 64 bits.
    settings.buffer_bytes = options.buffer_mb << 20;
    settings.keep_alives = options.keep_alives;
    settings.replace = options.force;
    settings.wait_for_streams = !options.no_wait;
    // Lives outside the callback, which captures it by reference, so the counts last from one
    // progress line to the next and stay valid for the whole recording.
    std::vector<uint64_t> last_samples;
    // Without a callback there are no progress lines, so stderr sent to a file holds only events
    // and the summary unless --progress is given.
    if (options.progress || ::isatty(STDERR_FILENO))
        settings.progress = [&last_samples](const auto& streams, uint64_t bytes, double seconds) {
            print_progress(streams, bytes, seconds, last_samples);
        };

    // Filled on one of two paths, by the lambda on a normal end or by the handler on an early
    // stop, so the summary below serves both.
    recorder::record_result result;
    std::optional<std::string> stopped_early;  // why, when it stopped before it was asked to
    try {
        // The recorder gets the stop flag by reference and the call returns once it has finished,
        // so result is complete before it is read.
        run_until_signal([&](std::atomic<bool>& stop) { result = recorder::record(settings, stop); });
    } catch (const recorder::recording_stopped& e) {
        // The exception carries what was recorded up to the stop. Other exceptions are not caught
        // here and leave without a summary.
        result = e.recorded();
        stopped_early = e.what();
    }

    uint64_t lost = 0;
    std::fprintf(stderr, "quorvel record: %s: %s in %.1f s\n", settings.path.c_str(),
                 size_text(result.file_bytes).c_str(), result.seconds);
    for (const recorder::stream_progress& s : result.streams) {
        std::fprintf(stderr,
                     "  %s: %" PRIu64 " samples, %" PRIu64 " events, %" PRIu64 " keep-alives skipped, %" PRIu64
                     " lost\n",
                     s.stream.c_str(), s.samples, s.events, s.keep_alives_skipped, s.lost);
        // Samples whose layout differs from the stream's header are told apart from lost ones:
        // they get a line of their own and are not added to the total below.
        if (s.other_layout > 0)
            std::fprintf(stderr,
                         "  %s: %" PRIu64
                         " sample%s of another item count or size than its header's, not "
                         "stored as samples (their events are)\n",
                         s.stream.c_str(), s.other_layout, s.other_layout == 1 ? "" : "s");
        lost += s.lost;
    }
    for (const std::string& why : result.skipped)
        std::fprintf(stderr, "quorvel record: not recorded: %s\n", why.c_str());
    // Comes after the summary, so the user still sees what the file holds before the reason and
    // the failing exit status.
    if (stopped_early) {
        std::fprintf(stderr, "quorvel record: stopped early: %s\n", stopped_early->c_str());
        return EXIT_FAILED;
    }
    // Lost samples are reported but do not change the exit status; a recording with gaps still
    // counts as done.
    if (lost > 0) std::fprintf(stderr, "quorvel record: %" PRIu64 " samples lost (the footers list the gaps)\n", lost);
    return EXIT_DONE;
}

}  // namespace

command add_record(CLI::App& app) {
    // Shared with the callback returned below, because CLI11 writes into these fields after this
    // function has returned.
    auto options = std::make_shared<record_options>();
    CLI::App* sub = app.add_subcommand("record", "Record streams into an XDF file");
    sub->footer(
        "Reads each SOURCE like any reader (a slot of its own, on a thread of its own) and writes every sample into "
        "OUT.xdf, an XDF 1.0 file that the field's XDF readers load. A stream with items records them as its "
        "channels (format, type, labels and units from its description), and its non-zero events as a "
        "companion marker stream NAME-events; a stream of 0 items records "
        "its non-zero events (keep-alives are counted, not stored, unless --keep-alives). Time stamps are the "
        "writers' TIMESTAMPORIG in seconds. Each stream's footer says how many samples it saw, skipped and lost, "
        "and before which sample numbers. Chunks are synced to the disk at least every --sync-interval and a "
        "Boundary chunk is written at least every 10 s; a recorder killed at any moment leaves a file every "
        "reader loads (quorvel verify says where it stops). A local SOURCE that exists is recorded from the next "
        "sample written, as a reader takes it (what its ring holds already, a marker written a moment before, is "
        "not: start the recorder first). A named local SOURCE that does not exist yet is "
        "waited for (said once on stderr) and recorded from its first sample once a writer creates it (--no-wait "
        "refuses it instead, exit 2); one removed and made anew (a stimulus program restarted) goes on as a new stream "
        "in the file, from the new file's oldest sample, once every sample of the old one is recorded; --all "
        "takes a stream that appears while it records from its oldest sample. --append goes on with an existing "
        "OUT (one a killed recorder left, or a finished one): cut back to its last whole chunk, each of its streams "
        "of a local SOURCE recorded again goes on under the same stream id from the sample after its last recorded "
        "one, the samples its ring no longer holds counted as a gap in the footer (a stream whose file was made anew "
        "since goes on as a new stream, from the new file's oldest sample); its other streams get their footers. "
        "quorvel verify shows each stream's first and last sample numbers. An existing OUT is refused unless --force "
        "(replaces it) or --append. A full disk "
        "stops the recording, keeping every chunk written before (exit 1). Ctrl-C, SIGTERM or SIGHUP ends it: "
        "every stream gets its footer, and the slots are given back. Progress goes to stderr once a second when it "
        "is a terminal (or with --progress); a summary at the end always. Every stream has ClockOffset chunks, "
        "the first with its first samples, then at least every --offset-interval: at a collection time of the "
        "stream's own clock (the recorder's time minus the offset, as the field's readers take it), the offset "
        "that takes its stamps to the recorder's clock, 0 for a local stream. A remote SOURCE, "
        "tcp://HOST:PORT[/STREAM], records a stream of a quorvel publish (all of them without /STREAM; a STREAM "
        "without a slash is in /tmp), waiting for the publisher as long as it takes and through its restarts: its "
        "time stamps are the publisher's own TIMESTAMPORIG in seconds of the publisher's clock, and its offsets "
        "(also whenever the estimate is twice as sure) have their uncertainty in the footer; a new publisher run "
        "or a jump of its clock starts a new stream in the file. A publisher that does not publish the STREAM "
        "asked for ends the recording (exit 1).");
    add_stream_name_help(*sub);
    sub->add_option("OUT", options->out, "the XDF file to write, e.g. session.xdf")->required();
    sub->add_option("SOURCE", options->sources,
                    "streams to record, e.g. MarkerStream /tmp/EEG tcp://192.168.1.20:7640/EEG");
    // expected(0, 1) makes the DIR optional. The option pointer is kept because only its count
    // shows that a bare --all was given.
    CLI::Option* all = sub->add_option("--all", options->all_directory,
                                       "record every stream of DIR (/tmp when DIR is left out), also those that "
                                       "appear later")
                           ->expected(0, 1)
                           ->type_name("[DIR]");
    sub->add_option("--duration", options->duration, "stop after S seconds (default: until stopped)")
        ->check(seconds_above_zero())
        ->type_name("S");
    sub->add_option("--sync-interval", options->sync_interval, "put the file on the disk at least every S seconds")
        ->capture_default_str()
        ->check(CLI::Range(0.01, 3600.0))
        ->type_name("S");
    sub->add_option("--offset-interval", options->offset_interval,
                    "a ClockOffset chunk of every stream at least every S seconds")
        ->capture_default_str()
        ->check(CLI::Range(0.1, 3600.0))
        ->type_name("S");
    sub->add_option("--session", options->session,
                    "the session every stream header names as its session_id, e.g. sub-01_ses-02 (default: none)")
        ->type_name("NAME");
    // The range counts units of 1048576 bytes, so it runs from 1 MiB to 64 GiB.
    sub->add_option("--buffer-mb", options->buffer_mb, "memory between the readers and the disk, in MB")
        ->capture_default_str()
        ->check(CLI::Range(1, 65536))
        ->type_name("N");
    sub->add_flag("--keep-alives", options->keep_alives,
                  "store the keep-alive samples (event 0) of marker streams too");
    sub->add_flag("--force", options->force, "replace OUT if it exists");
    sub->add_flag("--append", options->append,
                  "go on with OUT, a recording a killed recorder left (or a finished one): every stream of a SOURCE "
                  "(of its local streams without SOURCE) goes on from the sample after its last recorded one");
    sub->add_flag("--no-wait", options->no_wait,
                  "refuse a local SOURCE that does not exist yet instead of waiting for it");
    sub->add_flag("--progress", options->progress, "print progress once a second even when stderr is no terminal");
    return {sub, [options, all] {
                // Done here and not at setup, since the count is known only after parsing. It must
                // come before run_record, which reads the flag.
                options->all = all->count() > 0;
                return run_record(*options);
            }};
}

}  // namespace quorvel::tool
