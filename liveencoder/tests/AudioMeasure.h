#pragma once
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

// Signal measurements for the audio tests, independent of the code under test.
namespace audiomeasure {

inline std::vector<int16_t> Tone(double freq, double rate, size_t n, double amplitude, int channels = 1) {
    std::vector<int16_t> out(n * static_cast<size_t>(channels));
    for (size_t i = 0; i < n; ++i) {
        double v = amplitude * std::sin(2.0 * std::numbers::pi * freq * static_cast<double>(i) / rate);
        for (int c = 0; c < channels; ++c) out[i * channels + c] = static_cast<int16_t>(std::lround(v));
    }
    return out;
}

// Amplitude of the component at freq, by Goertzel over a 4-term Blackman-Harris window (side lobes
// below -92 dB, so a strong tone does not leak into a weak one elsewhere).
inline double GoertzelAmplitude(const std::vector<double>& x, double freq, double rate) {
    const size_t n = x.size();
    if (n < 2) return 0.0;
    const double w = 2.0 * std::numbers::pi * freq / rate;
    const double coeff = 2.0 * std::cos(w);
    double s1 = 0.0, s2 = 0.0, windowSum = 0.0;
    for (size_t i = 0; i < n; ++i) {
        double p = 2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n - 1);
        double win = 0.35875 - 0.48829 * std::cos(p) + 0.14128 * std::cos(2 * p) - 0.01168 * std::cos(3 * p);
        windowSum += win;
        double s0 = x[i] * win + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    double re = s1 - s2 * std::cos(w);
    double im = s2 * std::sin(w);
    return 2.0 * std::sqrt(re * re + im * im) / windowSum;
}

// THD+N in dB: the power left after removing the least-squares fit of a sine at freq (and DC),
// relative to the power of that sine.
inline double ThdPlusNoiseDb(const std::vector<double>& x, double freq, double rate) {
    const double w = 2.0 * std::numbers::pi * freq / rate;
    // Normal equations for [cos, sin, 1].
    double a[3][3] = {}, b[3] = {};
    for (size_t i = 0; i < x.size(); ++i) {
        double v[3] = {std::cos(w * static_cast<double>(i)), std::sin(w * static_cast<double>(i)), 1.0};
        for (int r = 0; r < 3; ++r) {
            b[r] += v[r] * x[i];
            for (int c = 0; c < 3; ++c) a[r][c] += v[r] * v[c];
        }
    }
    for (int p = 0; p < 3; ++p) {  // Gauss-Jordan, the matrix is well conditioned
        for (int r = 0; r < 3; ++r) {
            if (r == p) continue;
            double f = a[r][p] / a[p][p];
            for (int c = 0; c < 3; ++c) a[r][c] -= f * a[p][c];
            b[r] -= f * b[p];
        }
    }
    double cc = b[0] / a[0][0], ss = b[1] / a[1][1], dc = b[2] / a[2][2];
    double signal = 0.0, residual = 0.0;
    for (size_t i = 0; i < x.size(); ++i) {
        double fit = cc * std::cos(w * static_cast<double>(i)) + ss * std::sin(w * static_cast<double>(i));
        double r = x[i] - fit - dc;
        signal += fit * fit;
        residual += r * r;
    }
    return 10.0 * std::log10(residual / signal);
}

inline double Db(double ratio) { return 20.0 * std::log10(ratio); }

inline std::vector<double> ToDouble(const std::vector<int16_t>& s, size_t from, size_t count) {
    std::vector<double> out;
    for (size_t i = from; i < from + count && i < s.size(); ++i) out.push_back(s[i]);
    return out;
}

}  // namespace audiomeasure
