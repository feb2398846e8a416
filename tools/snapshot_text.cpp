/*
 * Escapes control bytes one by one: a newline becomes the four characters \x0a, while bytes from
 * 0x80 up pass unchanged.
 */
#include "snapshot_text.h"

#include <cstdio>

namespace quorvel::tool {

std::string printable(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // Unsigned, because a negative char would pass the test below 0x20 and UTF-8 bytes would be
    // escaped too.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace quorvel::tool
