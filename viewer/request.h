// A page's request, as the server takes it from the text the page sent:
// which streams to show, which of their channels, and over what window.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::viewer {

struct stream_request {
    std::string name;
    std::vector<uint32_t> channels;
};

struct page_request {
    uint32_t number = 0;
    uint32_t window_ms = 0;
    uint32_t columns = 0;
    std::vector<stream_request> streams;

    double column_ms() const { return static_cast<double>(window_ms) / columns; }
};

// A message from a page that is no request (wire.h gives the form and the
// limits); the server closes that page's connection.
class bad_request : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads TEXT as a request. Throws bad_request saying what is wrong. Names
// are not checked against the streams offered here: the server leaves out
// those it does not offer.
page_request parse_request(std::string_view text);

}  // namespace quorvel::viewer
