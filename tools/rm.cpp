// quorvel rm NAME...: removes streams that nobody uses any more, the safe way.
// Unlinking never disturbs a process that still maps the file (it keeps its
// pages until it unmaps), where cutting or overwriting the file would kill
// every such process with SIGBUS.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "command.h"
#include "stream_argument.h"
#include "uadmmf.h"

namespace quorvel::tool {

namespace {

// Removes the backing files of the named streams, one after the other, refusing those still in use
// unless forced. For each name the file's kind is examined first, then the ring is attached to see
// who uses it, and only then is the name unlinked. The identity noted at the start goes along to
// the unlink step, which compares it again. Refusals travel as exceptions up to the callback,
// which prints them and goes on with the next name.
struct rm_options {
    std::vector<std::string> names;
    bool force = false;
};

// Who still uses the stream whose ring is RING, in words; empty when nobody.
std::string users_of(const TUSEMMAPRINGBUF& ring) {
    std::string live;
    for (int32_t n = 0; n < MAX_READERS; ++n) {
        // Only live slots count as use; a dead slot does not keep a stream from being removed.
        if (ring.slots().state_of(n) == slot_state::live) live += (live.empty() ? "" : ", ") + std::to_string(n);
    }
    std::string users;
    // Slots 0 and 2 with a live writer give "reader slots 0, 2 held by live processes and a live
    // writer"; the comma decides the plural.
    if (!live.empty())
        users = std::string(live.find(',') == std::string::npos ? "reader slot " : "reader slots ") + live +
                " held by live processes";
    if (ring.writers().any_writer_alive()) users += std::string(users.empty() ? "" : " and ") + "a live writer";
    return users;
}

// Removes FILE, the name checked as ST, unless the name was replaced
// meanwhile. Never follows a link: unlink removes the name itself.
void unlink_checked(const std::string& file, const struct stat& st) {
    struct stat now {};
    if (::lstat(file.c_str(), &now) != 0) throw tool_error("cannot remove " + file + ": " + std::strerror(errno));
    // Device and inode together identify a file, so a new file under the same name is noticed
    // although the path is equal.
    if (now.st_dev != st.st_dev || now.st_ino != st.st_ino)
        throw tool_error("not removing " + file + ": it was replaced while it was checked; run quorvel rm again");
    if (::unlink(file.c_str()) != 0) {
        // Saved at once, because building the strings below may change errno.
        const int e = errno;
        std::string way_out = e == EPERM || e == EACCES ? ": only its owner, or root, can remove it" : "";
        throw tool_error("cannot remove " + file + ": " + std::strerror(e) + way_out);
    }
}

// Goes from the cheap checks to the ones that need the ring. --force lifts the refusals for a
// link, for a ring that cannot be attached and for a stream in use, but not the one for other
// kinds of file.
void remove_stream(const std::string& argument, bool force) {
    const std::string stream = existing_stream(argument);
    const std::string file = TUSEMMAPRINGBUF::backing_file_of(stream);
    struct stat st {};
    // lstat describes the name itself; stat would follow a link and hide it from the test below.
    if (::lstat(file.c_str(), &st) != 0) throw tool_error("cannot remove " + file + ": " + std::strerror(errno));
    // A link is never attached to: with --force it goes straight to the unlink, with no check for
    // users.
    if (S_ISLNK(st.st_mode)) {
        if (!force)
            throw tool_error("not removing " + file +
                             ": a symbolic link, not a stream; --force removes the link (never what it points to)");
    } else if (!S_ISREG(st.st_mode)) {
        throw tool_error("not removing " + file +
                         ": not a regular file, so no stream's backing file: remove or rename it with the usual tools");
    } else {
        // Stays empty when attaching fails under --force, so the in-use test below lets the
        // removal through unchecked.
        std::string in_use;
        try {
            // users_of returns a string of its own, so nothing of the ring is needed after this
            // statement.
            in_use = users_of(*TUSEMMAPRINGBUF::ATTACH(stream.c_str(), false));
        } catch (const std::exception& e) {
            if (!force)
                throw tool_error(std::string(e.what()) +
                                 "; cannot tell whether it is in use, so not removed (--force removes it unchecked)");
        }
        if (!in_use.empty() && !force)
            throw tool_error(
                "not removing " + file + ": in use, " + in_use +
                " (--force removes it anyway: they keep the removed file, and later openers make a new stream)");
    }
    // Passes on the identity taken before the checks, so what they found out is applied to the
    // same file.
    unlink_checked(file, st);
    std::printf("removed %s\n", file.c_str());
}

}  // namespace

command add_rm(CLI::App& app) {
    auto options = std::make_shared<rm_options>();
    CLI::App* sub = app.add_subcommand("rm", "Remove streams that nobody uses");
    sub->footer(
        "Removes the backing file of each NAME when no live process holds a reader slot of it, and says so. "
        "A stream in use, a file that cannot be checked (another user's, or no stream region) and a symbolic "
        "link are refused unless --force is given; a link is then removed itself, never what it points to. "
        "Exits 1 if any NAME was not removed. Removing is the safe way to get rid of a stream: a process that "
        "still maps the file keeps it until it closes, whereas cutting the file (cp over it, truncate, > file) "
        "kills every such process with SIGBUS.");
    add_stream_name_help(*sub);
    sub->add_option("NAME", options->names, "the streams to remove")->required();
    sub->add_flag("--force", options->force, "remove even a stream in use, or one that cannot be checked");
    return {sub, [options] {
                // One failure sets the status for the whole command, but the names after it are
                // still tried.
                int status = EXIT_DONE;
                for (const std::string& name : options->names) {
                    try {
                        remove_stream(name, options->force);
                    } catch (const std::exception& e) {
                        // stdout may be buffered while stderr is not; flushing first keeps the
                        // "removed" lines ahead of this error when both go to the same place.
                        std::fflush(stdout);
                        std::fprintf(stderr, "quorvel rm: %s\n", e.what());
                        status = EXIT_FAILED;
                    }
                }
                return status;
            }};
}

}  // namespace quorvel::tool
