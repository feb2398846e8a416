// The native interface of the marker module, exported from its shared
// library under their C++ (type-decorated) names; the Python wrapper calls
// them.
#pragma once

#include <stdexcept>

#define QUORVEL_BACKEND_API __attribute__((visibility("default")))

// A failure of the marker streamer; what() is the whole, fixed text.
class QUORVEL_BACKEND_API marker_stream_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Starts the marker streamer if it is not running, then writes one marker
// sample whose EVENT is marker. Any 32-bit value is taken as it is. Throws
// marker_stream_error (or, when the writer thread cannot be made,
// boost::thread_resource_error) if the start fails; the next call then starts
// afresh.
QUORVEL_BACKEND_API void send_marker(int marker);

// send_marker(0), then 1.
QUORVEL_BACKEND_API int open_quorvel();
