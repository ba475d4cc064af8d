/*
 * Complex Fourier transforms on split real and imaginary arrays, with the steps that pack real
 * coefficients into them and unpack them again. twist_to_positions joins two halves of the
 * coefficients into complex numbers, scales and twists them, and scatters them into the order the
 * transform reads. fft_split then works in place, and untwist_and_round takes values out through
 * the conjugate twist, a factor and rounding. Each of the three picks an instruction set at run
 * time through kernel_family(), and falls back to the plain body.
 */
#include "seal/util/fft.h"
#include "seal/util/simd.h"
#include <cmath>

namespace seal::util
{
    namespace
    {
        // One body, compiled three times: plainly, for AVX-512 and for AVX2 (the engine builds without
        // contraction, so all give the same bits).
        __attribute__((always_inline)) inline void butterflies(
            double *__restrict xr, double *__restrict xi, double *__restrict yr, double *__restrict yi,
            const double *__restrict wr, const double *__restrict wi, std::size_t h, double sign)
        {
            for (std::size_t j = 0; j < h; ++j)
            {
                // Computes (x, y) -> (x + w y, x - w y). Both inputs are read in full before
                // either is written, which is what lets the transform run in place. A sign of -1
                // conjugates the twiddle, so one table serves both directions.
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

        // Radix-2 transform that merges blocks of h into blocks of 2h. size must be a power of
        // two: with 6, the stage of h = 4 would reach index 7. The input must already be in
        // bit-reversed order for the output to come out in natural order, and nothing here divides
        // by size. A size of 1 leaves the data as it is.
        __attribute__((always_inline)) inline void fft_body(
            double *re, double *im, std::size_t size, const double *twiddle_re, const double *twiddle_im, double sign)
        {
            for (std::size_t h = 1; h < size; h <<= 1)
            {
                for (std::size_t start = 0; start < size; start += 2 * h)
                {
                    // The two halves of a block never overlap, as the __restrict parameters
                    // require. The stage of half-length h reads table entries h to 2h - 1: for
                    // size 8 the stages use entry 1, then 2 and 3, then 4 to 7, so each table
                    // needs size entries and entry 0 is not read.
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
            // The fraction carries the sign of x: 2.5 splits into 2 and 0.5 and gives 3, -2.5
            // gives -3, and -2.4 stays at -2. Adding 0.5 before truncating would go wrong just
            // below a half, where the sum itself can round up to 1.
            return t + ((fraction >= 0.5) ? 1.0 : ((fraction <= -0.5) ? -1.0 : 0.0));
        }

        __attribute__((always_inline)) inline void untwist_body(
            const double *__restrict re, const double *__restrict im, const double *__restrict twist_re,
            const double *__restrict twist_im, std::size_t size, double factor, double *__restrict coefficients)
        {
            for (std::size_t t = 0; t < size; ++t)
            {
                // The negated imaginary part multiplies by the conjugate, which undoes
                // twist_body's rotation when the twist factors have magnitude 1.
                const double br = twist_re[t], bi = -twist_im[t];
                const double zr = re[t] * br - im[t] * bi;
                const double zi = re[t] * bi + im[t] * br;
                // The factor is applied before rounding, so it can carry the division by size that
                // the transform leaves out. Real parts fill the lower half and imaginary parts the
                // upper, so coefficients must hold 2 * size values; they are whole numbers, still
                // stored as doubles.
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
                // Coefficients t and t + size form one complex number: with size 2, the values 1,
                // 2, 3, 4 become 1 + 3i and 2 + 4i before scaling.
                const double ar = coefficients[t] * scale, ai = coefficients[t + size] * scale;
                const double br = twist_re[t], bi = twist_im[t];
                // position must be a permutation of 0 to size - 1: a repeated index would
                // overwrite one value and leave another slot unwritten. Bit-reversed positions
                // give the order that fft_body reads.
                re[position[t]] = ar * br - ai * bi;
                im[position[t]] = ar * bi + ai * br;
            }
        }

#if defined(__GNUC__) && defined(__x86_64__)
        // The bodies compiled for AVX-512 and for AVX2. The AVX2 ones without FMA: with no fused instruction
        // at hand nothing can be contracted, whatever the flags.
#define VOSTRINE_FFT_CLONES(suffix, target_attribute)                                                              \
    target_attribute void fft_##suffix(                                                                           \
        double *re, double *im, std::size_t size, const double *twiddle_re, const double *twiddle_im, double sign) \
    {                                                                                                             \
        fft_body(re, im, size, twiddle_re, twiddle_im, sign);                                                     \
    }                                                                                                             \
    target_attribute void untwist_##suffix(                                                                       \
        const double *re, const double *im, const double *twist_re, const double *twist_im, std::size_t size,     \
        double factor, double *coefficients)                                                                      \
    {                                                                                                             \
        untwist_body(re, im, twist_re, twist_im, size, factor, coefficients);                                     \
    }                                                                                                             \
    target_attribute void twist_##suffix(                                                                         \
        const double *coefficients, const double *twist_re, const double *twist_im, const std::uint32_t *position, \
        std::size_t size, double scale, double *re, double *im)                                                   \
    {                                                                                                             \
        twist_body(coefficients, twist_re, twist_im, position, size, scale, re, im);                              \
    }
        // Since the bodies are always inlined, each copy compiles them for its own target
        // instructions.
        VOSTRINE_FFT_CLONES(avx512, __attribute__((target("avx512f,avx512dq,avx512vl"))))
        VOSTRINE_FFT_CLONES(avx2, __attribute__((target("avx2"))))
#undef VOSTRINE_FFT_CLONES
#define VOSTRINE_HAS_VECTOR_FFT 1
#endif
    } // namespace

    void fft_split(
        double *re, double *im, std::size_t size, const double *twiddle_re, const double *twiddle_im, double sign)
    {
#ifdef VOSTRINE_HAS_VECTOR_FFT
        // The vector copies may run only on a processor that has their instructions, hence the
        // choice at run time. Any other family leaves the switch and reaches the plain body below,
        // which is also the only path where the vector copies are not built.
        switch (kernel_family())
        {
        case KernelFamily::avx512:
            fft_avx512(re, im, size, twiddle_re, twiddle_im, sign);
            return;
        case KernelFamily::avx2:
            fft_avx2(re, im, size, twiddle_re, twiddle_im, sign);
            return;
        default:
            break;
        }
#endif
        fft_body(re, im, size, twiddle_re, twiddle_im, sign);
    }

    // re and im are only read, and coefficients must not overlap them or the twist tables.
    void untwist_and_round(
        const double *re, const double *im, const double *twist_re, const double *twist_im, std::size_t size,
        double factor, double *coefficients)
    {
#ifdef VOSTRINE_HAS_VECTOR_FFT
        switch (kernel_family())
        {
        case KernelFamily::avx512:
            untwist_avx512(re, im, twist_re, twist_im, size, factor, coefficients);
            return;
        case KernelFamily::avx2:
            untwist_avx2(re, im, twist_re, twist_im, size, factor, coefficients);
            return;
        default:
            break;
        }
#endif
        untwist_body(re, im, twist_re, twist_im, size, factor, coefficients);
    }

    // The results land out of order in re and im, so these must be separate from coefficients and
    // cannot be filled in place.
    void twist_to_positions(
        const double *coefficients, const double *twist_re, const double *twist_im, const std::uint32_t *position,
        std::size_t size, double scale, double *re, double *im)
    {
#ifdef VOSTRINE_HAS_VECTOR_FFT
        switch (kernel_family())
        {
        case KernelFamily::avx512:
            twist_avx512(coefficients, twist_re, twist_im, position, size, scale, re, im);
            return;
        case KernelFamily::avx2:
            twist_avx2(coefficients, twist_re, twist_im, position, size, scale, re, im);
            return;
        default:
            break;
        }
#endif
        twist_body(coefficients, twist_re, twist_im, position, size, scale, re, im);
    }
} // namespace seal::util
