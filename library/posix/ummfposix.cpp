#include "posix/ummfposix.h"

#include <fcntl.h>
#include <pwd.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace quorvel {

namespace {

std::string errno_text(int error_number) { return std::strerror(error_number); }

[[noreturn]] void fail(int error_number, const std::string& step, const std::string& file) {
    throw region_error(error_number, step + " " + file + ": " + errno_text(error_number));
}

std::string directory_of(const std::string& file) {
    auto slash = file.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return file.substr(0, slash);
}

bool write_all(int fd, const void* data, size_t size, off_t offset) {
    auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::pwrite(fd, bytes, size, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes += n;
        size -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

}  // namespace

namespace {

// The directory a backing file lives in, as the acceptance rules see it.
struct directory_facts {
    bool others_may_write = false;  // e.g. /tmp: anyone may plant a name there
    bool sticky = false;            // e.g. /tmp: only a file's owner (or root) may remove it
    bool group_may_write = false;
    gid_t group = 0;
    bool group_is_callers = false;  // the directory's group is one of ours
};

bool caller_has_group(gid_t group) {
    if (group == ::getegid()) return true;
    const int count = ::getgroups(0, nullptr);
    if (count <= 0) return false;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    const int got = ::getgroups(count, groups.data());
    return got > 0 && std::find(groups.begin(), groups.begin() + got, group) != groups.begin() + got;
}

directory_facts facts_of(const struct stat& directory) {
    directory_facts facts;
    facts.others_may_write = (directory.st_mode & S_IWOTH) != 0;
    facts.sticky = (directory.st_mode & S_ISVTX) != 0;
    facts.group_may_write = (directory.st_mode & S_IWGRP) != 0;
    facts.group = directory.st_gid;
    facts.group_is_callers = caller_has_group(directory.st_gid);
    return facts;
}

// Opens the directory of FILE for looking up the file in it, so that the
// directory whose mode decides is the one the file is found in.
int open_directory_of(const std::string& file, struct stat& st) {
    const std::string directory = directory_of(file);
    int fd = ::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fail(errno, "cannot open the directory of", file);
    if (::fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        fail(e, "cannot stat the directory of", file);
    }
    return fd;
}

std::string file_part_of(const std::string& file) {
    auto slash = file.rfind('/');
    return slash == std::string::npos ? file : file.substr(slash + 1);
}

// The account name of UID, for a message; "uid N" when it has none.
std::string account_of(uid_t uid) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr && entry.pw_name)
        return entry.pw_name;
    return "uid " + std::to_string(uid);
}

std::string octal_mode(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Why FILE (stat ST) in a directory with FACTS must not be used, or empty
// when it may: the whole acceptance rule for backing files.
//  - Only regular files.
//  - A file of the effective user, anywhere.
//  - In a directory that others may write to (such as /tmp), nothing else:
//    a name there that somebody else made must never redirect our stores.
//  - In a directory others may not write to, also a file of another owner
//    when the directory's group is one of the caller's groups and the file
//    belongs to that group with read and write for it: a directory the
//    members of a group share on purpose.
// Each reason ends with the way out. Sets CODE to the errno it stands for.
std::string refusal_of(const struct stat& st, const directory_facts& facts, int& code) {
    if (S_ISDIR(st.st_mode)) {
        code = EISDIR;
        return "not a regular file but a directory: remove or rename it";
    }
    if (!S_ISREG(st.st_mode)) {
        code = EINVAL;
        return "not a regular file: remove or rename it";
    }
    if (st.st_uid == ::geteuid()) return {};
    const std::string owner = "owned by another user (uid " + std::to_string(st.st_uid) + ")";
    code = EPERM;
    // In a sticky directory (such as /tmp) nobody else can remove it: say who can.
    if (facts.others_may_write && facts.sticky)
        return owner +
               " in a directory that others may write to, where only your own files are used: only its "
               "owner (" +
               account_of(st.st_uid) + "), or root with quorvel rm --force, can remove it";
    if (facts.others_may_write)
        return owner +
               " in a directory that others may write to, where only your own files are used: "
               "remove it (quorvel rm --force) or ask its owner (" +
               account_of(st.st_uid) + ") to";
    if (!facts.group_is_callers)
        return owner + ", and the directory's group (gid " + std::to_string(facts.group) +
               ") is not one of yours: ask to be made a member of it, or ask the file's owner to remove it";
    if (st.st_gid != facts.group)
        return owner + " of group " + std::to_string(st.st_gid) + ", not of the directory's group " +
               std::to_string(facts.group) + ": its owner runs chgrp " + std::to_string(facts.group) +
               " on it, or removes it";
    constexpr mode_t GROUP_RW = S_IRGRP | S_IWGRP;
    if ((st.st_mode & GROUP_RW) != GROUP_RW)
        return owner + " with mode " + octal_mode(st.st_mode) +
               ", which its group may not read and write: its owner runs chmod g+rw on it, or removes it";
    return {};
}

}  // namespace

int open_backing_file(const std::string& file, bool writable, uint64_t& file_size) {
    struct stat directory {};
    const int directory_fd = open_directory_of(file, directory);
    const std::string name = file_part_of(file);
    // O_NOFOLLOW: a link planted under our name is refused, not followed.
    // O_NONBLOCK: a FIFO planted there must not hang the opener.
    const int fd =
        ::openat(directory_fd, name.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    const int open_errno = errno;
    struct stat st {};
    const int stat_result =
        fd >= 0 ? ::fstat(fd, &st) : ::fstatat(directory_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    const int stat_errno = errno;
    ::close(directory_fd);
    int code = 0;
    std::string refusal;
    if (stat_result == 0 && S_ISLNK(st.st_mode)) {
        code = ELOOP;
        refusal = "a symbolic link, and links are never followed: remove the link";
    } else if (stat_result == 0) {
        // Also when the open failed (say, no permission): the rule says why.
        refusal = refusal_of(st, facts_of(directory), code);
    }
    if (!refusal.empty()) {
        if (fd >= 0) ::close(fd);
        throw region_error(code, "refusing " + file + ": " + refusal);
    }
    if (fd < 0) fail(open_errno, "cannot open", file);
    if (stat_result != 0) {
        ::close(fd);
        fail(stat_errno, "cannot stat", file);
    }
    file_size = static_cast<uint64_t>(st.st_size);
    return fd;
}

namespace {

// Who may use a new backing file: its owner only, or, in a directory that a
// group shares (its group may write to it, others may not, and the creator
// may give a file that group), also that group, so that the group's members
// accept it. A directory its group may not write to is nobody's shared
// place: there a new file stays its owner's, as in /tmp.
struct new_file_access {
    mode_t mode = S_IRUSR | S_IWUSR;
    gid_t group = static_cast<gid_t>(-1);  // -1: as created
};

new_file_access access_for_new_file(const std::string& file) {
    struct stat directory {};
    ::close(open_directory_of(file, directory));
    const directory_facts facts = facts_of(directory);
    new_file_access access;
    if (facts.group_may_write && !facts.others_may_write && (facts.group_is_callers || ::geteuid() == 0)) {
        access.mode = S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP;
        access.group = facts.group;
    }
    return access;
}

// Fills a new backing file: all of its blocks, the laid-out header, its
// group and mode. Throws region_error; the caller still owns FD.
void fill_new_file(int fd, const std::string& file, const void* header, uint32_t header_size, uint32_t node_size,
                   uint32_t node_blocks, const new_file_access& access) {
    const off_t length = static_cast<off_t>(header_size) + static_cast<off_t>(node_size) * node_blocks;
    // Real blocks, not a sparse file: a full disk must fail here, not raise
    // SIGBUS in some reader's store months later.
    if (int e = ::posix_fallocate(fd, 0, length); e != 0) fail(e, "cannot allocate", file);
    if (!write_all(fd, header, header_size, 0)) fail(errno, "cannot write", file);
    if (access.group != static_cast<gid_t>(-1) && ::fchown(fd, static_cast<uid_t>(-1), access.group) != 0)
        fail(errno, "cannot give the directory's group to", file);
    // After the group: a change of group may clear mode bits.
    if (::fchmod(fd, access.mode) != 0) fail(errno, "cannot set the mode of", file);
}

// Gives the unnamed file FD the name FILE: through /proc where it is
// mounted, else by the descriptor itself (which needs privilege on older
// kernels). 0, or -1 with errno.
int link_unnamed(int fd, const std::string& file) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, file.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    if (errno != ENOENT) return -1;
    return ::linkat(fd, "", AT_FDCWD, file.c_str(), AT_EMPTY_PATH);
}

// Where a new backing file could be published, and how it went.
enum class publication { published, name_taken, not_here };

// The first way: an unnamed file (O_TMPFILE) in DIRECTORY, filled, then
// given its name with a link. A creator killed before the link leaves
// nothing behind. not_here where the file system has no unnamed files, or
// nothing can name one (no /proc, no privilege).
publication publish_unnamed(const std::string& directory, const std::string& file, const void* header,
                            uint32_t header_size, uint32_t node_size, uint32_t node_blocks,
                            const new_file_access& access) {
    const int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) {
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return publication::not_here;
        fail(errno, "cannot create a backing file beside", file);
    }
    try {
        fill_new_file(fd, file, header, header_size, node_size, node_blocks, access);
    } catch (...) {
        ::close(fd);
        throw;
    }
    const int linked = link_unnamed(fd, file);
    const int e = errno;
    ::close(fd);
    if (linked == 0) return publication::published;
    if (e == EEXIST) return publication::name_taken;
    if (e == ENOENT || e == EPERM || e == EACCES) return publication::not_here;
    fail(e, "cannot create", file);
}

// The second way, where there are no unnamed files: a hidden temporary name
// in DIRECTORY, filled, linked under the stream's name, then unlinked. A
// creator killed meanwhile leaves a ".quorvel-" file, which list skips.
publication publish_named_temporary(const std::string& directory, const std::string& file, const void* header,
                                    uint32_t header_size, uint32_t node_size, uint32_t node_blocks,
                                    const new_file_access& access) {
    std::string pattern = directory + "/.quorvel-XXXXXX";
    std::vector<char> temp(pattern.begin(), pattern.end());
    temp.push_back('\0');
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) fail(errno, "cannot create a backing file beside", file);
    try {
        fill_new_file(fd, file, header, header_size, node_size, node_blocks, access);
    } catch (...) {
        ::close(fd);
        ::unlink(temp.data());
        throw;
    }
    ::close(fd);
    const bool published = ::link(temp.data(), file.c_str()) == 0;
    const int e = errno;
    ::unlink(temp.data());
    if (!published && e != EEXIST) fail(e, "cannot create", file);
    return published ? publication::published : publication::name_taken;
}

}  // namespace

bool create_backing_file(const std::string& file, const void* header, uint32_t header_size, uint32_t node_size,
                         uint32_t node_blocks) {
    const std::string directory = directory_of(file);
    const new_file_access access = access_for_new_file(file);
    // A link never replaces: of several creators exactly one publishes, and
    // the others open what it published.
    publication done = publish_unnamed(directory, file, header, header_size, node_size, node_blocks, access);
    if (done == publication::not_here)
        done = publish_named_temporary(directory, file, header, header_size, node_size, node_blocks, access);
    return done == publication::published;
}

// Shared futexes (not FUTEX_PRIVATE_FLAG): the kernel keys them by the file
// and offset, so sleepers and wakers in different processes meet.
word_wait sleep_on_word(uint32_t* word, uint32_t expected, int64_t timeout_ns) noexcept {
    if (timeout_ns <= 0) return word_wait::timed_out;
    timespec timeout{};
    timeout.tv_sec = static_cast<time_t>(timeout_ns / 1'000'000'000);
    timeout.tv_nsec = static_cast<long>(timeout_ns % 1'000'000'000);
    if (::syscall(SYS_futex, word, FUTEX_WAIT, expected, &timeout, nullptr, 0) == 0) return word_wait::woken;
    switch (errno) {
        case ETIMEDOUT: return word_wait::timed_out;
        case EINTR: return word_wait::interrupted;
        default: return word_wait::changed;  // EAGAIN: the word had moved already
    }
}

void wake_word_sleepers(uint32_t* word) noexcept {
    ::syscall(SYS_futex, word, FUTEX_WAKE, INT32_MAX, nullptr, nullptr, 0);
}

uint32_t timestamp_ms() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Seconds times 1000 stays in 64 bits for 584 million years of uptime.
    uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

}  // namespace quorvel
