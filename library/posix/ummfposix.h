// Platform services of the stream library on Linux: mapping a backing file,
// releasing the mapping, and the machine-wide millisecond clock.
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

// Maps SIZE bytes of the existing file MMFILENAME shared and read/write, and
// stores the open descriptor in HMMF. Refuses (region_error) a symbolic link,
// anything that is not a regular file, a file owned by another user than the
// effective user, and a file shorter than SIZE: a store past the end of a
// file raises SIGBUS, and a name in a world-writable directory that somebody
// else made must never redirect our stores. Never creates the file. On
// failure nothing stays open.
void* MAP(const std::string& MMFILENAME, uint32_t SIZE, int& HMMF);

// Opens the existing backing file for MAP's checks and returns the
// descriptor and the file's size; read-only when WRITABLE is false. Throws
// region_error as MAP does.
int open_backing_file(const std::string& MMFILENAME, bool WRITABLE, uint64_t& FILE_SIZE);

// Maps SIZE bytes of FD from offset 0, shared; throws region_error.
void* map_view(int FD, uint32_t SIZE, bool WRITABLE, const std::string& MMFILENAME);

// Unmaps the view and closes the descriptor; results are ignored.
void UNMAP(void* HMAP, uint32_t SIZE, int HMMF);

// Creates the backing file MMFILENAME holding HEADER (the laid-out region
// header) followed by NODE_BLOCKS * NODESIZE zero bytes, all of them
// allocated, readable and writable by the owner only. The file is built
// unnamed (O_TMPFILE, or a hidden temporary name where the file system has
// none) in the same directory and published with a link, so no opener ever
// sees a half-made file. Returns false, having changed nothing,
// when the name was taken meanwhile (by another creator, or by a directory);
// throws region_error when the file cannot be made.
bool create_backing_file(const std::string& MMFILENAME, const void* HEADER, uint32_t HEADER_SIZE,
                         uint32_t NODESIZE, uint32_t NODE_BLOCKS);

// How a sleep on a shared word ended: woken by wake_word_sleepers (or for a
// reason the caller cannot see), changed (the word no longer held the value
// expected when the sleep began), timed out, or interrupted by a signal.
enum class word_wait { woken, changed, timed_out, interrupted };

// Sleeps while the shared word WORD (in a MAP_SHARED mapping) holds EXPECTED,
// at most TIMEOUT_NS: a futex wait that any process mapping the same file
// ends with wake_word_sleepers.
word_wait sleep_on_word(uint32_t* WORD, uint32_t EXPECTED, int64_t TIMEOUT_NS) noexcept;
// Wakes every sleeper on WORD.
void wake_word_sleepers(uint32_t* WORD) noexcept;

// Milliseconds of CLOCK_MONOTONIC, truncated, low 32 bits.
uint32_t timestamp_ms() noexcept;

}  // namespace quorvel
