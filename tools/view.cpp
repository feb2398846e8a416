// quorvel view [NAME... | --all [DIR]]: a live page of the streams, served
// to a browser. The server and the page are the viewer's (viewer/); this
// command says which streams it offers and what a look at each shows.
#include <spawn.h>
#include <sys/wait.h>

#include <charconv>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "command.h"
#include "stream_argument.h"
#include "stream_directory.h"
#include "stream_listing.h"
#include "view_server.h"

// POSIX leaves it to the program to declare this. open_in_browser passes it on, so that xdg-open
// runs with the same environment as this command.
extern char** environ;

namespace quorvel::tool {

namespace {

struct view_options {
    std::vector<std::string> names;
    std::string directory = DEFAULT_STREAM_DIRECTORY;
    std::string bind = "127.0.0.1:8421";
    bool open = false;
    // 32 MiB, the 33554432 that the help of --max-queue states; change both together.
    size_t queue_limit = size_t{32} << 20;
    std::vector<std::string> allowed_hosts;
};

// ADDRESS:PORT, the address in brackets for IPv6 ("[::1]:8421").
std::pair<std::string, uint16_t> endpoint_of(const std::string& text) {
    // The last colon, since an IPv6 address has colons of its own: "[::1]:8421" splits at index 5
    // into "[::1]" and "8421". A colon at index 0 would leave the address empty and is refused.
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0)
        throw tool_error("--bind takes ADDRESS:PORT, such as 127.0.0.1:8421, not " + text);
    std::string address = text.substr(0, colon);
    if (address.size() > 2 && address.front() == '[' && address.back() == ']')
        address = address.substr(1, address.size() - 2);
    const std::string port_text = text.substr(colon + 1);
    unsigned port = 0;
    const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // The whole text must be digits: "80x" stops short of the end, and a number too large for
    // unsigned sets error. The upper bound is checked before the cast to 16 bits, which would turn
    // 65536 into 0.
    if (port_text.empty() || error != std::errc() || end != port_text.data() + port_text.size() || port > 65535)
        throw tool_error("--bind: the port must be a number from 0 to 65535, not " + port_text);
    return {address, static_cast<uint16_t>(port)};
}

// A convenience only: if xdg-open cannot be started, the address is printed for the user and
// serving goes on. Otherwise the call returns once xdg-open has ended, and the wait leaves no
// zombie process behind.
void open_in_browser(const std::string& url) {
    pid_t child = 0;
    const char* argv[] = {"xdg-open", url.c_str(), nullptr};
    if (::posix_spawnp(&child, "xdg-open", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
        std::fprintf(stderr, "quorvel view: cannot start xdg-open; open %s in a browser\n", url.c_str());
        return;
    }
    // xdg-open hands the address to the browser and ends.
    int status = 0;
    ::waitpid(child, &status, 0);
}

// Checks the arguments first, then sets up the server, prints its address and serves until
// stopped. Bad names, an unreadable directory or a bad --bind thus end the command before anything
// listens.
int run_view(const view_options& options) {
    const bool all = options.names.empty();
    std::vector<std::string> streams;
    for (const std::string& name : options.names) streams.push_back(stream_of_argument(name));
    if (all) inspect::streams_in(options.directory);  // a directory that cannot be read is refused now

    viewer::server_options server;
    std::tie(server.address, server.port) = endpoint_of(options.bind);
    server.queue_limit = options.queue_limit;
    server.start_shown = !all;
    server.allowed_hosts = options.allowed_hosts;
    // Captures copies, so the function does not depend on this call's locals. The streams are
    // looked at anew on each call; with --all the list of names is empty.
    server.list_streams = [streams, directory = options.directory] {
        return viewer::look_at_streams(streams, directory);
    };
    std::unique_ptr<viewer::view_server> view;
    try {
        view = std::make_unique<viewer::view_server>(server);
    } catch (const std::exception& e) {
        throw tool_error("cannot serve on " + options.bind + ": " + e.what());
    }
    const bool ipv6 = server.address.find(':') != std::string::npos;
    // The port is asked of the server, because --bind may have given 0 for any free one. An IPv6
    // address gets back the brackets that endpoint_of took off, as a URL needs them.
    const std::string url =
        "http://" + (ipv6 ? "[" + server.address + "]" : server.address) + ":" + std::to_string(view->port()) + "/";
    // Only the address goes to stdout, so a script can read it from there; the other messages go
    // to stderr. It is flushed because output to a pipe is buffered and run() below holds the
    // command until it stops.
    std::printf("%s\n", url.c_str());
    std::fflush(stdout);
    if (!server.address.starts_with("127.") && server.address != "::1" && server.address != "localhost")
        std::fprintf(stderr, "quorvel view: listening beyond this machine: whoever reaches %s sees these streams\n",
                     url.c_str());
    std::fprintf(stderr, "quorvel view: serving %s at %s; Ctrl-C stops\n",
                 all ? ("the streams in " + options.directory).c_str() : "the streams named", url.c_str());
    if (options.open) open_in_browser(url);
    view->run();
    return EXIT_DONE;
}

}  // namespace

command add_view(CLI::App& app) {
    auto options = std::make_shared<view_options>();
    CLI::App* sub = app.add_subcommand("view", "Show streams live in a browser");
    sub->footer(
        "Serves one page, at the address it prints, that lists the streams (rate, items, reader slots, "
        "writer lock, lost samples) once a second and plots those chosen live, with the markers of every "
        "marker stream on every plot. Streams named start shown. Without NAME, the streams in DIR (--all, /tmp by "
        "default), found anew every second. Listens on loopback "
        "unless --bind says otherwise. Only reads: a stream shown holds one reader slot, given back when no "
        "page shows it. Ctrl-C, SIGTERM or SIGHUP stops it.");
    add_stream_name_help(*sub);
    sub->add_option("NAME", options->names, "streams to offer (default: every stream in DIR)");
    // Zero or one value, so --all may stand without a DIR.
    sub->add_option("--all", options->directory, "offer every stream in DIR")
        ->expected(0, 1)
        ->default_str(DEFAULT_STREAM_DIRECTORY)
        ->type_name("[DIR]");
    sub->add_option("--bind", options->bind, "ADDRESS:PORT to listen on (127.0.0.1:8421; port 0: any free one)");
    sub->add_option(
           "--allow-host", options->allowed_hosts,
           "a host name (such as this machine's name on the LAN) that requests may name besides the address "
           "bound; any other is refused (403), so that a site a browser shows cannot reach the streams through "
           "a name of its own that resolves here")
        ->type_name("NAME")
        ->expected(1);
    sub->add_flag("--open", options->open, "open the page in the default browser");
    sub->add_option("--max-queue", options->queue_limit,
                    "drop a page that has more than BYTES of frames not yet taken (33554432)")
        ->check(CLI::Range(size_t{65536}, size_t{1} << 34))
        ->type_name("BYTES");
    // Runs after parsing. It counts uses of --all instead of looking at directory, which has a
    // default and so cannot tell whether the option was given.
    return {sub, [options, sub] {
                if (!options->names.empty() && sub->count("--all") > 0)
                    throw tool_error("give stream names or --all, not both");
                return run_view(*options);
            }};
}

}  // namespace quorvel::tool
