/*
 * Turns a directory's backing files into stream names, then looks at each stream in turn. Names
 * are gathered and sorted before the first snapshot is taken, and a stream that is refused keeps
 * its place in the result with the reason instead of a snapshot.
 */
#include "stream_directory.h"

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace quorvel::inspect {

namespace {
constexpr std::string_view BACKING_SUFFIX = ".#";
// Files a creator is still building; they become streams under another name.
constexpr std::string_view CREATOR_TEMPORARY_PREFIX = ".quorvel-";
}  // namespace

std::vector<std::string> streams_in(const std::string& directory) {
    std::error_code error;
    std::filesystem::directory_iterator entries(directory, error);
    if (error) throw std::system_error(error, "cannot read the directory " + directory);
    std::vector<std::string> streams;
    for (const std::filesystem::directory_entry& entry : entries) {
        const std::string file = entry.path().filename().string();
        // The size test drops a file named just ".#", which would leave an empty stream name.
        if (file.size() <= BACKING_SUFFIX.size() || !file.ends_with(BACKING_SUFFIX)) continue;
        if (file.starts_with(CREATOR_TEMPORARY_PREFIX)) continue;
        const std::string path = entry.path().string();
        // Cut from the whole path, so /tmp/A.# gives /tmp/A.
        streams.push_back(path.substr(0, path.size() - BACKING_SUFFIX.size()));
    }
    std::sort(streams.begin(), streams.end());
    return streams;
}

std::vector<directory_entry> inspect_directory(const std::string& directory) {
    std::vector<directory_entry> entries;
    for (std::string& stream : streams_in(directory)) {
        directory_entry entry{std::move(stream), std::nullopt, {}};
        try {
            entry.snapshot = snapshot_of(entry.stream);
        } catch (const region_error& e) {
            entry.refused = e.what();
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace quorvel::inspect
