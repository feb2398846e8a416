#include "spectrum.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

namespace quorvel::viewer {

namespace {

constexpr size_t MAX_SEGMENT = 1024;
constexpr size_t MIN_SEGMENT = 16;

// In place, radix 2; X.size() a power of two.
void fft(std::vector<std::complex<double>>& x) {
    const size_t n = x.size();
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(x[i], x[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        const double angle = -2 * std::numbers::pi / static_cast<double>(len);
        const std::complex<double> step(std::cos(angle), std::sin(angle));
        for (size_t i = 0; i < n; i += len) {
            std::complex<double> w(1);
            for (size_t k = 0; k < len / 2; ++k) {
                const std::complex<double> u = x[i + k];
                const std::complex<double> v = x[i + k + len / 2] * w;
                x[i + k] = u + v;
                x[i + k + len / 2] = u - v;
                w *= step;
            }
        }
    }
}

}  // namespace

spectrum welch_spectrum(const std::deque<sample_point>& history, double from_ms, double period_ms,
                        const std::vector<uint32_t>& channels) {
    spectrum out;
    if (period_ms <= 0 || channels.empty()) return out;
    auto first = std::lower_bound(history.begin(), history.end(), from_ms,
                                  [](const sample_point& s, double t) { return s.time_ms < t; });
    const auto count = static_cast<size_t>(history.end() - first);
    const double rate = 1000.0 / period_ms;
    // About a second per segment, and at least two segments.
    size_t segment = MIN_SEGMENT;
    while (segment * 2 <= std::min<size_t>(MAX_SEGMENT, static_cast<size_t>(rate)) && segment * 4 <= count) segment *= 2;
    if (count < segment) return out;
    const size_t hop = segment / 2;
    const size_t segments = (count - segment) / hop + 1;
    std::vector<double> window(segment);
    double power = 0;
    for (size_t i = 0; i < segment; ++i) {
        window[i] = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(segment));
        power += window[i] * window[i];
    }
    out.bins = static_cast<uint32_t>(segment / 2 + 1);
    out.bin_hz = rate / static_cast<double>(segment);
    out.density.assign(channels.size() * out.bins, 0.0f);
    std::vector<double> values(count);
    std::vector<std::complex<double>> x(segment);
    std::vector<double> sum(out.bins);
    for (size_t c = 0; c < channels.size(); ++c) {
        const uint32_t item = channels[c];
        for (size_t i = 0; i < count; ++i) {
            const std::vector<float>& v = first[static_cast<std::ptrdiff_t>(i)].values;
            values[i] = item < v.size() ? v[item] : 0.0;
        }
        std::fill(sum.begin(), sum.end(), 0.0);
        for (size_t s = 0; s < segments; ++s) {
            const double* seg = values.data() + s * hop;
            double mean = 0;
            for (size_t i = 0; i < segment; ++i) mean += seg[i];
            mean /= static_cast<double>(segment);  // each segment's mean taken out, as Welch's method does
            for (size_t i = 0; i < segment; ++i) x[i] = (seg[i] - mean) * window[i];
            fft(x);
            for (size_t k = 0; k < out.bins; ++k) sum[k] += std::norm(x[k]);
        }
        const double scale = 1.0 / (rate * power * static_cast<double>(segments));
        for (size_t k = 0; k < out.bins; ++k) {
            const bool edge = k == 0 || (segment % 2 == 0 && k == segment / 2);
            out.density[c * out.bins + k] = static_cast<float>(sum[k] * scale * (edge ? 1 : 2));
        }
    }
    return out;
}

}  // namespace quorvel::viewer
