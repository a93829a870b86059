// Small signal helpers shared by the benchmarks.
#pragma once

#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

namespace cvn::bench {

inline constexpr double PI = 3.14159265358979323846;

inline std::vector<float> sine(double freq, double rate, std::size_t n, double amplitude) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(amplitude * std::sin(2 * PI * freq * i / rate));
    return out;
}

inline double power(std::span<const float> x) {
    if (x.empty()) return 0;
    double sum = 0;
    for (float v : x) sum += double(v) * v;
    return sum / x.size();
}

inline double db(double ratio) { return 10.0 * std::log10(ratio); }

// Signal-to-noise ratio of a sine of known frequency: the best-fitting
// sinusoid (any phase and amplitude) is the signal, everything else noise.
inline double sine_snr_db(std::span<const float> x, double freq, double rate) {
    double ss = 0, sc = 0, cc = 0, xs = 0, xc = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double w = 2 * PI * freq * i / rate;
        const double s = std::sin(w), c = std::cos(w);
        ss += s * s; cc += c * c; sc += s * c; xs += x[i] * s; xc += x[i] * c;
    }
    const double det = ss * cc - sc * sc;
    const double a = (xs * cc - xc * sc) / det, b = (xc * ss - xs * sc) / det;
    double sig = 0, noise = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double w = 2 * PI * freq * i / rate;
        const double fit = a * std::sin(w) + b * std::cos(w);
        sig += fit * fit;
        noise += (x[i] - fit) * (x[i] - fit);
    }
    return db(sig / std::max(noise, 1e-30));
}

}  // namespace cvn::bench
