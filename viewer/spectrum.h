// The power spectral density of a stream's channels over its last seconds,
// by Welch's method: Hann-windowed segments of about one second (a power of
// two of samples, at most 1024), overlapping by half, their periodograms averaged; one
// side, in squared units per Hz. Computed at the server, where the samples
// are: a page has only the least and greatest value per pixel column.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "stream_feed.h"

namespace quorvel::viewer {

struct spectrum {
    double bin_hz = 0;
    uint32_t bins = 0;           // 0: too few samples yet
    std::vector<float> density;  // channels x bins, channel by channel
};

// The spectra of one stream's CHANNELS (item indexes; one a sample lacks
// counts as 0), estimated again and again as the stream goes on. Segments
// start at multiples of the hop in the stream's own count of samples, so
// that a segment is the same samples every time it is in the window: its
// periodogram is computed once and kept while the window holds it.
class welch_estimator {
public:
    explicit welch_estimator(std::vector<uint32_t> channels) : channels_(std::move(channels)) {}

    // Of the samples of FEED from FROM_MS on (sampled every period_ms()).
    spectrum estimate(const stream_feed& feed, double from_ms);

private:
    void prepare(size_t segment);
    const std::vector<float>& periodograms(const stream_feed& feed, uint64_t start);
    void transform_pair(size_t x, size_t y, float* px, float* py);

    std::vector<uint32_t> channels_;
    size_t segment_ = 0;  // of the periodograms kept; 0: none yet
    double period_ms_ = 0;
    std::vector<double> window_;
    double window_power_ = 0;
    // Of each stage of len points, e^(-2 pi i k / len) for k < len / 2, at
    // len / 2 - 1 on: real and imaginary parts apart, as the transform
    // takes them.
    std::vector<double> twiddle_re_, twiddle_im_;
    std::vector<uint32_t> reversed_;  // each index's bits reversed
    std::vector<double> re_, im_;
    std::vector<float> values_;                    // one segment, sample by sample
    std::vector<double> means_;                    // of each channel over the segment
    std::map<uint64_t, std::vector<float>> kept_;  // segment's first sample -> channels x bins
    size_t kept_bytes_ = 0;
    std::vector<float> scratch_;  // a segment's periodograms when there is no room to keep them
};

}  // namespace quorvel::viewer
