// quorvel play FILE.xdf: a recording played back as live streams.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "command.h"
#include "playback.h"
#include "stop_on_signal.h"
#include "stream_argument.h"

namespace quorvel::tool {

namespace {

// Plays a recording into local streams while the main thread listens to signals and the keyboard.
// run_play turns the parsed arguments into play_options, blocks the signals, and then runs the
// player on a worker thread. The main thread meanwhile polls, pauses, resumes, asks for the status
// and requests the stop, until the worker sets the done flag. The result and a caught exception
// are read only after the join; then either the exception is rethrown or the summary is printed.
struct play_arguments {
    std::string file;
    std::vector<std::string> streams;
    std::vector<std::string> renames;
    double speed = 1;
    bool loop = false;
    // A value of 0 can't tell "not given" from "given as 0", so run_play is told separately
    // whether each option was typed.
    double from = 0, to = 0;
    std::string directory = DEFAULT_STREAM_DIRECTORY;
    bool paused = false;
    bool lossless = false;
    bool force = false;
    bool progress = false;
    std::string lap_markers = "PlayMarkers";
};

// 0.0125 seconds gives "12.50 ms".
std::string milliseconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f ms", seconds * 1000);
    return text;
}

// Puts the line together first and writes it with one call. The buffer is used twice, so each
// piece is appended before the next one overwrites it. At speed 1 in the second lap it reads like
// "12.0 s of 0.0-60.0 s, lap 2, speed 1, 6000 samples written". The lag appears only once samples
// were scheduled, since without a schedule nothing can be late.
void print_progress(const playback::play_status& s) {
    std::string line;
    char text[256];
    std::snprintf(text, sizeof text, "quorvel play: %.1f s of %.1f-%.1f s", s.position, s.start, s.end);
    line += text;
    if (s.lap > 1) line += ", lap " + std::to_string(s.lap);
    std::snprintf(text, sizeof text, ", speed %g%s, %" PRIu64 " samples written", s.speed,
                  s.speed == 0 ? " (flat out)" : "", s.samples);
    line += text;
    if (s.paused) line += ", paused";
    if (s.scheduled > 0)
        line += ", lag " + milliseconds_text(s.lag) + " (worst " + milliseconds_text(s.lateness_worst) + ")";
    if (s.reader_waits > 0) line += ", waited for readers " + std::to_string(s.reader_waits) + " times";
    std::fprintf(stderr, "%s\n", line.c_str());
}

void print_summary(const playback::play_status& s, bool stopped) {
    std::fprintf(stderr, "quorvel play: %s at %.3f s of %.3f-%.3f s%s: %" PRIu64 " samples\n",
                 stopped ? "stopped" : "done", s.position, s.start, s.end,
                 s.lap > 1 ? (", lap " + std::to_string(s.lap)).c_str() : "", s.samples);
    for (const playback::stream_summary& stream : s.streams)
        std::fprintf(stderr, "  %s -> %s: %" PRIu64 " samples, %" PRIu64 " events\n", stream.recorded.c_str(),
                     stream.local.c_str(), stream.samples, stream.events);
    // A second pass, so that these notes follow the complete list of streams and don't break it
    // up.
    for (const playback::stream_summary& stream : s.streams)
        if (stream.events_not_played > 0)
            std::fprintf(stderr,
                         "  %s: %" PRIu64
                         " event%s of its events companion came with no sample of it (a record of "
                         "another layout, such as a quorvel mark into a signal stream): not played\n",
                         stream.recorded.c_str(), stream.events_not_played, stream.events_not_played == 1 ? "" : "s");
    if (s.scheduled > 0)
        std::fprintf(stderr, "  lateness: p99 %s, worst %s over %" PRIu64 " samples\n",
                     milliseconds_text(s.lateness_p99).c_str(), milliseconds_text(s.lateness_worst).c_str(),
                     s.scheduled);
    if (s.reader_waits > 0) std::fprintf(stderr, "  waited for readers %" PRIu64 " times\n", s.reader_waits);
}

// The argument checks come first and throw usage_error, which main turns into EXIT_USAGE, before
// signals are blocked or the player is made. HAS_FROM and HAS_TO say whether the option was typed.
int run_play(const play_arguments& arguments, bool has_from, bool has_to) {
    playback::play_options options;
    options.path = arguments.file;
    options.streams = arguments.streams;
    for (const std::string& r : arguments.renames) {
        // Splits at the first '=', so LOCAL may hold one but NAME can't: "A=b=c" gives "A" and
        // "b=c". "=b" and "A=" are refused, as either side would be empty.
        const size_t equals = r.find('=');
        if (equals == std::string::npos || equals == 0 || equals + 1 == r.size())
            throw usage_error("--as " + r +
                              ": give it as NAME=LOCAL, the recorded stream and the stream to play it into");
        std::string local = r.substr(equals + 1);
        // Only a bare name goes into the directory: with /tmp, "EEG2" becomes "/tmp/EEG2", while
        // "/data/EEG2" stays as typed. A backslash counts as a separator too.
        if (local.find('/') == std::string::npos && local.find('\\') == std::string::npos)
            local = arguments.directory + "/" + local;
        options.renames.push_back({r.substr(0, equals), stream_of_argument(local)});
    }
    options.directory = arguments.directory;
    options.speed = arguments.speed;
    options.loop = arguments.loop;
    // Compared only when both were typed: with --from 10 alone, the default 0 of the other would
    // look like an end before the start. Equal values pass.
    if (has_from && has_to && arguments.to < arguments.from)
        throw usage_error("the span ends before it starts (--to before --from)");
    // An option that was not typed leaves the default of play_options in place.
    if (has_from) options.from = arguments.from;
    if (has_to) options.to = arguments.to;
    options.paused = arguments.paused;
    options.lossless = arguments.lossless;
    options.force = arguments.force;
    options.lap_markers = arguments.lap_markers;

    // The signals are taken by a signalfd of the main thread: blocked before
    // the player's thread starts, so that it inherits the mask.
    const stop_on_signal signals({SIGUSR1});
    // The descriptor is a blocking one, so the loop below reads it only after poll has reported a
    // signal.
    const int signal_fd = ::signalfd(-1, &signals.signals(), SFD_CLOEXEC);
    if (signal_fd < 0) throw tool_error(std::string("cannot take signals: ") + std::strerror(errno));
    // Closes the descriptor on every way out, also when making the player throws. Declared after
    // the signal mask and before the player, so it goes after the player and before the mask is
    // undone.
    struct close_fd {
        int fd;
        ~close_fd() { ::close(fd); }
    } closing{signal_fd};

    playback::player player(options);
    const bool show_progress = arguments.progress || ::isatty(STDERR_FILENO);
    // Input from a pipe or a file is never read, so it can't be taken for someone pressing Enter.
    const bool keyboard = ::isatty(STDIN_FILENO);
    if (arguments.paused)
        std::fprintf(stderr, "quorvel play: paused, the streams made; %s to start\n",
                     keyboard ? "press Enter (or send SIGUSR1)"
                              : ("send SIGUSR1 (kill -USR1 " + std::to_string(::getpid()) + ")").c_str());

    // The worker holds these by reference, so they are declared before it and must outlive it; the
    // join comes before they go out of scope.
    std::atomic<bool> stop{false}, done{false};
    std::exception_ptr failure;
    playback::play_status result;
    std::thread worker([&] {
        try {
            result = player.run(stop);
        } catch (...) {
            // An exception that left the thread's function would end the whole process, so it is
            // kept here for the main thread to rethrow.
            failure = std::current_exception();
        }
        // Set last, and after a failure too, or the loop below would never end. The release pairs
        // with the loop's acquire: whoever sees done also sees the result or the failure written
        // before it.
        done.store(true, std::memory_order_release);
    });
    // The main thread's own record of the pause state. It starts as --paused says, so the first
    // toggle of a run begun paused resumes it.
    bool paused = arguments.paused, stopped = false;
    const auto toggle = [&] {
        paused = !paused;
        paused ? player.pause() : player.resume();
    };
    // Looks at the signals and the keyboard at least 10 times a second, and
    // prints progress about once a second.
    int quiet_rounds = 0;
    while (!done.load(std::memory_order_acquire)) {
        pollfd fds[2] = {{signal_fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        // The timeout lets the loop notice within about 100 ms that the worker is done, even with
        // no input. Without a keyboard the count of 1 leaves stdin out. A timeout returns 0 and an
        // error -1, so the events are looked at only when the result is above 0.
        const int ready = ::poll(fds, keyboard ? 2 : 1, 100);
        if (ready > 0 && (fds[0].revents & POLLIN)) {
            signalfd_siginfo info{};
            // Takes one signal per round. If another is pending, the descriptor stays readable and
            // the next poll returns at once.
            if (::read(signal_fd, &info, sizeof info) == sizeof info) {
                if (info.ssi_signo == SIGUSR1) {
                    toggle();
                } else {
                    // A signal other than SIGUSR1 asks the player to stop. The loop still goes on
                    // until the worker has reported done.
                    stopped = true;
                    stop.store(true);
                }
            }
        }
        if (keyboard && ready > 0 && (fds[1].revents & (POLLIN | POLLHUP))) {
            char line[256];
            // A terminal in its usual line mode hands over one line per read, so each Enter
            // toggles once, whatever was typed before it. End of input (Ctrl-D on an empty line)
            // reads 0 bytes and changes nothing.
            if (::read(STDIN_FILENO, line, sizeof line) > 0) {
                toggle();
                std::fprintf(stderr, "quorvel play: %s\n", paused ? "paused (Enter goes on)" : "playing");
            }
        }
        // Ten rounds of 100 ms make about a second; rounds cut short by input count as well, so a
        // line can come sooner. Done is tested again because the worker may have finished during
        // the poll, and the summary should then follow without another progress line.
        if (show_progress && ++quiet_rounds >= 10 && !done.load(std::memory_order_acquire)) {
            quiet_rounds = 0;
            print_progress(player.status());
        }
    }
    worker.join();
    signals.discard_pending();  // a second Ctrl-C must not end the process once the mask is back
    // Rethrown on the main thread, where the handler in main can report it. No summary is printed
    // then, as the result may never have been assigned.
    if (failure) std::rethrow_exception(failure);
    print_summary(result, stopped);
    return EXIT_DONE;
}

}  // namespace

command add_play(CLI::App& app) {
    auto arguments = std::make_shared<play_arguments>();
    CLI::App* sub = app.add_subcommand("play", "Play a recording back as live streams");
    sub->footer(
        "Makes each stream of FILE.xdf (or those of --streams) again as a local stream, with the header, rate, items "
        "and description (labels, units) that were recorded, and writes its samples at their recorded times, every "
        "stream on one timeline (a remote stream's stamps taken to the recorder's clock by its clock offsets), "
        "events of a NAME-events companion back in the samples they came with, a text stream's texts back in its "
        "items. A stream plays into DIR/ the last part "
        "of its recorded name (DIR is /tmp unless --dir), or where --as says. Each sample gets a new receive stamp "
        "(TIMESTAMPRECV) on this machine's clock and keeps its original stamp (TIMESTAMPORIG, as the writer stored "
        "it), so a reader can tell a replay from a live stream. The schedule is kept on CLOCK_MONOTONIC with absolute "
        "sleeps, so lateness never adds up; the summary gives its p99 and worst. A stream that exists is written "
        "into, its readers reading on, unless a live writer owns it: that is refused, or with --force the stream is "
        "replaced (removed and made anew; its writer and readers keep the removed file). --speed 0 writes as fast "
        "as it goes; --lossless never laps a reader that holds a slot (a write waits until the slowest live reader "
        "has room), at any speed. --loop plays the span again and again, with an event, the lap's number, in the "
        "marker stream --lap-markers at the start of every lap. With --paused the streams are made and declared, "
        "and play starts on Enter (a terminal) or SIGUSR1, which also pause and resume it later. Progress goes to "
        "stderr once a second when it is a terminal (or with --progress); a summary at the end always. Ctrl-C, "
        "SIGTERM or SIGHUP stops it cleanly: the streams stay, as a writer that ended leaves them.");
    sub->add_option("FILE", arguments->file, "the XDF recording to play, e.g. session.xdf")->required();
    sub->add_option("--streams", arguments->streams,
                    "play only these recorded streams (the XDF name, the recorded stream name or its last part)")
        ->type_name("NAME...");
    sub->add_option("--as", arguments->renames,
                    "play the recorded stream NAME into the stream LOCAL (in DIR without a slash)")
        ->type_name("NAME=LOCAL...");
    // The range includes 0, which is no standstill but the speed without a schedule.
    sub->add_option("--speed", arguments->speed, "play F times as fast (0: as fast as it goes)")
        ->capture_default_str()
        ->check(CLI::Range(0.0, 1000.0))
        ->type_name("F");
    sub->add_flag("--loop", arguments->loop, "play the span again and again, a marker at the start of every lap");
    CLI::Option* from = sub->add_option("--from", arguments->from, "start S seconds into the recording")
                            ->check(CLI::NonNegativeNumber)
                            ->type_name("S");
    CLI::Option* to = sub->add_option("--to", arguments->to, "end S seconds into the recording")
                          ->check(CLI::NonNegativeNumber)
                          ->type_name("S");
    sub->add_option("--dir", arguments->directory, "make the streams in DIR")->capture_default_str()->type_name("DIR");
    sub->add_flag("--paused", arguments->paused, "make the streams, then wait for Enter or SIGUSR1 to start");
    sub->add_flag("--lossless", arguments->lossless, "never lap a reader: wait for the slowest live reader");
    sub->add_flag("--force", arguments->force, "replace a stream that a live writer owns");
    sub->add_option("--lap-markers", arguments->lap_markers, "with --loop, the marker stream of the lap markers")
        ->capture_default_str()
        ->type_name("NAME");
    sub->add_flag("--progress", arguments->progress, "print progress once a second even when stderr is no terminal");
    // The counts are taken when the action runs, after parsing; taken here they would still be 0.
    // The option pointers belong to the subcommand, so the app must outlive the action.
    return {sub, [arguments, from, to] { return run_play(*arguments, from->count() > 0, to->count() > 0); }};
}

}  // namespace quorvel::tool
