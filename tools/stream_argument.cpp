#include "stream_argument.h"

#include "command.h"
#include "uadmmf.h"

namespace quorvel::tool {

namespace {
constexpr std::string_view BACKING_SUFFIX = ".#";
constexpr size_t MAX_FILE_NAME = 255;  // the library's limit for a backing file name
}  // namespace

CLI::Option* add_stream_name(CLI::App& command, std::string& name) {
    return command.add_option("NAME", name, "stream name, e.g. /tmp/MarkerStream, or its backing file NAME.#")
        ->required();
}

std::string stream_of_argument(const std::string& argument) {
    std::string name = argument;
    if (name.size() > BACKING_SUFFIX.size() && name.ends_with(BACKING_SUFFIX))
        name.resize(name.size() - BACKING_SUFFIX.size());
    if (name.empty()) throw tool_error("an empty stream name names no stream");
    // Both names are cut to 255 bytes: a longer one would quietly name a
    // different file than the one asked for.
    const std::string stream = TUSEMMAPRINGBUF::stream_name(name.c_str());
    if (stream.size() != name.size() || TUSEMMAPRINGBUF::backing_file_of(stream) != stream + std::string(BACKING_SUFFIX))
        throw tool_error("stream name too long (" + std::to_string(name.size()) + " bytes): its backing file name would exceed " +
                         std::to_string(MAX_FILE_NAME) + " bytes");
    return stream;
}

}  // namespace quorvel::tool
