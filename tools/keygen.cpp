// quorvel keygen DIR: a CURVE key pair for securing publish and subscribe.
#include <cstdio>
#include <memory>
#include <string>

#include "bridge_error.h"
#include "command.h"
#include "curve_keys.h"

namespace quorvel::tool {

namespace {

// Makes a new CURVE key pair, writes it into a directory and prints where the two keys went. The
// action of add_keygen calls run_keygen with the parsed directory and returns its status.
int run_keygen(const std::string& dir) {
    try {
        // The result is read by position: index 0 is printed as the secret key's path, index 1 as
        // the public key's.
        const auto written = bridge::write_key_pair(dir, bridge::new_key_pair());
        // Only the paths: the secret is never shown.
        std::printf("secret key %s (only you may read it)\npublic key %s (give it to the other side)\n",
                    written[0].c_str(), written[1].c_str());
    } catch (const bridge::bridge_error& e) {
        // Only the message is carried over; main prints it after the subcommand's name.
        throw tool_error(e.what());
    }
    return EXIT_DONE;
}

}  // namespace

command add_keygen(CLI::App& app) {
    auto dir = std::make_shared<std::string>();
    CLI::App* sub = app.add_subcommand("keygen", "Make a CURVE key pair for a secured publish or subscribe");
    sub->footer(
        "Writes DIR/quorvel.key (the secret key, mode 0600) and DIR/quorvel.pub (the public key), creating DIR "
        "(mode 0700) when missing; an existing pair is never replaced. A publisher runs with --curve-secret "
        "DIR/quorvel.key --allow the subscribers' .pub files; a subscriber with --curve-secret its own "
        "quorvel.key and --server-key the publisher's quorvel.pub.");
    sub->add_option("DIR", *dir, "where the key files go, e.g. ~/.config/quorvel")->required();
    return {sub, [dir] { return run_keygen(*dir); }};
}

}  // namespace quorvel::tool
