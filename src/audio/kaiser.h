// The Kaiser window that the resampler's and the system lane's filters share.
#pragma once

#include <algorithm>
#include <cmath>

namespace cvn::audio {

// The modified Bessel function of the first kind, order zero.
inline double bessel_i0(double x) {
    double sum = 1.0, term = 1.0;
    const double q = x * x / 4.0;
    for (int k = 1; k < 200; ++k) {
        term *= q / (static_cast<double>(k) * k);
        sum += term;
        if (term < sum * 1e-17) break;
    }
    return sum;
}

// The window's weight at r, from -1 to 1 across the filter (0 outside).
inline double kaiser(double r, double beta) {
    if (std::fabs(r) >= 1.0) return 0.0;
    return bessel_i0(beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / bessel_i0(beta);
}

}  // namespace cvn::audio
