// Writing XDF: chunks built in memory, and a file that takes them whole.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "xdf_format.h"

namespace quorvel::xdf {

// Appends the width byte and the narrowest little-endian length for N.
void append_length(std::string& out, uint64_t n);

// One whole chunk: the length field, the tag and CONTENT (which, for tags
// that have one, starts with the stream id: see with_stream_id).
std::string chunk(tag t, std::string_view content);
// The stream id's four bytes followed by BODY.
std::string with_stream_id(uint32_t stream_id, std::string_view body);

std::string file_header_chunk(std::string_view xml);
std::string stream_header_chunk(uint32_t stream_id, std::string_view xml);
std::string stream_footer_chunk(uint32_t stream_id, std::string_view xml);
std::string clock_offset_chunk(uint32_t stream_id, double collection_time, double offset);
std::string boundary_chunk();

// Samples of one stream, gathered into the body of a Samples chunk: each
// with its time stamp, then its values as stored (VALUE_BYTES per sample,
// already in the stream's channel format).
class samples_builder {
public:
    explicit samples_builder(uint32_t stream_id) : stream_id_(stream_id) {}
    void add(double stamp, const void* values, size_t value_bytes);
    size_t count() const { return count_; }
    size_t bytes() const { return body_.size(); }
    bool empty() const { return count_ == 0; }
    // The whole Samples chunk of what was added; starts again empty.
    std::string take_chunk();

private:
    uint32_t stream_id_;
    size_t count_ = 0;
    std::string body_;  // the samples, after the count
};

// A failure of the recording file: the file name and why.
class file_error : public std::runtime_error {
public:
    file_error(int code, const std::string& what) : std::runtime_error(what), code_(code) {}
    int code() const { return code_; }  // errno

private:
    int code_;
};

// The recording file, taking whole chunks. A chunk goes in so that a process
// killed at any moment leaves the file readable up to the last whole chunk:
// all of it but its first byte is written past the end, then that first byte
// (a one-byte write the kernel cannot cut). Until then the file ends in a 0
// where a length's width belongs, which readers take for the end (the kernel
// may cut a write of several pages between two of them when the process is
// killed, so one write of a long chunk would not be enough). A write that
// fails (a full disk) is undone, cutting the file back to its last whole
// chunk, and then thrown.
class chunk_file {
public:
    // Creates PATH (refused if it exists, unless REPLACE) and writes the
    // magic. Throws file_error.
    chunk_file(const std::string& path, bool replace);
    // Opens an existing file to append whole chunks at END (repair).
    chunk_file(const std::string& path, uint64_t end);
    ~chunk_file();
    chunk_file(const chunk_file&) = delete;
    chunk_file& operator=(const chunk_file&) = delete;

    // Appends whole chunks (one or several, back to back).
    void append(std::string_view chunks);
    // Puts everything appended on the disk (fdatasync).
    void sync();
    uint64_t size() const { return end_; }
    const std::string& path() const { return path_; }

private:
    void write_at(const char* data, size_t size, uint64_t offset);
    std::string path_;
    int fd_ = -1;
    uint64_t end_ = 0;  // the end of the last whole chunk
};

// Creates PATH for writing with O_EXCL | O_NOFOLLOW, so that a name that
// exists in any form, a symbolic link included, is refused and nothing is
// written through a link planted under it; with REPLACE, what is there (a
// link itself, never what it points to) is removed first. The descriptor,
// or -1 with errno.
int create_new_file(const std::string& path, bool replace);

// A file made beside a recording, out of sight until it is whole: an
// unnamed file (O_TMPFILE) in PATH's directory that publish() links to PATH,
// refusing a PATH that exists in any form, a symbolic link included. Where
// the file system makes no unnamed files, PATH itself is made with O_EXCL |
// O_NOFOLLOW and removed again unless published. Throws file_error.
class file_beside {
public:
    explicit file_beside(std::string path);
    ~file_beside();
    file_beside(const file_beside&) = delete;
    file_beside& operator=(const file_beside&) = delete;

    // Takes BYTES of the disk for the file now, so that writing them cannot
    // fail for want of room (ENOSPC here, before a byte is written).
    void reserve(uint64_t bytes);
    void write(std::string_view bytes);
    // SIZE bytes of the open file FROM, from its start.
    void copy_from(int from, uint64_t size);
    // Puts it on the disk and under its name.
    void publish();
    const std::string& path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
    bool named_ = false;  // made under PATH already (no O_TMPFILE)
    bool published_ = false;
    uint64_t written_ = 0;
};

// Throws file_error(ENOSPC) unless the file system of PATH's directory has
// BYTES free for WHAT (words for the message).
void need_room(const std::string& path, uint64_t bytes, const std::string& what);

}  // namespace quorvel::xdf
