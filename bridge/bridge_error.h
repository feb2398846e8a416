// A bridge that cannot be set up: a stream that cannot be opened, an
// endpoint that cannot be bound or reached, a publisher that refuses. The
// text says what and why in one line.
#pragma once

#include <stdexcept>

namespace quorvel::bridge {

class bridge_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace quorvel::bridge
