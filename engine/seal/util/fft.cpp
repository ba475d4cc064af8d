#include "seal/util/fft.h"
#include "seal/util/simd.h"
#include <cmath>

namespace seal::util
{
    namespace
    {
        // One body, compiled twice: plainly and for AVX-512 (the engine builds without contraction, so
        // both give the same bits).
        __attribute__((always_inline)) inline void butterflies(
            double *__restrict xr, double *__restrict xi, double *__restrict yr, double *__restrict yi,
            const double *__restrict wr, const double *__restrict wi, std::size_t h, double sign)
        {
            for (std::size_t j = 0; j < h; ++j)
            {
                const double br = yr[j], bi = yi[j];
                const double cr = wr[j], ci = sign * wi[j];
                const double vr = br * cr - bi * ci;
                const double vi = br * ci + bi * cr;
                const double ar = xr[j], ai = xi[j];
                xr[j] = ar + vr;
                xi[j] = ai + vi;
                yr[j] = ar - vr;
                yi[j] = ai - vi;
            }
        }

        __attribute__((always_inline)) inline void fft_body(
            double *re, double *im, std::size_t size, const double *twiddle_re, const double *twiddle_im, double sign)
        {
            for (std::size_t h = 1; h < size; h <<= 1)
            {
                for (std::size_t start = 0; start < size; start += 2 * h)
                {
                    butterflies(
                        re + start, im + start, re + start + h, im + start + h, twiddle_re + h, twiddle_im + h, h,
                        sign);
                }
            }
        }

        // std::round without a library call: halves away from zero; x - trunc(x) is exact.
        __attribute__((always_inline)) inline double round_half_away(double x)
        {
            const double t = std::trunc(x);
            const double fraction = x - t;
            return t + ((fraction >= 0.5) ? 1.0 : ((fraction <= -0.5) ? -1.0 : 0.0));
        }

        __attribute__((always_inline)) inline void untwist_body(
            const double *__restrict re, const double *__restrict im, const double *__restrict twist_re,
            const double *__restrict twist_im, std::size_t size, double factor, double *__restrict coefficients)
        {
            for (std::size_t t = 0; t < size; ++t)
            {
                const double br = twist_re[t], bi = -twist_im[t];
                const double zr = re[t] * br - im[t] * bi;
                const double zi = re[t] * bi + im[t] * br;
                coefficients[t] = round_half_away(zr * factor);
                coefficients[t + size] = round_half_away(zi * factor);
            }
        }

        __attribute__((always_inline)) inline void twist_body(
            const double *__restrict coefficients, const double *__restrict twist_re,
            const double *__restrict twist_im, const std::uint32_t *__restrict position, std::size_t size,
            double scale, double *__restrict re, double *__restrict im)
        {
            for (std::size_t t = 0; t < size; ++t)
            {
                const double ar = coefficients[t] * scale, ai = coefficients[t + size] * scale;
                const double br = twist_re[t], bi = twist_im[t];
                re[position[t]] = ar * br - ai * bi;
                im[position[t]] = ar * bi + ai * br;
            }
        }

#if defined(__GNUC__) && defined(__x86_64__)
#define VOSTRINE_AVX512_FUNCTION __attribute__((target("avx512f,avx512dq,avx512vl")))
        VOSTRINE_AVX512_FUNCTION void fft_avx512(
            double *re, double *im, std::size_t size, const double *twiddle_re, const double *twiddle_im, double sign)
        {
            fft_body(re, im, size, twiddle_re, twiddle_im, sign);
        }

        VOSTRINE_AVX512_FUNCTION void untwist_avx512(
            const double *re, const double *im, const double *twist_re, const double *twist_im, std::size_t size,
            double factor, double *coefficients)
        {
            untwist_body(re, im, twist_re, twist_im, size, factor, coefficients);
        }

        VOSTRINE_AVX512_FUNCTION void twist_avx512(
            const double *coefficients, const double *twist_re, const double *twist_im, const std::uint32_t *position,
            std::size_t size, double scale, double *re, double *im)
        {
            twist_body(coefficients, twist_re, twist_im, position, size, scale, re, im);
        }
#undef VOSTRINE_AVX512_FUNCTION
#define VOSTRINE_HAS_AVX512_FFT 1
#endif
    } // namespace

    void fft_split(
        double *re, double *im, std::size_t size, const double *twiddle_re, const double *twiddle_im, double sign)
    {
#ifdef VOSTRINE_HAS_AVX512_FFT
        if (avx512_kernels())
        {
            fft_avx512(re, im, size, twiddle_re, twiddle_im, sign);
            return;
        }
#endif
        fft_body(re, im, size, twiddle_re, twiddle_im, sign);
    }

    void untwist_and_round(
        const double *re, const double *im, const double *twist_re, const double *twist_im, std::size_t size,
        double factor, double *coefficients)
    {
#ifdef VOSTRINE_HAS_AVX512_FFT
        if (avx512_kernels())
        {
            untwist_avx512(re, im, twist_re, twist_im, size, factor, coefficients);
            return;
        }
#endif
        untwist_body(re, im, twist_re, twist_im, size, factor, coefficients);
    }

    void twist_to_positions(
        const double *coefficients, const double *twist_re, const double *twist_im, const std::uint32_t *position,
        std::size_t size, double scale, double *re, double *im)
    {
#ifdef VOSTRINE_HAS_AVX512_FFT
        if (avx512_kernels())
        {
            twist_avx512(coefficients, twist_re, twist_im, position, size, scale, re, im);
            return;
        }
#endif
        twist_body(coefficients, twist_re, twist_im, position, size, scale, re, im);
    }
} // namespace seal::util
