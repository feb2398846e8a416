// Builds the frames of frame_layout.h, byte for byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "frame_layout.h"

namespace quorvel::viewer {

// A LIST frame carrying TEXT.
std::string list_frame(std::string_view text);

// A DATA frame, built block by block.
class data_frame {
public:
    data_frame(uint32_t request, uint32_t flags, double now_ms);
    // One stream's block; HEADER's columns, channels and markers say how many
    // NUMBERS, VALUES (columns x channels x 2) and MARKERS follow; TEXTS
    // holds each marker's text (empty for a code), text_bytes long.
    void add_block(const stream_block_header& header, const std::vector<int64_t>& numbers,
                   const std::vector<float>& values, const std::vector<marker_record>& markers,
                   const std::vector<std::string>& texts);
    uint32_t blocks() const { return blocks_; }
    size_t size() const { return bytes_.size(); }
    // The frame; the builder is spent.
    std::string finish();

private:
    template <class T>
    void append(const T* data, size_t count) {
        bytes_.append(reinterpret_cast<const char*>(data), sizeof(T) * count);
    }

    std::string bytes_;
    uint32_t blocks_ = 0;
};

}  // namespace quorvel::viewer
