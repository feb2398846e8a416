// A page's request, as the server takes it from the text the page sent:
// which streams to show, which of their channels, and over what window.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::viewer {

struct stream_request {
    std::string name;
    std::vector<uint32_t> channels;
    bool spectrum = false;  // the page shows its spectrum
};

// A span of time on the server's clock, [from_ms, to_ms).
struct time_span {
    double from_ms = 0;
    double to_ms = 0;
};

struct page_request {
    uint32_t number = 0;
    uint32_t window_ms = 0;
    uint32_t columns = 0;
    // A page zoomed into a span asks for its columns alone, in place of the
    // window up to now.
    std::optional<time_span> span;
    std::vector<stream_request> streams;

    double column_ms() const { return (span ? span->to_ms - span->from_ms : static_cast<double>(window_ms)) / columns; }
};

// What a page said: a new request, or how many DATA frames it took in.
struct page_message {
    std::optional<page_request> request;
    uint32_t taken = 0;
};

// A message from a page that is neither (frame_layout.h gives the forms and the
// limits); the server closes that page's connection.
class bad_request : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads TEXT as a request or a count of frames taken. Throws bad_request
// saying what is wrong. Names are not checked against the streams offered
// here: the server leaves out those it does not offer.
page_message parse_message(std::string_view text);

}  // namespace quorvel::viewer
