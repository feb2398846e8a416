/*
 * Turns what the user typed as NAME into the full stream name that the library opens.
 * stream_of_argument works on the text alone, without looking at the disk; existing_stream adds
 * the check that the backing file is there. Names that cannot work end in a tool_error whose
 * message tells the user why.
 */
#include "stream_argument.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "command.h"
#include "uadmmf.h"

namespace quorvel::tool {

namespace {
constexpr std::string_view BACKING_SUFFIX = ".#";
constexpr size_t MAX_FILE_NAME = 255;  // the library's limit for a backing file name
}  // namespace

const char* const STREAM_NAME_HELP =
    "NAME is a stream name such as /tmp/MarkerStream, or its backing file /tmp/MarkerStream.#; a NAME without a "
    "slash is the stream of that name in /tmp (MarkerStream means /tmp/MarkerStream).";

// Appends to the footer present at this moment, so a command sets its own footer first; setting it
// later would replace this help.
void add_stream_name_help(CLI::App& command) { command.footer(command.get_footer() + "\n\n" + STREAM_NAME_HELP); }

CLI::Option* add_stream_name(CLI::App& command, std::string& name) {
    add_stream_name_help(command);
    return command
        .add_option("NAME", name, "stream name, e.g. /tmp/MarkerStream or MarkerStream, or its backing file NAME.#")
        ->required();
}

std::string stream_of_argument(const std::string& argument) {
    std::string name = argument;
    // The suffix goes before the directory is added: MarkerStream.# becomes MarkerStream, then
    // /tmp/MarkerStream. A bare ".#" is not longer than the suffix and stays as it is.
    if (name.size() > BACKING_SUFFIX.size() && name.ends_with(BACKING_SUFFIX))
        name.resize(name.size() - BACKING_SUFFIX.size());
    if (name.empty()) throw tool_error("an empty stream name names no stream");
    if (name.find_first_of("/\\") == std::string::npos) name = std::string(DEFAULT_STREAM_DIRECTORY) + "/" + name;
    // Both names are cut to 255 bytes: a longer one would quietly name a
    // different file than the one asked for.
    const std::string stream = TUSEMMAPRINGBUF::stream_name(name.c_str());
    // Two checks, since the suffix adds two bytes: a name of 254 bytes is itself uncut, but its
    // backing file name would need 256.
    if (stream.size() != name.size() ||
        TUSEMMAPRINGBUF::backing_file_of(stream) != stream + std::string(BACKING_SUFFIX))
        throw tool_error("stream name too long (" + std::to_string(name.size()) +
                         " bytes): its backing file name would exceed " + std::to_string(MAX_FILE_NAME) + " bytes");
    return stream;
}

void require_backing_file(const std::string& stream, const std::string& hint) {
    const std::string file = TUSEMMAPRINGBUF::backing_file_of(stream);
    struct stat st {};
    // lstat does not follow links, so a dangling symbolic link counts as present. Only ENOENT is
    // reported here.
    if (::lstat(file.c_str(), &st) == 0 || errno != ENOENT) return;  // the open says what else is wrong
    throw tool_error("cannot open " + file + ": " + std::strerror(ENOENT) + ": there is no stream " + stream +
                     "; check the name (quorvel list shows the streams in a directory)" + hint);
}

std::string existing_stream(const std::string& argument) {
    std::string stream = stream_of_argument(argument);
    require_backing_file(stream, "");
    return stream;
}

}  // namespace quorvel::tool
