// quorvel subscribe ENDPOINT: rebuilds the streams of a `quorvel publish`
// on this machine, with their timestamps in this machine's clock.
#include <atomic>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include "command.h"
#include "curve_keys.h"
#include "stop_on_signal.h"
#include "stream_argument.h"
#include "subscriber.h"
#ifdef QUORVEL_HAVE_DISCOVERY
#include "every_publisher.h"
#endif

namespace quorvel::tool {

namespace {

// CLI11 writes the parsed arguments straight into these fields, and run_subscribe reads them
// afterwards. An option not given leaves its default, and an empty string stands for "not given".
struct subscribe_options {
    std::string endpoint;
    std::string stream;
    std::string local_name;
    std::string prefix;
    std::string directory = DEFAULT_STREAM_DIRECTORY;
    std::string curve_secret;
    std::string server_key;
    bool stats = false;
    bool from_now = false;
    bool all = false;          // every publisher that announces itself
    bool prefix_host = false;  // local names after the announced host name
};

// One line per stream: key=value pairs, for people and for scripts.
void print_stats(const bridge::subscriber_stats& now, bridge::subscriber_stats& before) {
    // The clock figures and the rejected count belong to the whole subscriber, so they repeat on
    // the line of every stream; the other counts are the stream's own.
    for (const auto& s : now.streams) {
        // Stays 0 for a stream that BEFORE does not hold, so its first line shows everything
        // written so far as the rate. After that it is the difference: 1500 written now and 1000
        // before give rate=500/s, which is per second only because the callback comes once a
        // second.
        uint64_t written_before = 0;
        for (const auto& b : before.streams)
            if (b.remote_name == s.remote_name) written_before = b.written;
        // Nanoseconds over 1e6 are milliseconds, so 2500000 prints as 2.500; the clock rate is a
        // fraction, so 0.00002 prints as 20.000 ppm.
        std::printf(
            "stats %s %s rate=%llu/s written=%llu lost=%llu lost_in_transport=%llu replays=%llu rejected=%llu "
            "offset_ms=%.3f uncertainty_ms=%.3f round_trip_ms=%.3f rate_ppm=%.3f rate_uncertainty_ppm=%.3f "
            "epoch=%llu provisional=%d at_ms=%.3f\n",
            s.remote_name.c_str(), s.local_name.c_str(), static_cast<unsigned long long>(s.written - written_before),
            static_cast<unsigned long long>(s.written), static_cast<unsigned long long>(s.lost),
            static_cast<unsigned long long>(s.lost_in_transport), static_cast<unsigned long long>(s.replays),
            static_cast<unsigned long long>(now.rejected), static_cast<double>(now.offset_ns) / 1e6,
            static_cast<double>(now.uncertainty_ns) / 1e6, static_cast<double>(now.round_trip_ns) / 1e6,
            now.estimate.rate * 1e6, now.estimate.rate_uncertainty * 1e6,
            static_cast<unsigned long long>(now.estimate.epoch), now.estimate.provisional ? 1 : 0,
            static_cast<double>(now.offset_at_ns) / 1e6);
    }
    // A stdout that goes to a pipe or file is buffered in blocks; without the flush a script would
    // get the lines late and in bursts.
    std::fflush(stdout);
    // Only after the loop, since every stream above still needs the previous counts.
    before = now;
}

int run_subscribe(const subscribe_options& options) {
    bridge::subscriber_options settings;
    settings.endpoint = options.endpoint;
    settings.stream = options.stream;
    // The guard is needed because stream_of_argument throws for an empty name. A bare name lands
    // in /tmp whatever --dir says: --as Copy gives /tmp/Copy.
    if (!options.local_name.empty()) settings.local_name = stream_of_argument(options.local_name);
    settings.local_prefix = options.prefix;
    settings.local_directory = options.directory;
    settings.from_now = options.from_now;
    // The parser lets --curve-secret and --server-key through only as a pair, so the server key
    // file is known to be named here.
    if (!options.curve_secret.empty()) {
        settings.curve = bridge::read_secret_key(options.curve_secret);
        const auto keys = bridge::read_public_keys(options.server_key);
        // A key file can hold several keys or none, but a subscriber checks one publisher, so any
        // count other than 1 is refused before connecting.
        if (keys.size() != 1)
            throw tool_error("--server-key names one publisher's key: " + options.server_key + " holds " +
                             std::to_string(keys.size()));
        settings.server_key = keys[0];
    }
    // Events go to stderr, so that stdout carries nothing but the stats lines a script may read.
    settings.on_event = [](const std::string& line) { std::fprintf(stderr, "quorvel subscribe: %s\n", line.c_str()); };
    // Holds the counts of the previous second. It is shared because a std::function is copied
    // along with the settings, and all its copies must see the same counts.
    auto last = std::make_shared<bridge::subscriber_stats>();
    if (options.stats) settings.on_second = [last](const bridge::subscriber_stats& s) { print_stats(s, *last); };

#ifdef QUORVEL_HAVE_DISCOVERY
    if (options.all) {
        // Each publisher heard gets these settings, its own --stats state,
        // and with --prefix-host its host name before its streams' names.
        bridge::every_publisher every(
            [&](const bridge::heard_publisher& heard) {
                // Starts from a copy of the common settings, so what is changed for one publisher
                // does not reach the next. The lambda holds SETTINGS and OPTIONS by reference,
                // which works because run_until_signal joins its worker before this function
                // returns.
                bridge::subscriber_options one = settings;
                if (options.prefix_host) one.local_prefix = bridge::host_prefix(heard.said.host);
                // Replaces the shared LAST from above: with one set of counts for all, each
                // publisher's line would be measured against whichever printed before it.
                auto own = std::make_shared<bridge::subscriber_stats>();
                if (options.stats) one.on_second = [own](const bridge::subscriber_stats& s) { print_stats(s, *own); };
                return one;
            },
            settings.on_event);
        run_until_signal([&](const std::atomic<bool>& stop) { every.run(stop); });
        return EXIT_DONE;
    }
#endif
    bridge::subscriber subscriber(settings);
    // The work runs on a thread of its own while the main thread waits for a signal. What run
    // throws is thrown again here after the join, so EXIT_DONE is reached only when it ended
    // without an error, by itself or by a signal.
    run_until_signal([&](const std::atomic<bool>& stop) { subscriber.run(stop); });
    return EXIT_DONE;
}

}  // namespace

command add_subscribe(CLI::App& app) {
    // CLI11 keeps references to these fields, and they are read again after parsing. The parse
    // callback and the returned run function each hold a share, so the options outlive this
    // function.
    auto options = std::make_shared<subscribe_options>();
    CLI::App* sub = app.add_subcommand("subscribe", "Rebuild the streams of a quorvel publish on this machine");
    sub->footer(
        "Fetches each stream's header from the publisher at ENDPOINT, creates or opens the local stream with "
        "it (named by --as, else the remote name's base name in --dir or after --prefix: the publisher never "
        "chooses a path; a local stream takes one feed only), estimates the offset and the rate between the "
        "two clocks with a bound on the error, and writes every sample received, TIMESTAMPORIG in this "
        "machine's clock (slewed, never stepped back, within a clock epoch) and TIMESTAMPRECV the moment it "
        "arrived. Survives restarts of the publisher; after a gap, an outage or a restart of its own it "
        "asks the publisher for what it lacks, from the sample after the last one written (kept in the "
        "local stream's header), and counts as lost only what the publisher's ring no longer holds; a late "
        "join counts what was written before it. "
        "Ctrl-C, SIGTERM or SIGHUP stops it.");
    CLI::Option* endpoint =
        sub->add_option("ENDPOINT", options->endpoint, "the publisher's endpoint, e.g. tcp://192.168.1.20:7640");
    sub->add_option("--stream", options->stream, "take only this stream (default: all it publishes)")
        ->type_name("NAME");
    // Excluded by --prefix and --all below: one fixed local name cannot serve several streams.
    CLI::Option* as = sub->add_option("--as", options->local_name, "the local stream's name, for a single stream")
                          ->type_name("LOCALNAME");
    sub->add_option("--prefix", options->prefix,
                    "local names are P + the remote name's base name (a P without a slash: in --dir), so that two "
                    "machines' streams of one name land apart, e.g. --prefix labA.")
        ->type_name("P")
        ->excludes(as);
    sub->add_option("--dir", options->directory,
                    "where local streams are made when neither --as nor a P with a slash says")
        ->capture_default_str()
        ->type_name("DIR");
    CLI::Option* secret = sub->add_option("--curve-secret", options->curve_secret,
                                          "speak CURVE to a secured publisher, with this secret key (quorvel keygen)")
                              ->type_name("FILE");
    sub->add_option("--server-key", options->server_key, "with --curve-secret: the publisher's public key (.pub file)")
        ->type_name("FILE")
        ->needs(secret);
    // Together with the needs(secret) above, neither key option is accepted alone. The option is
    // looked up by name, so --server-key has to be added before this line.
    secret->needs("--server-key");
    sub->add_flag("--from-now", options->from_now,
                  "start with the samples that come next: count nothing written before as lost, and do not resume "
                  "from where an earlier subscriber into the local stream stopped");
    sub->add_flag("--stats", options->stats,
                  "print rate, lost, lost_in_transport, replays, rejected and the clock (offset, uncertainty, rate, "
                  "epoch) once a "
                  "second");
#ifdef QUORVEL_HAVE_DISCOVERY
    CLI::Option* all = sub->add_flag("--all", options->all,
                                     "subscribe to every publisher that announces itself (quorvel find), also "
                                     "those that appear later; instead of ENDPOINT")
                           ->excludes(endpoint)
                           ->excludes(as);
    // It fills the same local prefix as --prefix, hence the exclusion, and needs --all because the
    // host name comes from a publisher's announcement.
    sub->add_flag("--prefix-host", options->prefix_host,
                  "with --all: local names are the announced host name (made safe), a dot and the remote name's base "
                  "name, e.g. /tmp/stim-a.MarkerStream; a name another publisher's stream holds already is given "
                  "with a tag of the newcomer's identity before the base name")
        ->needs(all)
        ->excludes("--prefix");
    endpoint->excludes(all);
#endif
    // ENDPOINT is not marked required, as --all takes its place; this check after parsing demands
    // one of the two. Built without discovery there is no --all, so the flag stays false and
    // ENDPOINT is always demanded.
    sub->callback([options, endpoint] {
        if (!options->all && endpoint->count() == 0) throw CLI::RequiredError("ENDPOINT (or --all)");
    });
    // Nothing is connected while parsing; the caller gets the subcommand together with the
    // function that runs it on the values parsed by then.
    return {sub, [options] { return run_subscribe(*options); }};
}

}  // namespace quorvel::tool
