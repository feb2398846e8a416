/*
 * Serializes frames by copying header structs and arrays as they lie in memory, so the byte order
 * is the host's. A data_frame starts with a block count of zero, grows with each add_block, and
 * gets its real count in finish, which moves the buffer out and so comes last.
 */
#include "frames.h"

#include <cstring>
#include <stdexcept>

namespace quorvel::viewer {

std::string list_frame(std::string_view text) {
    // The length leaves out the header: 5 bytes of text make a 13-byte frame.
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
                           const std::vector<float>& values, const std::vector<marker_record>& markers,
                           const std::vector<std::string>& texts) {
    // Widening to size_t keeps the product from wrapping at 32 bits; 2 columns of 3 channels need
    // 12 values.
    if (numbers.size() != header.columns || values.size() != size_t{header.columns} * header.channels * 2 ||
        markers.size() != header.markers || texts.size() != markers.size())
        throw std::logic_error("a stream block whose counts disagree with its contents");
    append(&header, 1);
    append(numbers.data(), numbers.size());
    append(values.data(), values.size());
    for (size_t i = 0; i < markers.size(); ++i) {
        // A reader finds the next marker by text_bytes, so a wrong length would shift all that
        // follows.
        if (markers[i].text_bytes != texts[i].size()) throw std::logic_error("a marker whose text is not its length");
        append(&markers[i], 1);
        bytes_.append(texts[i]);
    }
    ++blocks_;
}

std::string data_frame::finish() {
    std::memcpy(bytes_.data() + offsetof(data_frame_header, blocks), &blocks_, sizeof blocks_);
    return std::move(bytes_);
}

}  // namespace quorvel::viewer
