/*
 * Encodes XDF chunks as byte strings and puts such bytes on disk, so that a write cut short can be
 * told from a finished one. The encoders touch no file: each body gets its stream id where it has
 * one, then chunk() puts the length and tag in front. chunk_file grows a recording in place, with
 * end_ marking where the last complete append stopped. file_beside fills a separate file instead:
 * reserve if wanted, then write or copy_from, then publish; destroyed without publish, it leaves
 * nothing under its name.
 */
#include "xdf_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace quorvel::xdf {

namespace {

template <typename T>
void append_le(std::string& out, T value) {
    char bytes[sizeof value];
    std::memcpy(bytes, &value, sizeof value);  // little-endian machine: xdf_format.h
    out.append(bytes, sizeof value);
}

}  // namespace

// Writes one byte giving the width, then N in the narrowest form width_for picked: 1, 4 or 8
// bytes. Chunk lengths and sample counts both take this form.
void append_length(std::string& out, uint64_t n) {
    const uint8_t width = width_for(n);
    out.push_back(static_cast<char>(width));
    if (width == WIDTH_1)
        out.push_back(static_cast<char>(n));
    else if (width == WIDTH_4)
        append_le(out, static_cast<uint32_t>(n));
    else
        append_le(out, n);
}

// The length counts the tag and the content but not itself. A clock offset has 4 bytes of stream
// id and 16 of record, so with the 2 of the tag its length field says 22.
std::string chunk(tag t, std::string_view content) {
    std::string out;
    out.reserve(MAX_LENGTH_FIELD + TAG_BYTES + content.size());
    append_length(out, TAG_BYTES + content.size());
    append_le(out, static_cast<uint16_t>(t));
    out.append(content);
    return out;
}

std::string with_stream_id(uint32_t stream_id, std::string_view body) {
    std::string out;
    out.reserve(STREAM_ID_BYTES + body.size());
    append_le(out, stream_id);
    out.append(body);
    return out;
}

std::string file_header_chunk(std::string_view xml) { return chunk(tag::file_header, xml); }

std::string stream_header_chunk(uint32_t stream_id, std::string_view xml) {
    return chunk(tag::stream_header, with_stream_id(stream_id, xml));
}

std::string stream_footer_chunk(uint32_t stream_id, std::string_view xml) {
    return chunk(tag::stream_footer, with_stream_id(stream_id, xml));
}

std::string clock_offset_chunk(uint32_t stream_id, double collection_time, double offset) {
    // The record goes out byte for byte, so its layout in memory is the layout in the file: a
    // field added or moved there changes the format.
    const clock_offset_record record{collection_time, offset};
    return chunk(tag::clock_offset,
                 with_stream_id(stream_id, std::string_view(reinterpret_cast<const char*>(&record), sizeof record)));
}

std::string boundary_chunk() {
    return chunk(tag::boundary,
                 std::string_view(reinterpret_cast<const char*>(BOUNDARY_UUID.data()), BOUNDARY_UUID.size()));
}

// VALUE_BYTES covers the whole sample, every channel of it, since each call counts as one sample.
// The stamp is written out each time, never left for a reader to derive.
void samples_builder::add(double stamp, const void* values, size_t value_bytes) {
    body_.push_back(static_cast<char>(STAMP_FOLLOWS));
    append_le(body_, stamp);
    body_.append(static_cast<const char*>(values), value_bytes);
    ++count_;
}

// The sample count stands before the samples and is known only now, which is why body_ is gathered
// apart. The builder is left empty for the same stream; with nothing added, the chunk holds a
// count of 0.
std::string samples_builder::take_chunk() {
    std::string content;
    content.reserve(STREAM_ID_BYTES + MAX_LENGTH_FIELD + body_.size());
    append_le(content, stream_id_);
    append_length(content, count_);
    content.append(body_);
    body_.clear();
    count_ = 0;
    return chunk(tag::samples, content);
}

// Returns the descriptor, or -1 with errno set. Replacing removes the name and creates a new file
// rather than truncating the old one, so a symbolic link goes and its target stays untouched. The
// second open is exclusive too: a name that reappears in between gives EEXIST.
int create_new_file(const std::string& path, bool replace) {
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0 && errno == EEXIST && replace) {
        struct stat st {};
        // A directory stays, and is refused as it is.
        if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::unlink(path.c_str()) != 0) return -1;
        fd = ::open(path.c_str(), flags, 0644);
    }
    return fd;
}

chunk_file::chunk_file(const std::string& path, bool replace) : path_(path) {
    fd_ = create_new_file(path, replace);
    if (fd_ < 0) {
        // Saved first, because building the message may change errno.
        const int error = errno;
        if (error == EEXIST)
            throw file_error(error, path + " exists already; give --force to replace it, or choose another name");
        throw file_error(error, "cannot create " + path + ": " + std::strerror(error));
    }
    // The destructor does not run when a constructor throws, so the descriptor and the new file
    // are cleared up here.
    try {
        append(MAGIC);
    } catch (...) {
        ::close(fd_);
        ::unlink(path.c_str());
        throw;
    }
}

// Continues an existing file. END must be where a whole chunk ends: everything after it is cut
// off, and the next append starts there.
chunk_file::chunk_file(const std::string& path, uint64_t end) : path_(path), end_(end) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd_ < 0) throw file_error(errno, "cannot open " + path + ": " + std::strerror(errno));
    if (::ftruncate(fd_, static_cast<off_t>(end)) != 0) {
        const int error = errno;
        ::close(fd_);
        throw file_error(error, "cannot cut " + path + " back to its last whole chunk: " + std::strerror(error));
    }
}

chunk_file::~chunk_file() {
    if (fd_ >= 0) ::close(fd_);
}

void chunk_file::write_at(const char* data, size_t size, uint64_t offset) {
    while (size > 0) {
        const ssize_t wrote = ::pwrite(fd_, data, size, static_cast<off_t>(offset));
        if (wrote < 0 && errno == EINTR) continue;
        // A write of 0 bytes is taken as a full disk; retrying it could loop forever. The error is
        // read before ftruncate, which may overwrite errno.
        if (wrote <= 0) {
            const int error = wrote < 0 ? errno : ENOSPC;
            // Back to the last whole chunk; a shorter file always fits.
            (void)!::ftruncate(fd_, static_cast<off_t>(end_));
            throw file_error(error, "cannot write " + path_ + ": " + std::strerror(error) +
                                        "; the file holds every chunk before this one (" + std::to_string(end_) +
                                        " bytes)");
        }
        data += wrote;
        size -= static_cast<size_t>(wrote);
        offset += static_cast<uint64_t>(wrote);
    }
}

// With end_ at 100 and 30 bytes to add, bytes 101 to 129 are written first, then byte 100, then
// end_ becomes 130. A process killed in between leaves a zero at 100, which is no valid length
// width, so a reader stops there. Chunks passed in one call share that one first byte and so count
// together.
void chunk_file::append(std::string_view chunks) {
    if (chunks.empty()) return;
    // Everything after the first byte, then the first byte: see the class.
    if (chunks.size() > 1) write_at(chunks.data() + 1, chunks.size() - 1, end_ + 1);
    write_at(chunks.data(), 1, end_);
    // Moved only once both writes are through; after a failure the next append starts at the same
    // place.
    end_ += chunks.size();
}

void chunk_file::sync() {
    if (::fdatasync(fd_) != 0) {
        const int error = errno;
        throw file_error(error, "cannot put " + path_ + " on the disk: " + std::strerror(error));
    }
}

namespace {

// "a.xdf" gives ".", "/a.xdf" gives "/", and "/data/a.xdf" gives "/data".
std::string directory_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

[[noreturn]] void fail_on(const std::string& path, int error, const std::string& doing) {
    if (error == EEXIST)
        throw file_error(error, path + " exists already (as a file or a link): move it away, then try again");
    throw file_error(error, "cannot " + doing + " " + path + ": " + std::strerror(error));
}

}  // namespace

file_beside::file_beside(std::string path) : path_(std::move(path)) {
    // Unnamed, in the directory of the final name, because a hard link cannot cross file systems.
    fd_ = ::open(directory_of(path_).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
    if (fd_ >= 0) return;
    // No unnamed files here (EOPNOTSUPP, EISDIR on old kernels): the name at once.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd_ < 0) fail_on(path_, errno, "create");
    named_ = true;
}

// An unnamed file vanishes with its last descriptor; one created under its name must be removed
// unless it was published.
file_beside::~file_beside() {
    if (fd_ >= 0) ::close(fd_);
    if (named_ && !published_) ::unlink(path_.c_str());
}

void file_beside::reserve(uint64_t bytes) {
    if (bytes == 0) return;
    // posix_fallocate returns its error and does not set errno. It also grows the file to BYTES,
    // which publish trims again.
    const int error = ::posix_fallocate(fd_, 0, static_cast<off_t>(bytes));
    if (error == 0) return;
    if (error == ENOSPC)
        throw file_error(error,
                         "no room for " + path_ + " (" + std::to_string(bytes) + " bytes): " + std::strerror(error));
    // A file system that cannot reserve (EOPNOTSUPP) still takes the writes.
    if (error != EOPNOTSUPP && error != EINVAL) fail_on(path_, error, "make room for");
}

void file_beside::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t wrote = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(written_));
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) fail_on(path_, wrote < 0 ? errno : ENOSPC, "write");
        bytes.remove_prefix(static_cast<size_t>(wrote));
        written_ += static_cast<uint64_t>(wrote);
    }
}

// Reads FROM by offset, starting at 0, and leaves its file position alone; the bytes land after
// what was written before. A source that ends before SIZE is an EIO, not a short copy.
void file_beside::copy_from(int from, uint64_t size) {
    std::vector<char> block(1 << 20);
    for (uint64_t at = 0; at < size;) {
        const ssize_t got =
            ::pread(from, block.data(), std::min<uint64_t>(block.size(), size - at), static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) fail_on(path_, got < 0 ? errno : EIO, "copy into");
        write(std::string_view(block.data(), static_cast<size_t>(got)));
        at += static_cast<uint64_t>(got);
    }
}

// The order matters: trim, flush, and only then link the name, so an unnamed file appears under
// its name with its contents already on the disk.
void file_beside::publish() {
    // Whatever was reserved beyond the bytes written goes.
    if (::ftruncate(fd_, static_cast<off_t>(written_)) != 0) fail_on(path_, errno, "end");
    if (::fsync(fd_) != 0) fail_on(path_, errno, "put on the disk");
    if (!named_) {
        // linkat refuses an existing name, a symbolic link included, and
        // never follows one.
        const std::string self = "/proc/self/fd/" + std::to_string(fd_);
        // AT_SYMLINK_FOLLOW applies to the /proc entry, itself a link, and leads to the open file.
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path_.c_str(), AT_SYMLINK_FOLLOW) != 0)
            fail_on(path_, errno, "name");
    }
    published_ = true;
}

// An early check that reserves nothing: space can still go before the writes. It counts the blocks
// open to ordinary users, so 1000 blocks of 4096 bytes make 4096000 free.
void need_room(const std::string& path, uint64_t bytes, const std::string& what) {
    struct statvfs disk {};
    if (::statvfs(directory_of(path).c_str(), &disk) != 0) return;  // the writes will tell
    const uint64_t free = static_cast<uint64_t>(disk.f_bavail) * disk.f_frsize;
    if (free >= bytes) return;
    throw file_error(ENOSPC, "no room for " + what + ": it needs " + std::to_string(bytes) + " bytes, the disk of " +
                                 path + " has " + std::to_string(free) + " free: " + std::strerror(ENOSPC));
}

}  // namespace quorvel::xdf
