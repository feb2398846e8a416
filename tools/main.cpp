// quorvel: look at, read from, write markers into and mend the streams of
// this machine.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <vector>

#include "command.h"

using namespace quorvel::tool;

int main(int argc, char** argv) {
    CLI::App app{"Look at, read from, write markers into and mend Quorvel streams.", "quorvel"};
    app.set_version_flag("--version", QUORVEL_VERSION);
    app.require_subcommand(1);
    const std::vector<command> commands = {add_info(app), add_list(app), add_tail(app), add_mark(app), add_release(app)};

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
            return EXIT_FAILED;
        }
        if (std::fflush(stdout) != 0 && errno != EPIPE) {
            std::fprintf(stderr, "quorvel %s: cannot write the output: %s\n", c.parser->get_name().c_str(), std::strerror(errno));
            return EXIT_FAILED;
        }
        return status;
    }
    return EXIT_USAGE;
}
