// quorvel: look at, read, write, record, carry to other machines and show the
// streams of this machine.
#include <algorithm>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "command.h"

using namespace quorvel::tool;

namespace {

// Edits (insertions, deletions, substitutions, swaps of neighbours) that
// turn A into B.
size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

// The first argument that is no option, when it names no subcommand: what a
// mistyped subcommand looks like. Empty when there is none.
std::string unknown_subcommand(const CLI::App& app, int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with("-")) continue;
        for (const CLI::App* sub : app.get_subcommands({})) {
            if (sub->check_name(std::string(arg))) return {};
        }
        return std::string(arg);
    }
    return {};
}

int report_unknown_subcommand(const CLI::App& app, const std::string& typed) {
    std::string nearest, all;
    size_t best = SIZE_MAX;
    for (const CLI::App* sub : app.get_subcommands({})) {
        const std::string& name = sub->get_name();
        all += (all.empty() ? "" : ", ") + name;
        const size_t distance = edit_distance(typed, name);
        if (distance < best) best = distance, nearest = name;
    }
    // A guess only where it is a near miss, not any word at all.
    if (best <= std::max<size_t>(2, nearest.size() / 3))
        std::fprintf(stderr, "quorvel: no subcommand \"%s\"; did you mean \"%s\"? (quorvel --help lists them)\n",
                     typed.c_str(), nearest.c_str());
    else
        std::fprintf(stderr, "quorvel: no subcommand \"%s\"; the subcommands are %s (quorvel --help)\n", typed.c_str(),
                     all.c_str());
    return EXIT_USAGE;
}

// The program's summary, naming every subcommand of this build, so that one
// added to the table shows up by itself.
std::string summary(const std::vector<command>& commands) {
    std::string names;
    for (size_t i = 0; i < commands.size(); ++i) {
        if (i != 0) names += i + 1 == commands.size() ? " and " : ", ";
        names += commands[i].parser->get_name();
    }
    return "Look at, read, write, record, carry and show Quorvel streams: " + names +
           ". Each subcommand has its own --help.";
}

}  // namespace

int main(int argc, char** argv) {
    // A reader of our output that stops early (`quorvel info --json S | grep
    // -q ...`) is no failure: writes then fail with EPIPE, which the output
    // checks below take for the end of the output, instead of a SIGPIPE
    // killing the tool halfway.
    std::signal(SIGPIPE, SIG_IGN);
    CLI::App app{"", "quorvel"};
    app.set_version_flag("--version", QUORVEL_VERSION);
    app.require_subcommand(1);
    std::vector<command> commands = {add_info(app), add_list(app),   add_tail(app),   add_mark(app),   add_release(app),
                                     add_rm(app),   add_record(app), add_verify(app), add_export(app), add_play(app)};
    // What a build without an optional part lacks, for --help to say.
    std::vector<std::string> left_out;
#ifdef QUORVEL_HAVE_BRIDGE
    commands.push_back(add_publish(app));
    commands.push_back(add_subscribe(app));
    commands.push_back(add_keygen(app));
#else
    left_out.emplace_back("publish, subscribe and keygen (the bridge: ZeroMQ)");
#endif
#ifdef QUORVEL_HAVE_VIEWER
    commands.push_back(add_view(app));
#else
    left_out.emplace_back("view (the viewer: Boost.Beast and npm)");
#endif
#ifdef QUORVEL_HAVE_DISCOVERY
    commands.push_back(add_find(app));
#else
    left_out.emplace_back("find (discovery: czmq)");
#endif
    app.description(summary(commands));
    if (!left_out.empty()) {
        std::string footer = "Not in this build, which was configured without what they need:";
        for (const std::string& missing : left_out) footer += "\n  " + missing;
        app.footer(footer);
    }

    if (const std::string typed = unknown_subcommand(app, argc, argv); !typed.empty())
        return report_unknown_subcommand(app, typed);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help and version are answers; everything else is a usage error.
        return app.exit(e) == 0 ? EXIT_DONE : EXIT_USAGE;
    }

    for (const command& c : commands) {
        if (!c.parser->parsed()) continue;
        int status = EXIT_FAILED;
        try {
            status = c.run();
        } catch (const std::exception& e) {
            std::fflush(stdout);
            std::fprintf(stderr, "quorvel %s: %s\n", c.parser->get_name().c_str(), e.what());
            return dynamic_cast<const usage_error*>(&e) != nullptr ? EXIT_USAGE : EXIT_FAILED;
        }
        if (std::fflush(stdout) != 0 && errno != EPIPE) {
            std::fprintf(stderr, "quorvel %s: cannot write the output: %s\n", c.parser->get_name().c_str(),
                         std::strerror(errno));
            return EXIT_FAILED;
        }
        return status;
    }
    return EXIT_USAGE;
}
