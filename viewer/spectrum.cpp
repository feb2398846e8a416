#include "spectrum.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quorvel::viewer {

namespace {

constexpr size_t MAX_SEGMENT = 1024;
constexpr size_t MIN_SEGMENT = 16;
// What the periodograms kept for one stream of one page may take; a window
// of more segments than fit (a stream far faster than 10 kHz with many
// channels) has the rest computed afresh each time.
constexpr size_t KEPT_BYTES = size_t{16} << 20;

}  // namespace

void welch_estimator::prepare(size_t segment) {
    segment_ = segment;
    kept_.clear();
    kept_bytes_ = 0;
    window_.resize(segment);
    window_power_ = 0;
    for (size_t i = 0; i < segment; ++i) {
        window_[i] = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(segment));
        window_power_ += window_[i] * window_[i];
    }
    twiddle_re_.assign(segment, 0.0);
    twiddle_im_.assign(segment, 0.0);
    for (size_t len = 2; len <= segment; len <<= 1) {
        for (size_t k = 0; k < len / 2; ++k) {
            const double angle = -2 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(len);
            twiddle_re_[len / 2 - 1 + k] = std::cos(angle);
            twiddle_im_[len / 2 - 1 + k] = std::sin(angle);
        }
    }
    reversed_.resize(segment);
    for (size_t i = 0, j = 0; i < segment; ++i) {
        reversed_[i] = static_cast<uint32_t>(j);
        size_t bit = segment >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
    }
    re_.resize(segment);
    im_.resize(segment);
}

// The periodograms |X[k]|^2 (k <= segment / 2, unscaled) of channels X
// and Y (Y = X: none) of values_, mean taken out and windowed, through one
// complex transform of X + iY.
void welch_estimator::transform_pair(size_t x, size_t y, float* px, float* py) {
    const size_t n = segment_;
    const size_t channels = channels_.size();
    double* re = re_.data();
    double* im = im_.data();
    const float* v = values_.data();
    const double mx = means_[x];
    const double my = y != x ? means_[y] : 0.0;
    // In bit-reversed order, so that the stages below run in place.
    for (size_t i = 0; i < n; ++i) {
        const size_t r = reversed_[i];
        re[r] = (v[i * channels + x] - mx) * window_[i];
        im[r] = y != x ? (v[i * channels + y] - my) * window_[i] : 0.0;
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        const size_t half = len / 2;
        const double* wr = twiddle_re_.data() + half - 1;
        const double* wi = twiddle_im_.data() + half - 1;
        for (size_t i = 0; i < n; i += len) {
            double* ar = re + i;
            double* ai = im + i;
            double* br = re + i + half;
            double* bi = im + i + half;
            for (size_t k = 0; k < half; ++k) {
                const double vr = br[k] * wr[k] - bi[k] * wi[k];
                const double vi = br[k] * wi[k] + bi[k] * wr[k];
                br[k] = ar[k] - vr;
                bi[k] = ai[k] - vi;
                ar[k] += vr;
                ai[k] += vi;
            }
        }
    }
    // X[k] = (Z[k] + conj Z[n-k]) / 2, Y[k] = (Z[k] - conj Z[n-k]) / 2i.
    for (size_t k = 0; k <= n / 2; ++k) {
        const size_t m = (n - k) % n;
        const double sr = re[k] + re[m], si = im[k] - im[m];  // 2 X[k]
        const double dr = re[k] - re[m], di = im[k] + im[m];  // 2i Y[k]
        px[k] = static_cast<float>((sr * sr + si * si) / 4);
        if (py) py[k] = static_cast<float>((dr * dr + di * di) / 4);
    }
}

// The periodograms of the segment that starts at the stream's sample START:
// kept ones as they are, others computed (and kept while there is room).
const std::vector<float>& welch_estimator::periodograms(const stream_feed& feed, uint64_t start) {
    if (const auto it = kept_.find(start); it != kept_.end()) return it->second;
    const size_t bins = segment_ / 2 + 1;
    const size_t channels = channels_.size();
    const auto& history = feed.history();
    auto sample = history.begin() + static_cast<std::ptrdiff_t>(start - feed.first_index());
    values_.resize(channels * segment_);
    means_.assign(channels, 0.0);
    for (size_t i = 0; i < segment_; ++i, ++sample) {
        const std::vector<float>& v = sample->values;
        float* row = values_.data() + i * channels;
        for (size_t c = 0; c < channels; ++c) {
            row[c] = channels_[c] < v.size() ? v[channels_[c]] : 0.0f;
            means_[c] += row[c];
        }
    }
    // Each segment's mean taken out, as Welch's method does.
    for (double& mean : means_) mean /= static_cast<double>(segment_);
    const size_t bytes = channels * bins * sizeof(float);
    std::vector<float>* out = &scratch_;
    if (kept_bytes_ + bytes <= KEPT_BYTES) {
        out = &kept_[start];
        kept_bytes_ += bytes;
    }
    out->resize(channels * bins);
    for (size_t c = 0; c < channels; c += 2) {
        const bool pair = c + 1 < channels;
        transform_pair(c, pair ? c + 1 : c, out->data() + c * bins, pair ? out->data() + (c + 1) * bins : nullptr);
    }
    return *out;
}

spectrum welch_estimator::estimate(const stream_feed& feed, double from_ms) {
    spectrum out;
    const double period_ms = feed.period_ms();
    if (period_ms <= 0 || channels_.empty()) return out;
    const auto& history = feed.history();
    const auto first = std::lower_bound(history.begin(), history.end(), from_ms,
                                        [](const sample_point& s, double t) { return s.time_ms < t; });
    const auto count = static_cast<size_t>(history.end() - first);
    const double rate = 1000.0 / period_ms;
    // About a second per segment, and at least two segments.
    size_t segment = MIN_SEGMENT;
    while (segment * 2 <= std::min<size_t>(MAX_SEGMENT, static_cast<size_t>(rate)) && segment * 4 <= count)
        segment *= 2;
    if (segment != segment_ || period_ms != period_ms_) prepare(segment);
    period_ms_ = period_ms;
    const size_t hop = segment / 2;
    const uint64_t from = feed.first_index() + static_cast<uint64_t>(first - history.begin());
    const uint64_t end = feed.first_index() + history.size();
    // Periodograms of segments that left the window go.
    const uint64_t start = (from + hop - 1) / hop * hop;
    while (!kept_.empty() && kept_.begin()->first < start) {
        kept_bytes_ -= kept_.begin()->second.size() * sizeof(float);
        kept_.erase(kept_.begin());
    }
    if (start + segment > end) return out;
    const size_t bins = segment / 2 + 1;
    const size_t channels = channels_.size();
    std::vector<double> sum(channels * bins, 0.0);
    size_t segments = 0;
    for (uint64_t s = start; s + segment <= end; s += hop, ++segments) {
        const std::vector<float>& p = periodograms(feed, s);
        for (size_t i = 0; i < sum.size(); ++i) sum[i] += p[i];
    }
    out.bins = static_cast<uint32_t>(bins);
    out.bin_hz = rate / static_cast<double>(segment);
    out.density.resize(channels * bins);
    const double scale = 1.0 / (rate * window_power_ * static_cast<double>(segments));
    for (size_t c = 0; c < channels; ++c) {
        for (size_t k = 0; k < bins; ++k) {
            const bool edge = k == 0 || k == segment / 2;
            out.density[c * bins + k] = static_cast<float>(sum[c * bins + k] * scale * (edge ? 1 : 2));
        }
    }
    return out;
}

}  // namespace quorvel::viewer
