// quorvel publish NAME...: every sample of the named streams onto the
// network, for `quorvel subscribe` on another machine.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "command.h"
#include "curve_keys.h"
#include "publisher.h"
#ifdef QUORVEL_HAVE_DISCOVERY
#include <unistd.h>

#include <cstring>
#include <optional>

#include "announcement.h"
#endif
#include "stop_on_signal.h"
#include "stream_argument.h"

namespace quorvel::tool {

namespace {

// Builds the publish subcommand and runs it: parsed options become publisher settings, a publisher
// is started with them, and the call then blocks until a stop signal. One shared options struct
// carries the data, filled by CLI11 during parsing and read by the callback afterwards.
// Announcing, where it is compiled in, has to follow the publisher's construction, because the
// beacon carries the port and run id that the publisher reports.
struct publish_options {
    std::vector<std::string> names;
    // The defaults come from a fresh publisher_options, so what the help shows follows the
    // publisher's own values instead of a second copy of them.
    std::string bind = bridge::publisher_options{}.bind;
    std::string data_bind;
    std::string curve_secret;
    std::vector<std::string> allow;
    bool no_announce = false;
    int64_t retain_seconds = bridge::publisher_options{}.retain.count();
    // Held in MiB here but in bytes by the publisher. The shift right by 20 divides by 1048576 and
    // rounds down; run_publish shifts back.
    int64_t retain_mb = static_cast<int64_t>(bridge::publisher_options{}.retain_bytes >> 20);
};

#ifdef QUORVEL_HAVE_DISCOVERY
// Beacons for quorvel find while the publisher runs, where its requests can
// be reached from other machines; a machine that cannot broadcast says so
// and publishes all the same.
std::unique_ptr<bridge::announcer> announce(const bridge::publisher& publisher) {
    const std::optional<uint16_t> port = bridge::announced_port(publisher.request_endpoint());
    // No port means there is nothing to announce, so the caller gets a null pointer and publishing
    // goes on without beacons.
    if (!port) return nullptr;
    // Zero-filled, and gethostname is given one byte less than the array, so the name stays
    // terminated even if it is cut.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) std::strcpy(host, "?");
    try {
        auto beacons = std::make_unique<bridge::announcer>(bridge::announcement{*port, publisher.run_id(), host});
        std::printf("announced on UDP port %u\n", static_cast<unsigned>(bridge::BEACON_PORT));
        return beacons;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quorvel publish: not announced: %s\n", e.what());
        return nullptr;
    }
}
#endif

int run_publish(const publish_options& options) {
    bridge::publisher_options settings;
    for (const std::string& name : options.names) settings.streams.push_back(stream_of_argument(name));
    settings.bind = options.bind;
    settings.data_bind = options.data_bind;
    settings.retain = std::chrono::seconds(options.retain_seconds);
    // MiB to bytes: 3 becomes 3145728. The option's upper limit of 1048576 MiB becomes 2 to the
    // power of 40, which needs a 64-bit size_t.
    settings.retain_bytes = static_cast<size_t>(options.retain_mb) << 20;
    // Without a secret file settings.curve stays unset, and the start line below tests it to
    // decide whether to print the CURVE part.
    if (!options.curve_secret.empty()) settings.curve = bridge::read_secret_key(options.curve_secret);
    // One path can give several keys, since --allow also takes directories; the keys of all paths
    // end up in one list.
    for (const std::string& path : options.allow)
        for (std::string& key : bridge::read_public_keys(path)) settings.allowed_keys.push_back(std::move(key));
    // From the publisher's data thread too: one line at a time.
    settings.on_event = [](const std::string& line) { std::fprintf(stderr, "quorvel publish: %s\n", line.c_str()); };
    // Declared before the publisher, so it exists for the publisher's whole life and is destroyed
    // after it.
    const stop_on_signal signals;
    bridge::publisher publisher(settings);
    std::printf("publishing");
    for (const std::string& name : settings.streams) std::printf(" %s", name.c_str());
    std::printf(
        " at %s (data at %s, run %016llx)%s\n", publisher.request_endpoint().c_str(), publisher.data_endpoint().c_str(),
        static_cast<unsigned long long>(publisher.run_id()),
        settings.curve
            ? (", secured: CURVE, " + std::to_string(settings.allowed_keys.size()) + " subscriber keys let in").c_str()
            : "");
#ifdef QUORVEL_HAVE_DISCOVERY
    // Holds the announcer until the function returns; a null pointer, from --no-announce or from
    // announce itself, is a normal state here.
    const std::unique_ptr<bridge::announcer> beacons = options.no_announce ? nullptr : announce(publisher);
#endif
    // wait blocks for the whole run, so without this flush a stdout that goes to a pipe or file
    // could hold the start lines back until the end.
    std::fflush(stdout);
    signals.wait();
    publisher.stop();
    return EXIT_DONE;
}

}  // namespace

command add_publish(CLI::App& app) {
    // CLI11 keeps references to these fields and writes them during parsing, after this function
    // has returned. The lambda returned below holds a copy of the shared pointer, which keeps the
    // struct alive until then.
    auto options = std::make_shared<publish_options>();
    CLI::App* sub = app.add_subcommand("publish", "Publish streams over the network, for quorvel subscribe");
    sub->footer(
        "Reads each stream like any reader and sends every sample to the subscribers of its stream from a "
        "ZeroMQ ROUTER socket, many samples to a message. Requests (stream headers, clock probes) are answered "
        "at ENDPOINT; the data socket binds on the same host (tcp: a port the system picks; others: ENDPOINT.data). A "
        "stream that does not exist yet "
        "is waited for (said once on stderr) and published from its first sample once a writer creates it; one "
        "removed and made anew is published again from its new file, its samples under a new header generation. "
        "Each stream's samples are kept in memory for --retain seconds (within --retain-mb for all streams), "
        "so that a subscriber back from an outage of up to that long, or a restart of this publisher within "
        "its ring, loses nothing. "
        "Bound to an address other machines reach, it announces itself with a UDP beacon every second "
        "(port 7650) for quorvel find, unless --no-announce. Ctrl-C, SIGTERM or SIGHUP stops it.");
    sub->add_option("NAME", options->names, "streams to publish, e.g. /tmp/MarkerStream")->required();
    sub->add_option("--bind", options->bind,
                    "where to answer requests; binding a network address (not loopback) is your explicit choice")
        ->capture_default_str()
        ->type_name("ENDPOINT");
    sub->add_option("--data-bind", options->data_bind,
                    "where the data socket binds instead, e.g. tcp://*:7641 for a port a firewall lets through")
        ->type_name("ENDPOINT");
    CLI::Option* secret = sub->add_option("--curve-secret", options->curve_secret,
                                          "secure both sockets with CURVE, with this secret key (quorvel keygen)")
                              ->type_name("FILE");
    sub->add_option(
           "--allow", options->allow,
           "with --curve-secret: the public keys of the subscribers let in (.pub files, or directories of them)")
        ->type_name("DIR_OR_FILE")
        ->needs(secret);
    // Together with the needs on --allow this makes the two options a pair: either one alone is a
    // usage error. The lookup is by name, so --allow must have been added before this line.
    secret->needs("--allow");
    sub->add_option("--retain", options->retain_seconds,
                    "keep each stream's samples this long in memory, for subscribers back from an outage longer than "
                    "the ring (0: the ring only)")
        ->capture_default_str()
        ->check(CLI::Range(int64_t{0}, int64_t{86400}))
        ->type_name("SECONDS");
    // The check keeps the value from 0 to 1048576, so it is never negative when run_publish casts
    // it to size_t and shifts it.
    sub->add_option("--retain-mb", options->retain_mb,
                    "the most memory the kept samples of all streams take; beyond it the oldest are dropped first, "
                    "counted")
        ->capture_default_str()
        ->check(CLI::Range(int64_t{0}, int64_t{1} << 20))
        ->type_name("MIB");
#ifdef QUORVEL_HAVE_DISCOVERY
    // The flag exists only in builds with discovery; the field behind it is there in both, and
    // stays false without the flag.
    sub->add_flag("--no-announce", options->no_announce,
                  "send no beacons: quorvel find on other machines does not see this publisher");
#endif
    return {sub, [options] { return run_publish(*options); }};
}

}  // namespace quorvel::tool
