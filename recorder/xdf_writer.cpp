/*
 * Encodes chunks as byte strings and writes them so that an interrupted write can be recognised.
 * The chunk functions and samples_builder only build bytes; the caller hands these to
 * chunk_file::append. chunk_file keeps in end_ where the complete data stops, writes there, and
 * cuts back to it when a write fails. Appended data is asked onto the disk only by sync.
 */
#include "xdf_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorvel::xdf {

namespace {

// The type sets how many bytes are written, so callers cast to the width the format wants, as
// chunk does with its two-byte tag.
template <typename T>
void append_le(std::string& out, T value) {
    char bytes[sizeof value];
    std::memcpy(bytes, &value, sizeof value);  // little-endian machine: xdf_format.h
    out.append(bytes, sizeof value);
}

}  // namespace

// The reverse of cursor::length. 200 becomes the bytes 01 C8, and 300 becomes 04 2C 01 00 00,
// since there is no two-byte width.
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

std::string chunk(tag t, std::string_view content) {
    std::string out;
    out.reserve(MAX_LENGTH_FIELD + TAG_BYTES + content.size());
    // The length counts the tag but not itself: 20 bytes of clock offset content give the length
    // 22 and a chunk of 24 bytes.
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

std::string file_header_chunk(std::string_view xml) {
    return chunk(tag::file_header, xml);
}

std::string stream_header_chunk(uint32_t stream_id, std::string_view xml) {
    return chunk(tag::stream_header, with_stream_id(stream_id, xml));
}

std::string stream_footer_chunk(uint32_t stream_id, std::string_view xml) {
    return chunk(tag::stream_footer, with_stream_id(stream_id, xml));
}

std::string clock_offset_chunk(uint32_t stream_id, double collection_time, double offset) {
    // Copied as it lies in memory, which the static_asserts beside the struct allow: two doubles,
    // no padding. The view of this local ends with the call, as with_stream_id copies the bytes.
    const clock_offset_record record{collection_time, offset};
    return chunk(tag::clock_offset,
                 with_stream_id(stream_id, std::string_view(reinterpret_cast<const char*>(&record), sizeof record)));
}

std::string boundary_chunk() {
    return chunk(tag::boundary, std::string_view(reinterpret_cast<const char*>(BOUNDARY_UUID.data()), BOUNDARY_UUID.size()));
}

// value_bytes is the size of the whole sample, all channels together, unlike the field of that
// name in stream_contents. It must equal channel count times value size, or the reader finds the
// chunk too short or too long.
void samples_builder::add(double stamp, const void* values, size_t value_bytes) {
    body_.push_back(static_cast<char>(STAMP_FOLLOWS));
    append_le(body_, stamp);
    body_.append(static_cast<const char*>(values), value_bytes);
    ++count_;
}

// The count stands before the samples but is known only now, so the body is gathered apart and
// joined here. Both are reset, and the builder can go on with the next chunk.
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

chunk_file::chunk_file(const std::string& path, bool replace) : path_(path) {
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (replace ? O_TRUNC : O_EXCL);
    fd_ = ::open(path.c_str(), flags, 0644);
    if (fd_ < 0) {
        const int error = errno;
        if (error == EEXIST)
            throw file_error(error, path + " exists already; give --force to replace it, or choose another name");
        throw file_error(error, "cannot create " + path + ": " + std::strerror(error));
    }
    // The destructor does not run for an object whose constructor throws, so the descriptor is
    // closed by hand. The file is removed too, rather than left without its magic.
    try {
        append(MAGIC);
    } catch (...) {
        ::close(fd_);
        ::unlink(path.c_str());
        throw;
    }
}

// Opens an existing file to go on at END, which must not lie beyond the file's size: ftruncate
// would then lengthen it with zeros.
chunk_file::chunk_file(const std::string& path, uint64_t end) : path_(path), end_(end) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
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
    // pwrite may take fewer bytes than asked, so the rest is tried again from where it stopped.
    while (size > 0) {
        const ssize_t wrote = ::pwrite(fd_, data, size, static_cast<off_t>(offset));
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            // A write of 0 bytes sets no errno and is treated as a full disk; trying again could
            // go on forever.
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

void chunk_file::append(std::string_view chunks) {
    if (chunks.empty()) return;
    // Everything after the first byte, then the first byte: see the class.
    if (chunks.size() > 1) write_at(chunks.data() + 1, chunks.size() - 1, end_ + 1);
    // Until this byte is written its place reads as 0, and the reader stops there. With end_ at 4
    // and 24 bytes to add, bytes 5 to 27 go first, then byte 4. Several chunks passed together are
    // held back by this one byte.
    write_at(chunks.data(), 1, end_);
    // Moved only after both writes, so a failure in either cuts the file back to where it ended
    // before this call.
    end_ += chunks.size();
}

void chunk_file::sync() {
    // Puts the data and the file size on the disk, without waiting for details such as the
    // modification time.
    if (::fdatasync(fd_) != 0) {
        const int error = errno;
        throw file_error(error, "cannot put " + path_ + " on the disk: " + std::strerror(error));
    }
}

}  // namespace quorvel::xdf
