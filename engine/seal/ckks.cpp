/*
 * Converts vectors of slot values to plaintext polynomials in NTT form at a chosen level, and
 * back. Encoding places the values at transform positions, runs an inverse FFT, removes a twist,
 * scales and rounds, then reduces the coefficients modulo each prime and applies the NTT. Decoding
 * takes the same steps backwards. Real constants and integers skip the FFT, because a constant
 * polynomial has one residue per prime at every NTT point. The constructor builds the tables both
 * directions share; the const methods only read them.
 */
#include "seal/ckks.h"
#include "seal/util/avx2.h"
#include "seal/util/fft.h"
#include "seal/util/ifma.h"
#include "seal/util/polyarith.h"
#include "seal/util/simd.h"
#include "seal/valcheck.h"
#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace seal
{
    namespace
    {
        // Turns a failed lookup into an exception, so callers can dereference the result without a
        // test of their own.
        std::shared_ptr<const SEALContext::ContextData> level_for_encoding(
            const SEALContext &context, const parms_id_type &parms_id)
        {
            auto context_data = context.get_context_data(parms_id);
            if (!context_data)
            {
                throw std::invalid_argument("parms_id is not valid for encryption parameters");
            }
            return context_data;
        }

        // Residue of an integral double of any magnitude: |c| = m 2^e with an integer m below 2^53.
        std::uint64_t large_value_residue(double value, const Modulus &modulus)
        {
            // The value must be finite; the encoders check that before they call. frexp returns a
            // fraction in [0.5, 1), or 0 for zero, so the fraction times 2^53 is a whole number
            // and its conversion loses nothing.
            int exponent = 0;
            const double fraction = std::frexp(std::fabs(value), &exponent);
            auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
            exponent -= 53;
            // For 6 the fraction is 0.75 with exponent 3, so the mantissa is 0.75 * 2^53 and the
            // exponent here is -50; shifting right by 50 gives back 6. The -64 test keeps the
            // shift below the word's width, beyond which it is undefined.
            if (exponent < 0)
            {
                // An integer below 2^53: the shift is exact.
                mantissa = (exponent <= -64) ? 0 : (mantissa >> -exponent);
                exponent = 0;
            }
            std::uint64_t residue = util::barrett_reduce_64(mantissa, modulus);
            if (exponent > 0)
            {
                // The power of two is taken modulo q as well, so no intermediate grows with the
                // value. 2^60 arrives as mantissa 2^52 and exponent 8.
                residue = util::multiply_uint_mod(
                    residue, util::exponentiate_uint_mod(2, static_cast<std::uint64_t>(exponent), modulus), modulus);
            }
            // A negative value is stored as q minus the residue of its magnitude, which decoding
            // undoes by centring.
            return (value < 0) ? util::negate_uint_mod(residue, modulus) : residue;
        }

        // The vector encoding's bound on the scale: one bit of the level is left for the values.
        void check_vector_encoding_scale(double scale, const SEALContext::ContextData &level)
        {
            // Written as !(scale > 0) so that NaN fails too; isnormal adds infinity and subnormal
            // numbers. A scale of 2^40 gives 40 + 1 = 41, so the level needs at least 42 bits.
            if (!(scale > 0) || !std::isnormal(scale) ||
                static_cast<int>(std::log2(scale)) + 1 >= level.total_coeff_modulus_bit_count())
            {
                throw std::invalid_argument("scale out of bounds");
            }
        }

        // The vector encoding's bound on its rounded coefficients, of largest magnitude max_coeff.
        void check_encoded_coefficients(bool finite, double max_coeff, const SEALContext::ContextData &level)
        {
            // Finiteness is tested first because converting an infinite or NaN logarithm to int is
            // undefined. The floor of 1.0 does the same for an all-zero polynomial. A largest
            // coefficient of 1000 gives 10, so the level needs 11 bits or more.
            if (!finite ||
                static_cast<int>(std::ceil(std::log2(std::max(max_coeff, 1.0)))) >= level.total_coeff_modulus_bit_count())
            {
                throw std::invalid_argument("encoded values are too large");
            }
        }

        // The words of the constant polynomial c (an integral double) at a level: c mod q at every NTT point.
        std::vector<std::uint64_t> constant_words(double c, const SEALContext::ContextData &level)
        {
            const auto &moduli = level.parms().coeff_modulus();
            std::vector<std::uint64_t> words(moduli.size());
            for (std::size_t i = 0; i < moduli.size(); ++i)
            {
                words[i] = large_value_residue(c, moduli[i]);
            }
            return words;
        }

        // Blocks of values compared without a branch a value, so that the comparisons vectorise; clones for
        // AVX-512 and AVX2, chosen at run time (not under ThreadSanitizer: their resolvers run before it starts).
        constexpr std::size_t equality_block = 64;
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define VOSTRINE_SCAN_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define VOSTRINE_SCAN_CLONES
#endif
        // An empty range counts as equal. A NaN differs even from itself, so a range holding one
        // is reported as unequal; 0.0 and -0.0 compare as equal.
        VOSTRINE_SCAN_CLONES bool doubles_equal(const double *values, std::size_t count, double first) noexcept
        {
            for (std::size_t start = 0; start < count; start += equality_block)
            {
                const std::size_t end = std::min(count, start + equality_block);
                unsigned differs = 0;
                for (std::size_t k = start; k < end; ++k)
                {
                    // Differences are gathered with OR and tested once a block: a mismatch at
                    // index 70 is noticed after the block from 64 to 127 has been read.
                    differs |= static_cast<unsigned>(values[k] != first);
                }
                if (differs)
                {
                    return false;
                }
            }
            return true;
        }

        // The same for complex values, their real and imaginary parts alternating.
        VOSTRINE_SCAN_CLONES bool pairs_equal(const double *parts, std::size_t count, double real, double imag) noexcept
        {
            // Indices count doubles, two for each complex value, so a block is 128 of them and k +
            // 1 stays within the range.
            for (std::size_t start = 0; start < 2 * count; start += 2 * equality_block)
            {
                const std::size_t end = std::min(2 * count, start + 2 * equality_block);
                unsigned differs = 0;
                for (std::size_t k = start; k < end; k += 2)
                {
                    differs |= static_cast<unsigned>(parts[k] != real) | static_cast<unsigned>(parts[k + 1] != imag);
                }
                if (differs)
                {
                    return false;
                }
            }
            return true;
        }
#undef VOSTRINE_SCAN_CLONES

        // The words arrive already computed, so a check or an allocation that fails while they are
        // made leaves the destination as it was.
        void assign_constant(
            ConstantPlaintext &destination, const parms_id_type &parms_id, double scale, std::vector<std::uint64_t> words)
        {
            destination.parms_id() = parms_id;
            destination.scale() = scale;
            destination.words() = std::move(words);
        }
    } // namespace

    CKKSEncoder::CKKSEncoder(const SEALContext &context) : context_(context)
    {
        // Must precede the use of key_context_data below, which is dereferenced directly.
        if (!context_.parameters_set())
        {
            throw std::invalid_argument("encryption parameters are not set correctly");
        }
        // The degree is the same at every level, so the key level's value serves for all of them.
        const std::size_t n = context_.key_context_data()->parms().poly_modulus_degree();
        slots_ = n / 2;
        // The order of psi, a primitive 2N-th root of unity; exponents of psi count modulo m.
        const std::uint64_t m = 2 * static_cast<std::uint64_t>(n);

        // Slot j is the evaluation at psi^(3^j); of 3^j and -3^j exactly one is 1 mod 4.
        slot_position_.resize(slots_);
        slot_conjugated_.resize(slots_);
        std::uint64_t power = 1;
        for (std::size_t j = 0; j < slots_; ++j)
        {
            // The polynomials have real coefficients, so their value at psi^-e is the conjugate of
            // that at psi^e. A slot whose power is 3 mod 4 can therefore use the opposite exponent
            // and a conjugation.
            const bool conjugated = (power & 3) != 1;
            const std::uint64_t exponent = conjugated ? m - power : power;
            // Exponents 1, 5, 9 and so on map to positions 0, 1, 2. For N = 8 the powers 1, 3, 9,
            // 11 become exponents 1, 13, 9, 5 and positions 0, 3, 2, 1, so each position is used
            // exactly once.
            slot_position_[j] = static_cast<std::uint32_t>((exponent - 1) >> 2);
            slot_conjugated_[j] = conjugated;
            // m is a power of two, so the mask is the remainder modulo m.
            power = (power * 3) & (m - 1);
        }

        twist_re_.resize(slots_);
        twist_im_.resize(slots_);
        for (std::size_t t = 0; t < slots_; ++t)
        {
            // Entry t is psi^t. Decoding multiplies by it, while encoding needs its inverse.
            const double twist_angle = std::numbers::pi * static_cast<double>(t) / static_cast<double>(n);
            twist_re_[t] = std::cos(twist_angle);
            twist_im_[t] = std::sin(twist_angle);
        }
        // Stage twiddles exp(2 pi i j / (2h)) = roots of unity of order slots_ at j slots_ / (2h).
        twiddle_re_.assign(std::max<std::size_t>(slots_, 2), 0.0);
        // The stage with half-length h occupies entries h to 2h - 1, so all stages fit in slots_
        // entries and entry 0 stays unused. With 8 slots the stages lie at 1, 2 to 3 and 4 to 7.
        twiddle_im_.assign(std::max<std::size_t>(slots_, 2), 0.0);
        for (std::size_t h = 1; h < slots_; h <<= 1)
        {
            // For 8 slots and h = 2 the step is 2, so the angles are 0 and pi / 2, as a stage of
            // length 4 needs.
            const std::size_t step = slots_ / (2 * h);
            for (std::size_t j = 0; j < h; ++j)
            {
                const double root_angle =
                    2 * std::numbers::pi * static_cast<double>(j * step) / static_cast<double>(slots_);
                twiddle_re_[h + j] = std::cos(root_angle);
                twiddle_im_[h + j] = std::sin(root_angle);
            }
        }
        const int log_slots = util::get_power_of_two(slots_);
        bit_reversed_.resize(slots_);
        for (std::size_t i = 0; i < slots_; ++i)
        {
            bit_reversed_[i] = util::reverse_bits(static_cast<std::uint32_t>(i), log_slots);
        }
        encode_position_.resize(slots_);
        for (std::size_t j = 0; j < slots_; ++j)
        {
            // Joins the slot order and the bit reversal, so encoding scatters each value once.
            // With 4 slots, slot 3 has position 1, which reverses to 2.
            encode_position_[j] = bit_reversed_[slot_position_[j]];
        }
    }

    void CKKSEncoder::encode_internal(
        const std::complex<double> *values, std::size_t count, parms_id_type parms_id, double scale,
        Plaintext &destination) const
    {
        // The level, the count and the scale are all checked before any work is done; the
        // coefficients can be checked only after the transform.
        auto context_data = level_for_encoding(context_, parms_id);
        if (count > slots_)
        {
            throw std::invalid_argument("values_size is too large");
        }
        check_vector_encoding_scale(scale, *context_data);
        // Slot values at their transform indices, in bit-reversed order for the transform.
        double *re = util::thread_scratch<5, double>(4 * slots_);
        // The block holds re and im with slots_ doubles each, followed by the 2 * slots_ = N
        // coefficients.
        double *im = re + slots_;
        double *coefficients = im + slots_;
        // Clears what an earlier use may have left, and makes the slots beyond count encode as
        // zero.
        std::fill_n(re, 2 * slots_, 0.0);
        for (std::size_t j = 0; j < count; ++j)
        {
            const std::size_t position = encode_position_[j];
            re[position] = values[j].real();
            // Slots that were moved to the opposite exponent store the conjugate; decode_internal
            // applies the same flip.
            im[position] = slot_conjugated_[j] ? -values[j].imag() : values[j].imag();
        }
        // The sign -1.0 selects the inverse direction. The transform does not divide by its size;
        // the factor below does.
        util::fft_split(re, im, slots_, twiddle_re_.data(), twiddle_im_.data(), -1.0);

        // p_t + i p_{t + N/2} = w_t psi^-t, with w the inverse transform divided by its size.
        const double factor = scale / static_cast<double>(slots_);
        // One multiplication covers both the scale and the division by the transform size: scale
        // 2^40 with 4096 slots gives 2^28.
        util::untwist_and_round(re, im, twist_re_.data(), twist_im_.data(), slots_, factor, coefficients);
        coefficients_to_plaintext(coefficients, *context_data, destination);
        destination.scale() = scale;
    }

    void CKKSEncoder::coefficients_to_plaintext(
        const double *coefficients, const SEALContext::ContextData &level, Plaintext &destination) const
    {
        const auto &moduli = level.parms().coeff_modulus();
        const std::size_t n = level.parms().poly_modulus_degree();
        const std::size_t count = moduli.size();

        double max_coeff = 0;
        bool finite = true;
        for (std::size_t k = 0; k < n; ++k)
        {
            // A separate flag is needed because std::max keeps its first argument when the second
            // is NaN, so max_coeff alone would hide one.
            finite = finite && std::isfinite(coefficients[k]);
            max_coeff = std::max(max_coeff, std::fabs(coefficients[k]));
        }
        check_encoded_coefficients(finite, max_coeff, level);

        // The checks are done: write straight into the destination.
        Plaintext &result = destination;
        // In SEAL a plaintext with a level set counts as being in NTT form and refuses to be
        // resized. The id is cleared first and set again only after the transform.
        result.parms_id() = parms_id_zero;
        result.resize(n * count);
        constexpr double two_pow_63 = 9223372036854775808.0;
        constexpr double two_pow_52 = 4503599627370496.0;
        // One conversion path serves all the primes, so a single prime outside the kernel's range
        // sends the whole polynomial to a later branch.
        if (max_coeff < two_pow_52 &&
            std::all_of(moduli.begin(), moduli.end(), [n](const Modulus &q) { return util::use_ifma(q.value(), n); }))
        {
            for (std::size_t i = 0; i < count; ++i)
            {
                util::ifma::integral_doubles_to_residues(
                    coefficients, n, util::ifma::Modulus52(moduli[i].value()), result.data() + i * n);
            }
        }
        else if (
            max_coeff < two_pow_52 &&
            std::all_of(moduli.begin(), moduli.end(), [n](const Modulus &q) { return util::use_avx2(q.value(), n); }))
        {
            for (std::size_t i = 0; i < count; ++i)
            {
                util::avx2::integral_doubles_to_residues(coefficients, n, moduli[i].value(), result.data() + i * n);
            }
        }
        else if (max_coeff < two_pow_63)
        {
            std::vector<std::int64_t> integers(n);
            for (std::size_t k = 0; k < n; ++k)
            {
                // The cast is defined because each magnitude is below 2^63, and it drops nothing
                // because the coefficients are already rounded.
                integers[k] = static_cast<std::int64_t>(coefficients[k]);
            }
            util::signed_to_rns(integers.data(), n, moduli.data(), count, result.data());
        }
        else
        {
            for (std::size_t i = 0; i < count; ++i)
            {
                std::uint64_t *block = result.data() + i * n;
                for (std::size_t k = 0; k < n; ++k)
                {
                    // Coefficients of 2^63 and more do not fit an int64, so each is reduced from
                    // its mantissa and exponent. It is the slowest path, with a modular power for
                    // each coefficient and prime.
                    block[k] = large_value_residue(coefficients[k], moduli[i]);
                }
            }
        }
        // The transform runs in place on all the primes' blocks, which lie n words apart in the
        // order of the moduli.
        util::ntt_negacyclic_harvey(result.data(), count, level.small_ntt_tables());
        result.parms_id() = level.parms_id();
    }

    bool CKKSEncoder::all_equal(const double *values, std::size_t count, double first) noexcept
    {
        return doubles_equal(values, count, first);
    }

    bool CKKSEncoder::all_equal(
        const std::complex<double> *values, std::size_t count, std::complex<double> first) noexcept
    {
        // std::complex<double> is laid out as its two parts.
        return pairs_equal(reinterpret_cast<const double *>(values), count, first.real(), first.imag());
    }

    void CKKSEncoder::encode_constant_internal(
        double value, std::size_t count, parms_id_type parms_id, double scale, ConstantPlaintext &destination) const
    {
        auto context_data = level_for_encoding(context_, parms_id);
        // count does not affect the result; it is checked so that this path refuses the same
        // lengths as encode_internal.
        if (count > slots_)
        {
            throw std::invalid_argument("values_size is too large");
        }
        check_vector_encoding_scale(scale, *context_data);
        // The transform of one value in every slot is value * slots at index 0 and zero elsewhere, exactly (sums
        // of equal powers of two times value); encode_internal scales it by scale / slots and rounds: the constant
        // coefficient, the others 0.
        const double factor = scale / static_cast<double>(slots_);
        // For value 1.5, scale 2^40 and 4096 slots this is 6144 * 2^28, that is 1.5 * 2^40. An
        // overflow gives infinity, which the next check refuses.
        const double coefficient = std::round((value * static_cast<double>(slots_)) * factor);
        check_encoded_coefficients(std::isfinite(coefficient), std::fabs(coefficient), *context_data);
        assign_constant(destination, parms_id, scale, constant_words(coefficient, *context_data));
    }

    void CKKSEncoder::encode_constant(
        double value, parms_id_type parms_id, double scale, ConstantPlaintext &destination) const
    {
        auto context_data = level_for_encoding(context_, parms_id);
        const int bits = context_data->total_coeff_modulus_bit_count();
        // Looser by one bit than the vector bound: a scale of 2^40 passes here at 41 bits, while
        // the vector encoding needs 42.
        if (!(scale > 0) || !std::isnormal(scale) || static_cast<int>(std::log2(scale)) >= bits)
        {
            throw std::invalid_argument("scale out of bounds");
        }
        const double scaled = value * scale;
        // Zero is let through before its logarithm, which would be minus infinity. A scaled value
        // of 3 * 2^40 gives 41 + 2 = 43, so the level must have at least 44 bits.
        if (!std::isfinite(scaled) || (scaled != 0 && static_cast<int>(std::log2(std::fabs(scaled))) + 2 >= bits))
        {
            throw std::invalid_argument("encoded value is too large");
        }
        assign_constant(destination, parms_id, scale, constant_words(std::round(scaled), *context_data));
    }

    void CKKSEncoder::encode(
        double value, parms_id_type parms_id, double scale, Plaintext &destination, MemoryPoolHandle pool) const
    {
        (void)pool;
        // A constant polynomial is the same constant at every NTT point.
        ConstantPlaintext constant;
        // The constant is held as one word per prime, and expand then turns it into a full
        // plaintext at its level.
        encode_constant(value, parms_id, scale, constant);
        constant.expand(context_, destination);
    }

    void CKKSEncoder::encode(
        std::complex<double> value, parms_id_type parms_id, double scale, Plaintext &destination,
        MemoryPoolHandle pool) const
    {
        (void)pool;
        // A value with an imaginary part is not a constant polynomial, as the coefficients are
        // real, so it takes the full transform with every slot filled.
        std::vector<std::complex<double>> values(slots_, value);
        encode_internal(values.data(), values.size(), parms_id, scale, destination);
    }

    void CKKSEncoder::encode(std::int64_t value, parms_id_type parms_id, Plaintext &destination) const
    {
        auto context_data = level_for_encoding(context_, parms_id);
        // Adding 1 before negating keeps the smallest int64 in range: -2^63 becomes 2^63 - 1, and
        // the final 1 is added in unsigned arithmetic.
        const std::uint64_t magnitude =
            (value < 0) ? static_cast<std::uint64_t>(-(value + 1)) + 1 : static_cast<std::uint64_t>(value);
        // The value 5 has 3 significant bits, so 3 + 2 = 5 must be below the level's bit count.
        if (util::significant_bit_count(magnitude) + 2 >= context_data->total_coeff_modulus_bit_count())
        {
            throw std::invalid_argument("encoded value is too large");
        }
        const auto &moduli = context_data->parms().coeff_modulus();
        const std::size_t n = context_data->parms().poly_modulus_degree();
        // Built apart from the destination, in the same pool, so a failed allocation leaves the
        // destination unchanged.
        Plaintext result(destination.pool());
        result.resize(n * moduli.size());
        for (std::size_t i = 0; i < moduli.size(); ++i)
        {
            std::uint64_t residue = util::barrett_reduce_64(magnitude, moduli[i]);
            if (value < 0)
            {
                residue = util::negate_uint_mod(residue, moduli[i]);
            }
            // The same residue at each NTT point is the transform of a constant, so no NTT is run.
            std::fill_n(result.data() + i * n, n, residue);
        }
        result.parms_id() = parms_id;
        // The integer is stored without scaling, so decoding divides by 1 and multiplying by it
        // leaves a ciphertext's scale alone.
        result.scale() = 1.0;
        destination = std::move(result);
    }

    // destination must have room for slots_ values; all of them are written, whatever number was
    // encoded.
    void CKKSEncoder::decode_internal(const Plaintext &plain, std::complex<double> *destination) const
    {
        if (!is_metadata_valid_for(plain, context_) || !is_buffer_valid(plain))
        {
            // Only picks the more telling message; the plaintext is refused either way.
            if (!plain.is_ntt_form())
            {
                throw std::invalid_argument("plain is not in NTT form");
            }
            throw std::invalid_argument("plain is not valid for encryption parameters");
        }
        auto context_data = context_.get_context_data(plain.parms_id());
        const auto &moduli = context_data->parms().coeff_modulus();
        const std::size_t n = context_data->parms().poly_modulus_degree();
        const std::size_t count = moduli.size();
        const double inv_scale = 1.0 / plain.scale();

        std::uint64_t *data = util::thread_scratch<6>(n * count);
        // The inverse NTT works in place and plain is const, so it runs on a copy.
        std::copy_n(plain.data(), n * count, data);
        util::inverse_ntt_negacyclic_harvey(data, count, context_data->small_ntt_tables());

        double *coefficients = util::thread_scratch<7, double>(n + 2 * slots_);
        // The scratch holds the n coefficients, then re and im with slots_ doubles each.
        double *re = coefficients + n;
        double *im = re + slots_;
        // Residues fix a coefficient only modulo the product of the primes. Taking the centred
        // representative turns the large residues of negative coefficients back into negative
        // numbers.
        context_data->rns_tool()->compose_centered_to_double(data, n, coefficients);

        // Undoes the encoder's untwisting and scaling, and writes in the bit-reversed order that
        // the transform expects as input.
        util::twist_to_positions(
            coefficients, twist_re_.data(), twist_im_.data(), bit_reversed_.data(), slots_, inv_scale, re, im);
        // The opposite sign to encoding, with no division, because the encoder's factor already
        // included it.
        util::fft_split(re, im, slots_, twiddle_re_.data(), twiddle_im_.data(), 1.0);
        for (std::size_t j = 0; j < slots_; ++j)
        {
            // The transform leaves its output in natural order, so this uses slot_position_ and
            // not the bit-reversed encode_position_.
            const std::size_t position = slot_position_[j];
            destination[j] = { re[position], slot_conjugated_[j] ? -im[position] : im[position] };
        }
    }
} // namespace seal
