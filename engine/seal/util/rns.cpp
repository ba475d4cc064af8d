/*
 * Precomputes constants for a residue number system over pairwise coprime moduli, then uses them
 * to divide by the last modulus with rounding and to turn residues back into whole numbers. The
 * constructor fills the tables once and the const methods only read them. Division brings the last
 * block's remainder to each other modulus, subtracts it and multiplies by the stored inverse.
 * Composition either sums CRT terms modulo Q in multi-word form or builds mixed-radix digits and
 * folds them into a double. Vector kernels replace the scalar loops where modulus size, block
 * length and the running kernel family allow.
 */
#include "seal/util/rns.h"
#include "seal/util/avx2.h"
#include "seal/util/ifma.h"
#include "seal/util/polyarith.h"
#include "seal/util/simd.h"
#include <algorithm>
#include <stdexcept>

namespace seal::util
{
    // Writes count + 1 words, the last being the final carry. The 128-bit step cannot overflow:
    // (2^64 - 1)^2 plus a carry of at most 2^64 - 1 stays below 2^128.
    void multiply_uint_uint64(const std::uint64_t *operand, std::size_t count, std::uint64_t value, std::uint64_t *result)
    {
        std::uint64_t carry = 0;
        for (std::size_t i = 0; i < count; ++i)
        {
            const uint128_t product = static_cast<uint128_t>(operand[i]) * value + carry;
            result[i] = static_cast<std::uint64_t>(product);
            carry = static_cast<std::uint64_t>(product >> 64);
        }
        result[count] = carry;
    }

    // Scans from the top word down, as the first differing word decides. Equal numbers give true,
    // which lets compose reduce a sum of exactly Q to 0.
    bool is_greater_than_or_equal_uint(const std::uint64_t *a, const std::uint64_t *b, std::size_t count)
    {
        for (std::size_t i = count; i-- > 0;)
        {
            if (a[i] != b[i])
            {
                return a[i] > b[i];
            }
        }
        return true;
    }

    void sub_uint_inplace(std::uint64_t *a, const std::uint64_t *b, std::size_t count)
    {
        std::uint64_t borrow = 0;
        for (std::size_t i = 0; i < count; ++i)
        {
            const std::uint64_t bi = b[i];
            const std::uint64_t diff = a[i] - bi - borrow;
            // Uses the old a[i], so the store has to come after it. The equal case passes an
            // incoming borrow on: in {0, 5, 1} - {1, 5, 0} word 0 borrows, word 1 is 5 - 5 - 1 and
            // borrows again, and word 2 becomes 0.
            borrow = (a[i] < bi || (a[i] == bi && borrow)) ? 1 : 0;
            a[i] = diff;
        }
    }

    // The carry out of the top word is dropped, so the caller must know that the sum fits in count
    // words.
    void add_uint_inplace(std::uint64_t *a, const std::uint64_t *b, std::size_t count)
    {
        std::uint64_t carry = 0;
        for (std::size_t i = 0; i < count; ++i)
        {
            const uint128_t sum = static_cast<uint128_t>(a[i]) + b[i] + carry;
            a[i] = static_cast<std::uint64_t>(sum);
            carry = static_cast<std::uint64_t>(sum >> 64);
        }
    }

    std::vector<std::uint64_t> product_of_moduli(const std::vector<Modulus> &moduli)
    {
        const std::size_t count = moduli.size();
        std::vector<std::uint64_t> product(count + 1, 0);
        product[0] = 1;
        // One word longer than the number itself, because multiply_uint_uint64 also stores the
        // final carry.
        std::vector<std::uint64_t> temp(count + 1);
        for (const Modulus &modulus : moduli)
        {
            multiply_uint_uint64(product.data(), count, modulus.value(), temp.data());
            // The word left behind is zero: a product of at most count moduli, each below 2^64,
            // fits in count words.
            std::copy_n(temp.begin(), count, product.begin());
        }
        product.resize(count);
        return product;
    }

    // Throws std::invalid_argument for an empty list and when a needed inverse does not exist, for
    // example with a repeated modulus.
    RNSTool::RNSTool(const std::vector<Modulus> &moduli) : moduli_(moduli)
    {
        const std::size_t count = moduli_.size();
        if (count == 0)
        {
            throw std::invalid_argument("RNS base cannot be empty");
        }
        const Modulus &last = moduli_.back();
        // The last modulus gets no entry, since it is the divisor. With a single modulus both
        // tables stay empty.
        inv_q_last_mod_q_.resize(count - 1);
        half_q_last_mod_q_.resize(count - 1);
        for (std::size_t i = 0; i + 1 < count; ++i)
        {
            std::uint64_t inverse = 0;
            if (!try_invert_uint_mod(barrett_reduce_64(last.value(), moduli_[i]), moduli_[i], inverse))
            {
                throw std::invalid_argument("RNS moduli are not coprime");
            }
            inv_q_last_mod_q_[i].set(inverse, moduli_[i]);
            // Must be the same floor(q_last / 2) that the division methods add to the last block;
            // otherwise the difference they form would not be a multiple of q_last.
            half_q_last_mod_q_[i] = barrett_reduce_64(last.value() >> 1, moduli_[i]);
        }

        // Q, Q / q_i and (Q / q_i)^-1 mod q_i.
        total_modulus_ = product_of_moduli(moduli_);
        std::vector<std::uint64_t> temp(count + 1);
        qhat_.assign(count * count, 0);
        qhat_inv_mod_q_.resize(count);
        for (std::size_t i = 0; i < count; ++i)
        {
            std::vector<std::uint64_t> product(count + 1, 0);
            product[0] = 1;
            // Follows the multi-word product modulo q_i, so the inverse needs no multi-word
            // reduction. For moduli 3, 5, 7 the products are 35, 21, 15 and the inverses 2, 1, 1.
            std::uint64_t qhat_mod_qi = 1;
            for (std::size_t j = 0; j < count; ++j)
            {
                if (j == i)
                {
                    continue;
                }
                multiply_uint_uint64(product.data(), count, moduli_[j].value(), temp.data());
                std::copy_n(temp.begin(), count, product.begin());
                qhat_mod_qi = multiply_uint_mod(qhat_mod_qi, barrett_reduce_64(moduli_[j].value(), moduli_[i]), moduli_[i]);
            }
            std::copy_n(product.begin(), count, qhat_.begin() + static_cast<std::ptrdiff_t>(i * count));
            std::uint64_t inverse = 0;
            if (!try_invert_uint_mod(qhat_mod_qi, moduli_[i], inverse))
            {
                throw std::invalid_argument("RNS moduli are not coprime");
            }
            qhat_inv_mod_q_[i].set(inverse, moduli_[i]);
        }
        inv_prefix_mod_q_.resize(count);
        prefix_mod_q_.resize(count * count);
        for (std::size_t i = 0; i < count; ++i)
        {
            // Stored before modulus j is multiplied in, so entry 0 of a row is 1 and entry 2 is
            // q_0 * q_1 mod q_i. Entries with j >= i keep their zero default. After the loop
            // prefix covers every modulus before i, which is the value to invert.
            std::uint64_t prefix = 1 % moduli_[i].value();
            for (std::size_t j = 0; j < i; ++j)
            {
                prefix_mod_q_[i * count + j].set(prefix, moduli_[i]);
                prefix = multiply_uint_mod(prefix, barrett_reduce_64(moduli_[j].value(), moduli_[i]), moduli_[i]);
            }
            std::uint64_t inverse = 0;
            if (!try_invert_uint_mod(prefix, moduli_[i], inverse))
            {
                throw std::invalid_argument("RNS moduli are not coprime");
            }
            inv_prefix_mod_q_[i].set(inverse, moduli_[i]);
        }

        const bool ifma_moduli = count <= 64 && std::all_of(moduli_.begin(), moduli_.end(), [](const Modulus &q) {
            return q.value() < ifma_modulus_bound;
        });
        // Depends on the moduli alone and not on the CPU. An empty moduli_values_ later keeps
        // compose_centered_to_double off this path.
        if (ifma_moduli)
        {
            for (std::size_t i = 0; i < count; ++i)
            {
                const std::uint64_t q = moduli_[i].value();
                moduli_values_.push_back(q);
                inv_prefix_operands_.push_back(inv_prefix_mod_q_[i].operand);
                inv_prefix_quotients52_.push_back(ifma::shoup52_quotient(inv_prefix_mod_q_[i].operand, q));
                for (std::size_t j = 0; j < count; ++j)
                {
                    prefix_operands_.push_back(prefix_mod_q_[i * count + j].operand);
                    prefix_quotients52_.push_back(ifma::shoup52_quotient(prefix_mod_q_[i * count + j].operand, q));
                }
            }
        }
        // Asks what the CPU supports and not which family runs now: set_kernel_family may select
        // AVX2 after this object is built, and the tables must exist by then.
        const bool avx2_moduli =
            count <= coeff_mod_count_max && cpu_supports(KernelFamily::avx2) &&
            std::all_of(moduli_.begin(), moduli_.end(), [](const Modulus &q) { return q.value() < avx2_modulus_bound; });
        if (avx2_moduli)
        {
            std::vector<std::uint64_t> values(count);
            std::transform(moduli_.begin(), moduli_.end(), values.begin(), [](const Modulus &q) { return q.value(); });
            avx2_compose_ = avx2::make_compose_tables(values.data(), count, prefix_mod_q_.data(), inv_prefix_mod_q_.data());
        }
    }

    // Works on a copy of the last block in the first half of scratch, because the division
    // overwrites it; the last block of poly keeps its value. The second half of scratch is the
    // per-modulus work block.
    void RNSTool::divide_and_round_q_last_ntt_inplace(
        std::uint64_t *poly, std::size_t n, const NTTTables *tables, std::uint64_t *scratch) const
    {
        const std::size_t last_index = moduli_.size() - 1;
        std::copy_n(poly + last_index * n, n, scratch);
        divide_and_round_q_last_ntt(poly, last_index, scratch, n, tables, scratch + n, poly, nullptr);
    }

    // Only the last block leaves NTT form. Its rounded remainder is shifted by a constant,
    // transformed forward under each target modulus and subtracted there, which works because the
    // transform is linear. The inputs and the addend are expected to be reduced modulo their own
    // primes.
    void RNSTool::divide_and_round_q_last_ntt(
        const std::uint64_t *input, std::size_t target_count, std::uint64_t *last, std::size_t n,
        const NTTTables *tables, std::uint64_t *temp, std::uint64_t *output, const std::uint64_t *addend,
        const std::int64_t *noise) const
    {
        const std::size_t last_index = moduli_.size() - 1;
        const Modulus &last_modulus = moduli_[last_index];
        const std::uint64_t q_last = last_modulus.value();
        const std::uint64_t half = q_last >> 1;
        // Adding q_last / 2 before the division rounds to the nearest integer: last becomes
        // t = (x + half) mod q_last for the dividend x, and the result (x + half - t) / q_last.
        inverse_ntt_negacyclic_harvey(last, tables[last_index]);
        // With noise e the dividend is input + e; last then holds t - e + bias, not below zero, and the
        // bias leaves again through the constant subtracted below.
        const std::uint64_t bias = noise ? small_value_bound : 0;
        if (noise)
        {
            // Taking the bias off here cancels the bias that is added to e below. That one keeps
            // the cast to unsigned from seeing a negative number, as |e| is below the bias.
            const std::uint64_t shifted_half =
                sub_uint_mod(half, barrett_reduce_64(bias, last_modulus), last_modulus); // half - bias
            for (std::size_t k = 0; k < n; ++k)
            {
                const std::int64_t e = noise[k];
                const std::uint64_t t = barrett_reduce_64(
                    last[k] + shifted_half + static_cast<std::uint64_t>(e + static_cast<std::int64_t>(bias)),
                    last_modulus);
                // The added part lies strictly between 0 and 2 * bias, so the stored value is
                // positive and below q_last + 2 * bias. It is deliberately not reduced modulo
                // q_last, which would change the integer that is subtracted later.
                last[k] = t + static_cast<std::uint64_t>(static_cast<std::int64_t>(bias) - e);
            }
        }
        else
        {
            for (std::size_t k = 0; k < n; ++k)
            {
                // Both terms are below q_last, so one conditional subtraction reduces the sum.
                std::uint64_t v = last[k] + half;
                last[k] = v - ((v >= q_last) ? q_last : 0);
            }
        }
        for (std::size_t i = 0; i < target_count; ++i)
        {
            const Modulus modulus = moduli_[i]; // local: no aliasing with the outputs
            const std::uint64_t q = modulus.value();
            // q - ((half + bias) mod q), in [1, q].
            const std::uint64_t offset =
                q - add_uint_mod(half_q_last_mod_q_[i], barrett_reduce_64(bias, modulus), modulus);
            const std::uint64_t *block = input + i * n;
            const std::uint64_t *add_block = addend ? addend + i * n : nullptr;
            std::uint64_t *out = output + i * n;
            // q_last has to meet the bound as well, since last holds values of its size and goes
            // into the kernel unreduced. The block length is already checked by the first call.
            if (use_ifma(q, n) && use_ifma(q_last))
            {
                ifma::reduce_lazy_add(last, n, ifma::Modulus52(q), offset, temp);
                ntt_negacyclic_harvey_lazy(temp, tables[i]);
                ifma::sub_multiply_scalar_add_mod(block, temp, add_block, n, inv_q_last_mod_q_[i].operand, q, out);
                continue;
            }
            // Both moduli must meet the AVX2 bound, and the NTT tables of this modulus must carry
            // their AVX2 form; otherwise the scalar code below does the work.
            if (use_avx2(q, n) && use_avx2(q_last, n) && tables[i].has_avx2_tables())
            {
                avx2::offset_forward_ntt_lazy(last, offset, temp, n, q, tables[i].avx2_tables());
                avx2::sub_multiply_scalar_add_mod(block, temp, add_block, n, inv_q_last_mod_q_[i].operand, q, out);
                continue;
            }
            // last is below q_last + 2 bias: no reduction when that does not pass q.
            if (q_last + 2 * bias > q)
            {
                for (std::size_t k = 0; k < n; ++k)
                {
                    // At most (q - 1) + q, so the lazy transform gets values below 2q. The other
                    // branch keeps the same limit, as last[k] is already below q there.
                    temp[k] = barrett_reduce_64(last[k], modulus) + offset;
                }
            }
            else
            {
                for (std::size_t k = 0; k < n; ++k)
                {
                    temp[k] = last[k] + offset;
                }
            }
            ntt_negacyclic_harvey_lazy(temp, tables[i]);
            const MultiplyUIntModOperand inv = inv_q_last_mod_q_[i];
            const std::uint64_t four_q = q << 2;
            for (std::size_t k = 0; k < n; ++k)
            {
                // The lazy transform leaves temp only partly reduced; adding 4q keeps the
                // difference from going below zero without changing it modulo q. The Shoup product
                // takes any 64-bit value and returns less than 2q, so one subtraction finishes it.
                std::uint64_t r = multiply_uint_mod_lazy(block[k] + four_q - temp[k], inv, q);
                r -= (r >= q) ? q : 0;
                if (add_block)
                {
                    // The addend is read before out[k] is written, so both may be the same block.
                    r += add_block[k];
                    r -= (r >= q) ? q : 0;
                }
                out[k] = r;
            }
        }
    }

    // Overwrites the last block with (x + half) mod q_last. Example with q_last = 7, q = 5 and x =
    // 11: the residues are 4 and 1, half is 3, and the last block becomes (4 + 3) mod 7 = 0.
    // Modulo 5 this gives t = 0 + 5 - 3 = 2, then (1 + 10 - 2) * 3 = 27, which is 2, the rounding
    // of 11 / 7.
    void RNSTool::divide_and_round_q_last_inplace(std::uint64_t *poly, std::size_t n) const
    {
        const std::size_t last_index = moduli_.size() - 1;
        const std::uint64_t q_last = moduli_[last_index].value();
        const std::uint64_t half = q_last >> 1;
        std::uint64_t *last = poly + last_index * n;
        for (std::size_t k = 0; k < n; ++k)
        {
            std::uint64_t v = last[k] + half;
            last[k] = v - ((v >= q_last) ? q_last : 0);
        }
        for (std::size_t i = 0; i < last_index; ++i)
        {
            const Modulus modulus = moduli_[i]; // local: no aliasing with the outputs
            const std::uint64_t q = modulus.value();
            const MultiplyUIntModOperand inv = inv_q_last_mod_q_[i];
            std::uint64_t *block = poly + i * n;
            for (std::size_t k = 0; k < n; ++k)
            {
                // Lies in [1, 2q - 1], so the 2q added on the next line keeps the difference
                // positive.
                const std::uint64_t t = barrett_reduce_64(last[k], modulus) + q - half_q_last_mod_q_[i];
                block[k] = multiply_uint_mod(block[k] + 2 * q - t, inv, modulus);
            }
        }
    }

    // For moduli 3 and 5 the value -4 has residues 2 and 1. Digit 0 is 2, balanced to -1. Digit 1
    // is (1 - 4) mod 5 = 2 times the inverse 2 of 3, so 4, balanced to -1. The result is -1 * 3 -
    // 1 = -4.
    void RNSTool::compose_centered_to_double(const std::uint64_t *data, std::size_t n, double *destination) const
    {
        const std::size_t count = moduli_.size();
        // Needs the tables, a block length in multiples of 8 and the AVX-512 family; if one is
        // lacking, control falls through to the next path.
        if (!moduli_values_.empty() && n % 8 == 0 && avx512_kernels())
        {
            ifma::compose_centered_to_double(
                data, n, count, moduli_values_.data(), prefix_operands_.data(), prefix_quotients52_.data(),
                inv_prefix_operands_.data(), inv_prefix_quotients52_.data(), destination);
            return;
        }
        if (avx2_compose_.count != 0 && n % 4 == 0 && avx2_kernels())
        {
            avx2::compose_centered_to_double(data, n, avx2_compose_, destination);
            return;
        }
        std::vector<std::int64_t> digits(count);
        for (std::size_t k = 0; k < n; ++k)
        {
            // Digit i makes the partial sum right modulo q_i; balanced digits give the centred value.
            for (std::size_t i = 0; i < count; ++i)
            {
                const Modulus modulus = moduli_[i]; // local: no aliasing with the outputs
                const std::uint64_t q = modulus.value();
                std::uint64_t partial = 0;
                for (std::size_t j = 0; j < i; ++j)
                {
                    const std::int64_t d = digits[j];
                    // Balanced digits can be negative and can exceed q_i, so the magnitude is
                    // reduced first and the sign decides between adding and subtracting the term.
                    const std::uint64_t magnitude = barrett_reduce_64(
                        static_cast<std::uint64_t>(d < 0 ? -d : d), modulus);
                    const std::uint64_t term = multiply_uint_mod(magnitude, prefix_mod_q_[i * count + j], modulus);
                    partial = (d < 0) ? sub_uint_mod(partial, term, modulus) : add_uint_mod(partial, term, modulus);
                }
                const std::uint64_t digit =
                    multiply_uint_mod(sub_uint_mod(data[i * n + k], partial, modulus), inv_prefix_mod_q_[i], modulus);
                // Moves the upper half of [0, q) to negative numbers. Later digits are computed
                // from this balanced digit, so it must be stored before the next i.
                digits[i] = (digit > (q >> 1)) ? static_cast<std::int64_t>(digit) - static_cast<std::int64_t>(q)
                                                : static_cast<std::int64_t>(digit);
            }
            double value = static_cast<double>(digits[count - 1]);
            // Horner's scheme from the highest digit down; with one modulus the loop does not run
            // and the single digit is the value.
            for (std::size_t i = count - 1; i-- > 0;)
            {
                value = value * static_cast<double>(moduli_[i].value()) + static_cast<double>(digits[i]);
            }
            destination[k] = value;
        }
    }

    // For moduli 3, 5, 7 and residues 2, 3, 2 the terms are 35, 63 and 30; the sum runs 35, 98,
    // 128 and drops to 23. With more than one modulus, scratch needs size() + 1 words and
    // destination must not overlap residues, as it is cleared before they are read.
    void RNSTool::compose(const std::uint64_t *residues, std::uint64_t *destination, std::uint64_t *scratch) const
    {
        const std::size_t count = moduli_.size();
        if (count == 1)
        {
            destination[0] = residues[0];
            return;
        }
        std::fill_n(destination, count, 0);
        for (std::size_t i = 0; i < count; ++i)
        {
            const std::uint64_t factor = multiply_uint_mod(residues[i], qhat_inv_mod_q_[i], moduli_[i]);
            multiply_uint_uint64(qhat_.data() + i * count, count, factor, scratch);
            add_uint_inplace(destination, scratch, count);
            // The running sum and the new term are each below Q, so one subtraction is enough. The
            // sum before it is below 2Q, which must fit in count words because the add drops its
            // last carry.
            if (is_greater_than_or_equal_uint(destination, total_modulus_.data(), count))
            {
                sub_uint_inplace(destination, total_modulus_.data(), count);
            }
        }
    }
} // namespace seal::util
