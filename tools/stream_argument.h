// The NAME argument of the subcommands.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

namespace quorvel::tool {

// Adds the positional NAME option bound to NAME.
CLI::Option* add_stream_name(CLI::App& command, std::string& name);

// The stream named by ARGUMENT: a stream name such as "/tmp/MarkerStream",
// or the name of its backing file, "/tmp/MarkerStream.#". Throws tool_error
// for a name that no stream can have: an empty one, or one so long that the
// library would cut its backing file name and so open another file.
std::string stream_of_argument(const std::string& argument);

}  // namespace quorvel::tool
