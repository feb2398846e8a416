// Arbitrary stream names through ds_Open, under a directory of the target's
// own: separators of both kinds, long names, bytes that are not UTF-8,
// quotes and angle brackets.
//
// Input: the name's bytes, up to the first zero byte. Names with a ".."
// component are skipped: they would reach outside the directory.
//
// Properties: when the open succeeds the default header parses and its
// stream element is named after the part of the name behind the last '/' or
// '\': exactly that part when it is UTF-8 (or a prefix of it, for a name too
// long for the header area), and always well-formed UTF-8 that keeps every
// ASCII byte of that part in order; control characters that XML cannot carry
// stand as their control pictures. A close leaves no descriptor open, and
// no file but the stream's own is ever left in the directory.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "quorvel32.h"
#include "uadmmf.h"
#include "uxmlheader_document.h"

using namespace quorvel;

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

bool has_parent_component(const std::string& path) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (path.compare(start, end - start, "..") == 0 && end - start == 2) return true;
        start = end + 1;
    }
    return false;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        size_t length = 0;
        uint32_t code = 0, minimum = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            length = 2, code = c & 0x1F, minimum = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3, code = c & 0x0F, minimum = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4, code = c & 0x07, minimum = 0x10000;
        } else {
            return false;
        }
        if (i + length > s.size()) return false;
        for (size_t k = 1; k < length; ++k) {
            const unsigned char continuation = static_cast<unsigned char>(s[i + k]);
            if ((continuation & 0xC0) != 0x80) return false;
            code = (code << 6) | (continuation & 0x3F);
        }
        if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

std::string ascii_bytes(std::string_view s) {
    std::string out;
    std::copy_if(s.begin(), s.end(), std::back_inserter(out), [](char c) { return (c & 0x80) == 0; });
    return out;
}

// The name as the header stores it: the control characters XML cannot carry
// as their control pictures, U+FFFE and U+FFFF as U+FFFD.
std::string as_stored(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
            out += "\xE2\x90";
            out += static_cast<char>(0x80 + c);
        } else if (s.substr(i, 3) == "\xEF\xBF\xBE" || s.substr(i, 3) == "\xEF\xBF\xBF") {
            out += "\xEF\xBF\xBD";
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

bool starts_with(std::string_view whole, std::string_view prefix) { return whole.substr(0, prefix.size()) == prefix; }

size_t entries_in(const std::string& directory) {
    size_t n = 0;
    DIR* d = ::opendir(directory.c_str());
    require(d != nullptr);
    while (dirent* e = ::readdir(d)) n += std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0;
    ::closedir(d);
    return n;
}

int lowest_free_descriptor() {
    int fd = ::dup(0);
    ::close(fd);
    return fd;
}

struct Directory {
    std::string path;
    Directory() {
        char pattern[] = "/tmp/quorvel-fuzz-names-XXXXXX";
        require(::mkdtemp(pattern) != nullptr);
        path = pattern;
    }
    ~Directory() { ::rmdir(path.c_str()); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Directory directory;
    const std::string relative(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
    const std::string name = directory.path + "/" + relative;
    const std::string stream = TUSEMMAPRINGBUF::stream_name(name.c_str());
    const std::string file = TUSEMMAPRINGBUF::backing_file_of(stream);
    std::string slashed = name;
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    if (has_parent_component(slashed) || has_parent_component(stream) || has_parent_component(file)) return 0;

    const int free_before = lowest_free_descriptor();
    QVHANDLE h = ds_Open(name.c_str());
    if (h != nullptr) {
        const std::string base = as_stored(name.substr(name.find_last_of("/\\") + 1));
        const pugi::xml_document doc = parse_header(ds_XMLHeader(h));
        const pugi::xml_node element = doc.document_element().find_node(
            [](const pugi::xml_node& n) { return std::string_view(n.name()) == "stream"; });
        require(element && element.attribute("name"));
        const std::string_view stored = element.attribute("name").value();
        require(is_utf8(stored));
        require(starts_with(ascii_bytes(base), ascii_bytes(stored)));
        // Every stored byte escapes to at most 6 in the text; shorter names
        // are never cut.
        const bool fits_whole = base.size() * 6 + 512 < XML_AREA_SIZE;
        if (fits_whole) require(ascii_bytes(stored) == ascii_bytes(base));
        if (is_utf8(base)) require(fits_whole ? stored == base : starts_with(base, stored));
        ds_Close(h);
        require(::unlink(file.c_str()) == 0);
    }
    require(lowest_free_descriptor() == free_before);
    require(entries_in(directory.path) == 0);
    return 0;
}
