/*
 * Lays out outgoing frames as raw struct bytes in a string, in the host's own byte order. A
 * data_frame starts with its header, grows by add_block() in call order, and ends with finish(),
 * which writes the block count over the zero put there at construction and moves the bytes out.
 */
#include "frames.h"

#include <cstring>
#include <stdexcept>

namespace quorvel::viewer {

std::string list_frame(std::string_view text) {
    const list_frame_header header{FRAME_LIST, static_cast<uint32_t>(text.size())};
    std::string frame(sizeof header, '\0');
    std::memcpy(frame.data(), &header, sizeof header);
    frame.append(text);
    return frame;
}

data_frame::data_frame(uint32_t request, uint32_t flags, double now_ms) {
    const data_frame_header header{FRAME_DATA, request, 0, flags, now_ms};
    append(&header, 1);
}

void data_frame::add_block(const stream_block_header& header, const std::vector<int64_t>& numbers,
                           const std::vector<float>& values, const std::vector<marker_record>& markers) {
    // Widening to size_t keeps the product from wrapping at 32 bits; 2 columns of 3 channels need
    // 12 values. A throw here leaves the frame as it was.
    if (numbers.size() != header.columns || values.size() != size_t{header.columns} * header.channels * 2 ||
        markers.size() != header.markers)
        throw std::logic_error("a stream block whose counts disagree with its contents");
    append(&header, 1);
    append(numbers.data(), numbers.size());
    append(values.data(), values.size());
    append(markers.data(), markers.size());
    ++blocks_;
}

std::string data_frame::finish() {
    std::memcpy(bytes_.data() + offsetof(data_frame_header, blocks), &blocks_, sizeof blocks_);
    return std::move(bytes_);
}

}  // namespace quorvel::viewer
