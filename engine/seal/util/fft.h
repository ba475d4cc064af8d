#pragma once

#include <cstddef>
#include <cstdint>

namespace seal::util
{
    // Radix-2 transform on split real and imaginary parts, input already in bit-reversed order:
    // X[k] = sum_t x[t] w^(k t) with w = exp(sign 2 pi i / size). Twiddles of the stage with half
    // length h sit at [h, 2h): exp(2 pi i j / (2h)), j < h. The vector and scalar paths give identical
    // results (the same operations in the same order, no contraction).
    void fft_split(
        double *re, double *im, std::size_t size, const double *twiddle_re, const double *twiddle_im, double sign);

    // coefficients[t] = round(Re z_t factor), coefficients[t + size] = round(Im z_t factor), z_t = x_t conj(twist_t);
    // halves round away from zero.
    void untwist_and_round(
        const double *re, const double *im, const double *twist_re, const double *twist_im, std::size_t size,
        double factor, double *coefficients);

    // x_t = (coefficients[t] + i coefficients[t + size]) scale twist_t, written to position[t].
    void twist_to_positions(
        const double *coefficients, const double *twist_re, const double *twist_im, const std::uint32_t *position,
        std::size_t size, double scale, double *re, double *im);
} // namespace seal::util
