// The files of the page, built into the program so that it serves the same
// page wherever it is run from: the page's own files and the chart library
// that the build fetched.
#pragma once

#include <span>
#include <string_view>

namespace quorvel::viewer {

struct page_file {
    std::string_view path;          // as requested: "/", "/viewer.js", ...
    std::string_view content_type;  // every file is UTF-8 text
    std::string_view body;
};

// Every file the server serves; nothing else is served.
std::span<const page_file> page_files();

}  // namespace quorvel::viewer
