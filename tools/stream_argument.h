// The NAME argument of the subcommands.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

namespace quorvel::tool {

// The directory a bare stream name (one without a slash) lives in.
inline constexpr const char* DEFAULT_STREAM_DIRECTORY = "/tmp";

// What the NAME argument means, for every subcommand's --help.
extern const char* const STREAM_NAME_HELP;

// Appends STREAM_NAME_HELP to COMMAND's help text.
void add_stream_name_help(CLI::App& command);

// Adds the positional NAME option bound to NAME, and its help.
CLI::Option* add_stream_name(CLI::App& command, std::string& name);

// The stream named by ARGUMENT: a stream name such as "/tmp/MarkerStream",
// or the name of its backing file, "/tmp/MarkerStream.#"; a name without a
// slash or backslash, "MarkerStream", is the stream of that name in /tmp.
// Throws tool_error for a name that no stream can have: an empty one, or one
// so long that the library would cut its backing file name and so open
// another file.
std::string stream_of_argument(const std::string& argument);

// Throws tool_error, naming the file and the way out, when the backing file
// of STREAM does not exist; HINT says how to make it, if anything does.
void require_backing_file(const std::string& stream, const std::string& hint);

// stream_of_argument(ARGUMENT), refused as require_backing_file does when it
// does not exist.
std::string existing_stream(const std::string& argument);

}  // namespace quorvel::tool
