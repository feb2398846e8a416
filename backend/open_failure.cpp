#include "open_failure.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "regionlayout.h"

namespace {

struct reason {
    int error_number;  // what the reason implies, for when ds_Open left none
    std::string text;
};

// What the file at the path tells, or an empty text when it tells nothing
// that the library's errno would not say better. These are the files a
// stream's opener refuses in a directory that others may write, such as /tmp.
reason reason_from_the_file(const std::string &file) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) return {0, ""};
    if (S_ISLNK(st.st_mode)) return {ELOOP, "a symbolic link, which a stream is never opened through: remove it"};
    if (S_ISDIR(st.st_mode)) return {EISDIR, "a directory, not a stream's backing file: remove it"};
    if (!S_ISREG(st.st_mode)) return {EINVAL, "not a regular file: remove it"};
    if (st.st_uid != ::geteuid()) {
        // In a sticky directory (such as /tmp) nobody else can remove it.
        const size_t slash = file.rfind('/');
        struct stat directory {};
        const bool sticky = ::stat(slash == std::string::npos ? "."
                                   : slash == 0               ? "/"
                                                              : file.substr(0, slash).c_str(),
                                   &directory) == 0 &&
                            (directory.st_mode & S_ISVTX) != 0;
        return {EPERM, "owned by another user (uid " + std::to_string(st.st_uid) +
                           (sticky ? "): only its owner, or root with quorvel rm --force, can remove it"
                                   : "): remove it (quorvel rm --force) or ask its owner to")};
    }
    if (st.st_size < static_cast<off_t>(quorvel::STANDARD_REGION_SIZE))
        return {EINVAL, "shorter than a stream's region (" + std::to_string(st.st_size) + " of " +
                            std::to_string(quorvel::STANDARD_REGION_SIZE) + " bytes): remove it"};
    return {0, ""};
}

}  // namespace

marker_stream_cause open_failure_cause(int error_number, const std::string &file) {
    reason found = reason_from_the_file(file);
    const int reported = error_number != 0 ? error_number : found.error_number;
    if (found.text.empty()) {
        found.text = reported != 0 ? std::strerror(reported) : "the stream library gave no reason";
        if (reported == EINVAL) found.text += " (not a region the stream library opens): remove it";
    }
    return {reported, std::move(found.text), file};
}
