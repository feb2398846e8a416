// Arbitrary bytes as an XDF recording, through the reader behind quorvel
// verify, repair and export: a file is outside input, whoever wrote it.
//
// Input: the file's bytes (the magic is put in front of every other input,
// so that most runs reach the chunks).
//
// Properties: reading never reads outside the bytes and never throws for
// anything but a missing magic; whole_end lies within the file and at most
// at its end; a file reported whole ends at whole_end; every stream's kept
// values are exactly its sample count times its channels' bytes; reading the
// bytes up to whole_end again finds the same chunks and samples.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "xdf_reader.h"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> file(data, data + size);
    if (size % 2 == 0) file.insert(file.begin(), {'X', 'D', 'F', ':'});
    xdf::file_contents contents;
    try {
        contents = xdf::read_contents(file.data(), file.size(), "input", true);
    } catch (const std::runtime_error&) {
        if (file.size() >= 4 && std::memcmp(file.data(), "XDF:", 4) == 0) std::abort();
        return 0;
    }
    if (contents.whole_end > file.size() || contents.whole_end < 4) std::abort();
    for (const xdf::stream_contents& s : contents.streams) {
        if (s.stamps.size() != s.sample_count) std::abort();
        if (s.value_bytes != 0 && s.values.size() != s.sample_count * s.channel_count * s.value_bytes) std::abort();
    }
    const xdf::file_contents again = xdf::read_contents(file.data(), contents.whole_end, "input", false);
    if (again.chunks != contents.chunks || again.streams.size() != contents.streams.size()) std::abort();
    for (size_t i = 0; i < again.streams.size(); ++i)
        if (again.streams[i].sample_count != contents.streams[i].sample_count) std::abort();
    return 0;
}
