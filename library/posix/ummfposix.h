// Platform services of the stream library on Linux: which backing files may
// be used, making a new one, and the machine-wide millisecond clock. A mapped
// file itself is a mapped_file (mapped_file.h).
#pragma once

#include <cerrno>
#include <cstdint>
#include <string>

#include "stream_error.h"

namespace quorvel {

// A failure to create, open or map a region. `code` is the errno of the call
// that failed, or the reason a file was refused (ELOOP a symbolic link, EPERM
// another owner's file, EINVAL not a regular file or too short, ...).
class region_error : public stream_error {
public:
    using stream_error::stream_error;
};

// Opens the existing backing file FILE, read-only unless WRITABLE, if
// it is one that may be used, and returns the descriptor and the file's
// size. Never creates it. Refuses (region_error, nothing left open) a
// symbolic link, anything that is not a regular file, and a file of another
// user unless it is shared through its directory; a name in a world-writable
// directory that somebody else made must never redirect our stores. The
// whole rule is in refusal_of() in the .cpp file and in quorvel32.h.
int open_backing_file(const std::string& file, bool writable, uint64_t& file_size);

// Creates the backing file FILE holding HEADER (the laid-out region
// header) followed by NODE_BLOCKS * NODE_SIZE zero bytes, all of them
// allocated, readable and writable by the owner only (or, in a directory a
// group shares, by that group too). The file is built
// unnamed (O_TMPFILE, or a hidden temporary name where the file system has
// none) in the same directory and published with a link, so no opener ever
// sees a half-made file. Returns false, having changed nothing,
// when the name was taken meanwhile (by another creator, or by a directory);
// throws region_error when the file cannot be made.
[[nodiscard]] bool create_backing_file(const std::string& file, const void* header, uint32_t header_size,
                                       uint32_t node_size, uint32_t node_blocks);

// How a sleep on a shared word ended: woken by wake_word_sleepers (or for a
// reason the caller cannot see), changed (the word no longer held the value
// expected when the sleep began), timed out, or interrupted by a signal.
enum class word_wait { woken, changed, timed_out, interrupted };

// Sleeps while the shared word WORD (in a MAP_SHARED mapping) holds EXPECTED,
// at most TIMEOUT_NS: a futex wait that any process mapping the same file
// ends with wake_word_sleepers.
word_wait sleep_on_word(uint32_t* word, uint32_t expected, int64_t timeout_ns) noexcept;
// Wakes every sleeper on WORD.
void wake_word_sleepers(uint32_t* word) noexcept;

// Milliseconds of CLOCK_MONOTONIC, truncated, low 32 bits.
uint32_t timestamp_ms() noexcept;

}  // namespace quorvel
