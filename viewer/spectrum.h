// The power spectral density of a stream's channels over its last seconds,
// by Welch's method: Hann-windowed segments of about one second (a power of
// two of samples, at most 1024), overlapping by half, their periodograms averaged; one
// side, in squared units per Hz. Computed at the server, where the samples
// are: a page has only the least and greatest value per pixel column.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "stream_feed.h"

namespace quorvel::viewer {

struct spectrum {
    double bin_hz = 0;
    uint32_t bins = 0;              // 0: too few samples yet
    std::vector<float> density;     // channels x bins, channel by channel
};

// Of the samples of HISTORY from FROM_MS on, sampled every PERIOD_MS, the
// CHANNELS' (item indexes; one a sample lacks counts as 0) spectra.
spectrum welch_spectrum(const std::deque<sample_point>& history, double from_ms, double period_ms,
                        const std::vector<uint32_t>& channels);

}  // namespace quorvel::viewer
