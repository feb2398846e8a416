// The one error type of the stream library's C++ core. Every failure that
// reaches the C interface carries the errno value the interface reports for
// it, and, in what(), which step failed on what.
#pragma once

#include <stdexcept>
#include <string>

namespace quorvel {

class stream_error : public std::runtime_error {
public:
    stream_error(int code, const std::string& what) : std::runtime_error(what), code(code) {}
    int code;  // an errno value, never 0
};

}  // namespace quorvel
