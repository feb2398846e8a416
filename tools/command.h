// The subcommands of the quorvel tool. Each one adds itself to the program's
// parser and hands back what runs it once the command line has been parsed.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

#include <CLI/CLI.hpp>

namespace quorvel::tool {

// Exit statuses: 1 when the tool could not do what was asked (a stream or
// file that is not there included), 2 when the command line is not one the
// subcommand takes. quorvel record judges its sources as part of its command
// line, before it records anything: a SOURCE it cannot record (not there,
// with --no-wait; no address) is a usage_error, 2.
inline constexpr int EXIT_DONE = 0;
inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;

// A failure the tool reports in one line on stderr, naming the file and the
// reason, before it exits with EXIT_FAILED.
class tool_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A command line the subcommand cannot take, found by the subcommand itself
// (quorvel record's SOURCEs): reported like a tool_error, with EXIT_USAGE.
class usage_error : public tool_error {
public:
    using tool_error::tool_error;
};

// Checks of an option's text, with a message that says what it takes.
// Seconds above 0, at most a year.
CLI::Validator seconds_above_zero();
// An event code: a signed 32-bit integer.
CLI::Validator event_code();

struct command {
    CLI::App* parser;
    // Runs the command with the options parsed into it; returns the exit
    // status or throws (tool_error, region_error, ...).
    std::function<int()> run;
};

command add_info(CLI::App& app);
command add_list(CLI::App& app);
command add_tail(CLI::App& app);
command add_mark(CLI::App& app);
command add_release(CLI::App& app);
command add_rm(CLI::App& app);
command add_record(CLI::App& app);
command add_verify(CLI::App& app);
command add_export(CLI::App& app);
command add_play(CLI::App& app);
// Only in a build with the stream bridge (QUORVEL_HAVE_BRIDGE).
command add_publish(CLI::App& app);
command add_keygen(CLI::App& app);
command add_subscribe(CLI::App& app);
// Only in a build with the viewer (QUORVEL_HAVE_VIEWER).
command add_view(CLI::App& app);
// Only in a build with discovery (QUORVEL_HAVE_DISCOVERY).
command add_find(CLI::App& app);

}  // namespace quorvel::tool
