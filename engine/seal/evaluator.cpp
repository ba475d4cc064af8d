/*
 * Computes on CKKS ciphertexts in NTT form: addition, multiplication, relinearization, level
 * switching, rescaling and Galois rotation. The public methods are mostly thin and hand over to a
 * shared worker that validates the operands, finds the level, works out scale and size, shapes the
 * destination and then runs the polynomial kernels. In-place forms either pass one object as both
 * source and destination, so the order of reads and writes in the workers matters, or build a
 * separate result and move it in. Checks stand ahead of the writes, so that a refused operand does
 * not leave a half-changed ciphertext behind.
 */
#include "seal/evaluator.h"
#include "seal/util/avx2.h"
#include "seal/util/ifma.h"
#include "seal/util/keyswitch.h"
#include "seal/util/polyarith.h"
#include "seal/util/simd.h"
#include "seal/valcheck.h"
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

namespace seal
{
    namespace
    {
        // Why operands of an addition or subtraction (both checked to be in NTT form) cannot be added, or
        // nullptr: they need the same parameters and the same scale.
        template <typename Operand>
        const char *addable_fault(const Ciphertext &encrypted, const Operand &other, const char *parameter_mismatch) noexcept
        {
            if (encrypted.parms_id() != other.parms_id())
            {
                return parameter_mismatch;
            }
            return util::are_same_scale(encrypted.scale(), other.scale()) ? nullptr : "scale mismatch";
        }

        // Throwing form of addable_fault. Ciphertext addition uses the returned message directly
        // instead, which lets can_add_inplace ask the same question without exceptions.
        template <typename Operand>
        void check_addable(const Ciphertext &encrypted, const Operand &other, const char *parameter_mismatch)
        {
            if (const char *fault = addable_fault(encrypted, other, parameter_mismatch))
            {
                throw std::invalid_argument(fault);
            }
        }

        // The first polynomial c0 plus or minus the plaintext, prime by prime, into result.
        void add_or_sub_words(
            const std::uint64_t *c0, const Plaintext &plain, std::size_t n, const std::vector<Modulus> &moduli,
            bool subtract, std::uint64_t *result)
        {
            if (subtract)
            {
                util::sub_poly(c0, plain.data(), n, moduli.data(), moduli.size(), result);
            }
            else
            {
                util::add_poly(c0, plain.data(), n, moduli.data(), moduli.size(), result);
            }
        }

        // A constant adds its word to every point of its prime.
        void add_or_sub_words(
            const std::uint64_t *c0, const ConstantPlaintext &plain, std::size_t n, const std::vector<Modulus> &moduli,
            bool subtract, std::uint64_t *result)
        {
            // A constant polynomial has the same value at every evaluation point, so in NTT form
            // one word for each prime is enough to stand for the whole plaintext.
            if (subtract)
            {
                util::sub_poly_scalar(c0, n, plain.words().data(), moduli.data(), moduli.size(), result);
            }
            else
            {
                util::add_poly_scalar(c0, n, plain.words().data(), moduli.data(), moduli.size(), result);
            }
        }

        // Multiplies the polynomials of a ciphertext by a plaintext, point by point.
        class PlainFactor
        {
        public:
            // Keeps a pointer into plain, not a copy, so the plaintext must outlive the factor and
            // must not be resized meanwhile. The unused second parameter gives both constructors
            // the same shape for the template that calls them.
            PlainFactor(const Plaintext &plain, const std::vector<Modulus> &) : words_(plain.data())
            {}

            // Each prime's word with its Shoup quotient: the product of every point by the one word.
            PlainFactor(const ConstantPlaintext &plain, const std::vector<Modulus> &moduli)
                : operands_(moduli.size())
            {
                for (std::size_t i = 0; i < moduli.size(); ++i)
                {
                    operands_[i].set(plain.words()[i], moduli[i]);
                }
            }

            void multiply(
                const std::uint64_t *polynomial, std::size_t n, const std::vector<Modulus> &moduli,
                std::uint64_t *result) const
            {
                // A non-null words_ selects the full pointwise product. The constructor for
                // constants leaves it null and fills operands_ instead.
                if (words_)
                {
                    util::dyadic_product(polynomial, words_, n, moduli.data(), moduli.size(), result);
                }
                else
                {
                    util::multiply_poly_scalar(polynomial, n, operands_.data(), moduli.data(), moduli.size(), result);
                }
            }

        private:
            const std::uint64_t *words_ = nullptr;
            std::vector<util::MultiplyUIntModOperand> operands_;
        };

        // Keeps the first primes of the level of plain, down to target's.
        void keep_primes_of(Plaintext &plain, const SEALContext::ContextData &target)
        {
            const std::size_t n = target.parms().poly_modulus_degree();
            // The plaintext is resized while marked as outside the NTT domain and gets its new
            // level afterwards. Words are stored prime after prime, so cutting the tail drops the
            // last primes: with n = 4096, going from 3 primes to 2 cuts 12288 words to 8192.
            plain.parms_id() = parms_id_zero;
            plain.resize(n * target.parms().coeff_modulus().size());
            plain.parms_id() = target.parms_id();
        }

        void keep_primes_of(ConstantPlaintext &plain, const SEALContext::ContextData &target)
        {
            // A constant has one word for each prime, so its length is the prime count itself,
            // without the factor n.
            plain.words().resize(target.parms().coeff_modulus().size());
            plain.parms_id() = target.parms_id();
        }

        // Non-adjacent form: the fewest signed powers of two summing to value.
        std::vector<int> naf(int value)
        {
            std::vector<int> result;
            const bool negative = value < 0;
            // Widened before taking the absolute value, because the smallest int has no positive
            // counterpart in int.
            long long remaining = std::llabs(static_cast<long long>(value));
            for (int i = 0; remaining; ++i)
            {
                // An odd remainder gives 1 when it is 1 modulo 4 and -1 when it is 3 modulo 4,
                // which makes the next digit zero. For 7: the digit -1 leaves (7 + 1) / 2 = 4, two
                // zero digits leave 1, and the last digit gives 8, so the terms are -1 and 8. A
                // value of 0 gives an empty list.
                const long long digit = (remaining & 1) ? 2 - (remaining & 3) : 0;
                remaining = (remaining - digit) >> 1;
                if (digit)
                {
                    // The digits were found for the absolute value, so a negative input flips the
                    // sign of each term: -7 gives 1 and -8.
                    const long long term = digit * (1LL << i);
                    result.push_back(static_cast<int>(negative ? -term : term));
                }
            }
            return result;
        }
    } // namespace

    Evaluator::Evaluator(const SEALContext &context) : context_(context)
    {
        if (!context_.parameters_set())
        {
            throw std::invalid_argument("encryption parameters are not set correctly");
        }
    }

    // Returns the message instead of throwing, so that noexcept callers can use it too. The
    // metadata is tested first; the buffer and the NTT flag are looked at only if it fits the
    // context.
    const char *Evaluator::operand_fault(const Ciphertext &encrypted, const char *message) const noexcept
    {
        if (!is_metadata_valid_for(encrypted, context_) || !is_buffer_valid(encrypted))
        {
            return message;
        }
        // Every CKKS operation here works on NTT-form polynomials.
        return encrypted.is_ntt_form() ? nullptr : "CKKS encrypted must be in NTT form";
    }

    // Validates an operand and returns the data of its level. Callers dereference the result
    // without a null test, relying on the validation to have established that parms_id names a
    // level of this context.
    std::shared_ptr<const SEALContext::ContextData> Evaluator::checked_level(
        const Ciphertext &encrypted, const char *message) const
    {
        if (const char *fault = operand_fault(encrypted, message))
        {
            throw std::invalid_argument(fault);
        }
        return context_.get_context_data(encrypted.parms_id());
    }

    std::shared_ptr<const SEALContext::ContextData> Evaluator::checked_level(
        const Plaintext &plain, const char *message) const
    {
        if (!is_metadata_valid_for(plain, context_) || !is_buffer_valid(plain))
        {
            throw std::invalid_argument(message);
        }
        return context_.get_context_data(plain.parms_id());
    }

    // Unlike the Plaintext overload this makes no separate buffer test; the metadata check alone
    // decides.
    std::shared_ptr<const SEALContext::ContextData> Evaluator::checked_level(
        const ConstantPlaintext &plain, const char *message) const
    {
        if (!is_metadata_valid_for(plain, context_))
        {
            throw std::invalid_argument(message);
        }
        return context_.get_context_data(plain.parms_id());
    }

    // Looks up both levels and refuses to move up the chain. Chain indices fall as primes are
    // dropped, so from index 2 the targets 2, 1 and 0 pass while 3 is refused: its extra primes
    // are no longer there. An equal level passes, and the callers treat it as nothing to do. The
    // message given by the caller is used when the operand's own level is unknown.
    std::shared_ptr<const SEALContext::ContextData> Evaluator::switch_target(
        const parms_id_type &current, const parms_id_type &parms_id, const char *message) const
    {
        auto level = context_.get_context_data(current);
        auto target = context_.get_context_data(parms_id);
        if (!level)
        {
            throw std::invalid_argument(message);
        }
        if (!target)
        {
            throw std::invalid_argument("parms_id is not valid for encryption parameters");
        }
        if (level->chain_index() < target->chain_index())
        {
            throw std::invalid_argument("cannot switch to higher level modulus");
        }
        return target;
    }

    // Gives the destination the level, NTT flag and scale of encrypted and room for size
    // polynomials; their words are left for the caller to fill. The two may be the same object.
    // Callers whose operation changes the scale must set it afterwards.
    void Evaluator::shape_like(const Ciphertext &encrypted, std::size_t size, Ciphertext &destination) const
    {
        destination.resize_for_overwrite(context_, encrypted.parms_id(), size);
        destination.is_ntt_form() = encrypted.is_ntt_form();
        destination.scale() = encrypted.scale();
    }

    void Evaluator::negate_inplace(Ciphertext &encrypted) const
    {
        negate(encrypted, encrypted);
    }

    void Evaluator::negate(const Ciphertext &encrypted, Ciphertext &destination) const
    {
        auto level = checked_level(encrypted, "encrypted is not valid for encryption parameters");
        const auto &moduli = level->parms().coeff_modulus();
        const std::size_t n = level->parms().poly_modulus_degree();
        // Read before the destination is shaped, since both may be the same ciphertext.
        const std::size_t size = encrypted.size();
        shape_like(encrypted, size, destination);
        for (std::size_t j = 0; j < size; ++j)
        {
            util::negate_poly(encrypted.data(j), n, moduli.data(), moduli.size(), destination.data(j));
        }
    }

    // Each operand is checked by itself before the two are compared, so the message names the
    // operand at fault. Returns nullptr if they can be added.
    const char *Evaluator::addition_fault(const Ciphertext &encrypted1, const Ciphertext &encrypted2) const noexcept
    {
        if (const char *fault = operand_fault(encrypted1, "encrypted1 is not valid for encryption parameters"))
        {
            return fault;
        }
        if (const char *fault = operand_fault(encrypted2, "encrypted2 is not valid for encryption parameters"))
        {
            return fault;
        }
        return addable_fault(encrypted1, encrypted2, "encrypted1 and encrypted2 parameter mismatch");
    }

    bool Evaluator::can_add_inplace(const Ciphertext &encrypted1, const Ciphertext &encrypted2) const noexcept
    {
        // A larger second argument would resize the first.
        return !addition_fault(encrypted1, encrypted2) && encrypted1.size() >= encrypted2.size();
    }

    void Evaluator::add_or_sub(
        const Ciphertext &encrypted1, const Ciphertext &encrypted2, Ciphertext &destination, bool subtract) const
    {
        if (const char *fault = addition_fault(encrypted1, encrypted2))
        {
            throw std::invalid_argument(fault);
        }
        auto level = context_.get_context_data(encrypted1.parms_id());
        const auto &moduli = level->parms().coeff_modulus();
        const std::size_t n = level->parms().poly_modulus_degree();
        const std::size_t count = moduli.size();
        // Both sizes must be read before shape_like. If an operand is also the destination, its
        // size() afterwards reports the larger size, and the loops over the tail would treat
        // polynomials it did not have as its own.
        const std::size_t size1 = encrypted1.size();
        const std::size_t size2 = encrypted2.size();
        const std::size_t min_size = std::min(size1, size2);
        // An argument that is the destination keeps its polynomials through the resize.
        shape_like(encrypted1, std::max(size1, size2), destination);
        // With sizes 3 and 2, polynomials 0 and 1 are combined here and polynomial 2 comes from
        // the larger operand below. At most one of the two loops that follow does any work.
        for (std::size_t j = 0; j < min_size; ++j)
        {
            if (subtract)
            {
                util::sub_poly(encrypted1.data(j), encrypted2.data(j), n, moduli.data(), count, destination.data(j));
            }
            else
            {
                util::add_poly(encrypted1.data(j), encrypted2.data(j), n, moduli.data(), count, destination.data(j));
            }
        }
        // Past the smaller size, the larger argument's polynomials (negated when subtracted).
        for (std::size_t j = min_size; j < size1; ++j)
        {
            // If the first operand is the destination, its tail is already where it belongs.
            if (&destination != &encrypted1)
            {
                std::copy_n(encrypted1.data(j), n * count, destination.data(j));
            }
        }
        for (std::size_t j = min_size; j < size2; ++j)
        {
            // A subtracted tail needs its sign changed even when encrypted2 is the destination, so
            // the test for the same object applies to addition alone.
            if (subtract)
            {
                util::negate_poly(encrypted2.data(j), n, moduli.data(), count, destination.data(j));
            }
            else if (&destination != &encrypted2)
            {
                std::copy_n(encrypted2.data(j), n * count, destination.data(j));
            }
        }
    }

    void Evaluator::add_inplace(Ciphertext &encrypted1, const Ciphertext &encrypted2) const
    {
        add_or_sub(encrypted1, encrypted2, encrypted1, false);
    }

    void Evaluator::add(const Ciphertext &encrypted1, const Ciphertext &encrypted2, Ciphertext &destination) const
    {
        add_or_sub(encrypted1, encrypted2, destination, false);
    }

    void Evaluator::sub_inplace(Ciphertext &encrypted1, const Ciphertext &encrypted2) const
    {
        add_or_sub(encrypted1, encrypted2, encrypted1, true);
    }

    void Evaluator::sub(const Ciphertext &encrypted1, const Ciphertext &encrypted2, Ciphertext &destination) const
    {
        add_or_sub(encrypted1, encrypted2, destination, true);
    }

    void Evaluator::multiply_inplace(Ciphertext &encrypted1, const Ciphertext &encrypted2, MemoryPoolHandle pool) const
    {
        (void)pool;
        // Every output polynomial may need words of both inputs, so the product is built apart and
        // then moved in. This also covers encrypted2 being encrypted1, as square_inplace passes
        // it.
        Ciphertext result(encrypted1.pool());
        multiply_into(encrypted1, encrypted2, result);
        encrypted1 = std::move(result);
    }

    void Evaluator::multiply_into(const Ciphertext &encrypted1, const Ciphertext &encrypted2, Ciphertext &result) const
    {
        auto level = checked_level(encrypted1, "encrypted1 is not valid for encryption parameters");
        checked_level(encrypted2, "encrypted2 is not valid for encryption parameters");
        if (encrypted1.parms_id() != encrypted2.parms_id())
        {
            throw std::invalid_argument("encrypted1 and encrypted2 parameter mismatch");
        }
        // The scales multiply along with the messages: 2^40 times 2^40 gives 2^80. The product
        // must pass the bound of this level before any work starts; a later rescale brings it down
        // again.
        const double new_scale = encrypted1.scale() * encrypted2.scale();
        if (!util::is_scale_within_bounds(new_scale, *level))
        {
            throw std::invalid_argument("scale out of bounds");
        }
        const std::size_t size1 = encrypted1.size();
        const std::size_t size2 = encrypted2.size();
        // A ciphertext of size k is a polynomial in s of degree k - 1, and degrees add up in a
        // product: sizes 3 and 2 give 3 + 2 - 1 = 4.
        const std::size_t result_size = size1 + size2 - 1;
        if (result_size > util::ciphertext_size_max)
        {
            throw std::invalid_argument("result ciphertext size is too large");
        }
        const auto &moduli = level->parms().coeff_modulus();
        const std::size_t n = level->parms().poly_modulus_degree();
        const std::size_t count = moduli.size();

        // result is neither argument (encrypted2 may be encrypted1); its old contents are overwritten.
        result.resize_for_overwrite(context_, encrypted1.parms_id(), result_size);
        // The case of two fresh or relinearized operands has its own path that produces all three
        // polynomials in one pass. The kernel is chosen for each prime by itself, first IFMA, then
        // AVX2, then the plain loop, so the primes of one ciphertext may take different kernels;
        // all of them must therefore give the same residues.
        if (size1 == 2 && size2 == 2)
        {
            // (a0 + a1 s)(b0 + b1 s): the middle term is reduced once.
            for (std::size_t i = 0; i < count; ++i)
            {
                const Modulus modulus = moduli[i]; // a local copy: stores through uint64_t pointers cannot alias it
                const std::size_t offset = i * n;
                const std::uint64_t *a0 = encrypted1.data(0) + offset, *a1 = encrypted1.data(1) + offset;
                const std::uint64_t *b0 = encrypted2.data(0) + offset, *b1 = encrypted2.data(1) + offset;
                std::uint64_t *c0 = result.data(0) + offset, *c1 = result.data(1) + offset;
                std::uint64_t *c2 = result.data(2) + offset;
                if (util::use_ifma(modulus.value(), n))
                {
                    util::ifma::multiply_pair(a0, a1, b0, b1, n, util::ifma::Modulus52(modulus.value()), c0, c1, c2);
                    continue;
                }
                if (util::use_avx2(modulus.value(), n))
                {
                    util::avx2::multiply_pair(a0, a1, b0, b1, n, modulus.value(), c0, c1, c2);
                    continue;
                }
                for (std::size_t k = 0; k < n; ++k)
                {
                    c0[k] = util::barrett_reduce_128(static_cast<util::uint128_t>(a0[k]) * b0[k], modulus);
                    // Adding the two products in 128 bits saves one reduction. With residues below
                    // 2^63 each product is below 2^126 and the sum below 2^127, so it cannot
                    // overflow.
                    c1[k] = util::barrett_reduce_128(
                        static_cast<util::uint128_t>(a0[k]) * b1[k] + static_cast<util::uint128_t>(a1[k]) * b0[k],
                        modulus);
                    c2[k] = util::barrett_reduce_128(static_cast<util::uint128_t>(a1[k]) * b1[k], modulus);
                }
            }
        }
        else
        {
            // The loop below adds into the result, and resize_for_overwrite leaves its words to
            // the caller, so they must be cleared first.
            std::fill_n(result.data(), result_size * n * count, std::uint64_t(0));
            for (std::size_t i = 0; i < size1; ++i)
            {
                for (std::size_t j = 0; j < size2; ++j)
                {
                    // The product of polynomials i and j belongs to the power i + j of s. With
                    // sizes 3 and 2, result polynomial 2 collects a1 b1 and a2 b0.
                    util::dyadic_product_accumulate(
                        encrypted1.data(i), encrypted2.data(j), n, moduli.data(), count, result.data(i + j));
                }
            }
        }
        result.is_ntt_form() = true;
        result.scale() = new_scale;
    }

    void Evaluator::multiply(
        const Ciphertext &encrypted1, const Ciphertext &encrypted2, Ciphertext &destination, MemoryPoolHandle pool) const
    {
        (void)pool;
        if (&destination != &encrypted1 && &destination != &encrypted2)
        {
            // Reuses the destination's memory; every check comes before the first write.
            multiply_into(encrypted1, encrypted2, destination);
            return;
        }
        // The destination is one of the operands here. Writing the product straight into it would
        // destroy words that later products still read.
        Ciphertext result(encrypted1.pool());
        multiply_into(encrypted1, encrypted2, result);
        destination = std::move(result);
    }

    void Evaluator::square_inplace(Ciphertext &encrypted, MemoryPoolHandle pool) const
    {
        multiply_inplace(encrypted, encrypted, std::move(pool));
    }

    void Evaluator::square(const Ciphertext &encrypted, Ciphertext &destination, MemoryPoolHandle pool) const
    {
        multiply(encrypted, encrypted, destination, std::move(pool));
    }

    // Reduces a ciphertext to two polynomials by switching the higher ones, which belong to powers
    // of s, back to s itself. Size k needs the keys for the powers 2 to k - 1. A ciphertext of
    // size 2 or less comes back unchanged, although the parameters of the keys are checked even
    // then.
    void Evaluator::relinearize_inplace(Ciphertext &encrypted, const RelinKeys &relin_keys, MemoryPoolHandle pool) const
    {
        (void)pool;
        if (relin_keys.parms_id() != context_.key_parms_id())
        {
            throw std::invalid_argument("relin_keys is not valid for encryption parameters");
        }
        auto level = checked_level(encrypted, "encrypted is not valid for encryption parameters");
        const std::size_t size = encrypted.size();
        if (size <= 2)
        {
            return;
        }
        if (relin_keys.size() < size - 2)
        {
            throw std::invalid_argument("not enough relinearization keys");
        }
        // Finds a missing key before the first fold, since stopping between two folds would leave
        // the caller's ciphertext half relinearized. Size 4 needs the powers 3 and 2.
        for (std::size_t power = size - 1; power >= 2; --power)
        {
            if (!relin_keys.has_key(power))
            {
                throw std::invalid_argument("not enough relinearization keys");
            }
        }
        // Fold the highest polynomial into the first two, one power of s at a time.
        for (std::size_t top = size - 1; top >= 2; --top)
        {
            // Adds the key-switched form of the top polynomial to polynomials 0 and 1, after which
            // the top one is no longer needed and the resize drops it. From size 4, power 3 goes
            // first and leaves size 3, then power 2 leaves size 2.
            util::switch_key_accumulate(
                context_, *level, encrypted.data(top), relin_keys.key(top), encrypted.data(0), encrypted.data(1));
            encrypted.resize(context_, encrypted.parms_id(), top);
        }
    }

    void Evaluator::relinearize(
        const Ciphertext &encrypted, const RelinKeys &relin_keys, Ciphertext &destination, MemoryPoolHandle pool) const
    {
        // Working on a copy leaves both arguments alone if relinearization throws, and allows
        // destination to be encrypted.
        Ciphertext result(encrypted);
        relinearize_inplace(result, relin_keys, std::move(pool));
        destination = std::move(result);
    }

    // Removes the last prime from each polynomial. The words lie polynomial after polynomial, each
    // with count blocks of n words, one block for a prime, so dropping the last block of each
    // leaves gaps that must be closed. Polynomial 0 stays where it is. With n = 4 and count = 3,
    // polynomial 1 moves from word 12 to word 8.
    void Evaluator::drop_last_blocks(
        Ciphertext &encrypted, std::size_t n, std::size_t count, const SEALContext &context,
        const parms_id_type &next_parms_id)
    {
        const std::size_t size = encrypted.size();
        std::uint64_t *data = encrypted.data();
        for (std::size_t j = 1; j < size; ++j)
        {
            // memmove, because source and target overlap: in the example words 12 to 19 go to 8 to
            // 15. Going upward through the polynomials keeps each move below the input of the
            // next.
            std::memmove(data + j * (count - 1) * n, data + j * count * n, (count - 1) * n * sizeof(std::uint64_t));
        }
        // Comes after the moves: the smaller level cuts off the end of the buffer, which until
        // then still holds words that are needed.
        encrypted.resize(context, next_parms_id, size);
    }

    void Evaluator::mod_switch_to_next_inplace(Ciphertext &encrypted, MemoryPoolHandle pool) const
    {
        (void)pool;
        auto level = checked_level(encrypted, "encrypted is not valid for encryption parameters");
        auto next = level->next_context_data();
        if (!next)
        {
            throw std::invalid_argument("end of modulus switching chain reached");
        }
        // Switching keeps the scale while the modulus shrinks, so a scale that fits this level may
        // be too large for the next.
        if (!util::is_scale_within_bounds(encrypted.scale(), *next))
        {
            throw std::invalid_argument("scale out of bounds");
        }
        // Dropping a prime needs no arithmetic, because the residues for the other primes remain
        // correct for the smaller modulus. This is the difference from rescale_into, which also
        // divides the value by the dropped prime.
        drop_last_blocks(
            encrypted, level->parms().poly_modulus_degree(), level->parms().coeff_modulus().size(), context_,
            next->parms_id());
    }

    void Evaluator::mod_switch_to_next(const Ciphertext &encrypted, Ciphertext &destination, MemoryPoolHandle pool) const
    {
        Ciphertext result(encrypted);
        mod_switch_to_next_inplace(result, std::move(pool));
        destination = std::move(result);
    }

    void Evaluator::mod_switch_to_next_inplace(Plaintext &plain) const
    {
        // Tested ahead of the general check so that a plaintext in coefficient form gets the more
        // precise message.
        if (!plain.is_ntt_form())
        {
            throw std::invalid_argument("plain is not in NTT form");
        }
        auto level = checked_level(plain, "plain is not valid for encryption parameters");
        auto next = level->next_context_data();
        if (!next)
        {
            throw std::invalid_argument("end of modulus switching chain reached");
        }
        if (!util::is_scale_within_bounds(plain.scale(), *next))
        {
            throw std::invalid_argument("scale out of bounds");
        }
        const std::size_t n = next->parms().poly_modulus_degree();
        // Same order as in keep_primes_of: clear the level, cut the words of the last prime, then
        // name the new level.
        plain.parms_id() = parms_id_zero;
        plain.resize(n * next->parms().coeff_modulus().size());
        plain.parms_id() = next->parms_id();
    }

    void Evaluator::mod_switch_to_next(const Plaintext &plain, Plaintext &destination) const
    {
        Plaintext result(plain);
        mod_switch_to_next_inplace(result);
        destination = std::move(result);
    }

    void Evaluator::mod_switch_to_inplace(Ciphertext &encrypted, parms_id_type parms_id, MemoryPoolHandle pool) const
    {
        auto target = switch_target(encrypted.parms_id(), parms_id, "encrypted is not valid for encryption parameters");
        // Check everything before the first change.
        checked_level(encrypted, "encrypted is not valid for encryption parameters");
        // Once this has passed, the scale checks inside mod_switch_to_next_inplace cannot stop the
        // loop halfway. A ciphertext already at the target needs neither the test nor the loop.
        if (encrypted.parms_id() != parms_id && !util::is_scale_within_bounds(encrypted.scale(), *target))
        {
            throw std::invalid_argument("scale out of bounds");
        }
        // Ends because switch_target has established that the target is not above the current
        // level, and each pass moves down by one.
        while (encrypted.parms_id() != parms_id)
        {
            mod_switch_to_next_inplace(encrypted, pool);
        }
    }

    void Evaluator::mod_switch_to(
        const Ciphertext &encrypted, parms_id_type parms_id, Ciphertext &destination, MemoryPoolHandle pool) const
    {
        Ciphertext result(encrypted);
        mod_switch_to_inplace(result, parms_id, std::move(pool));
        destination = std::move(result);
    }

    void Evaluator::mod_switch_to_inplace(Plaintext &plain, parms_id_type parms_id) const
    {
        // Plaintexts and constants share one template; overloads of checked_level and
        // keep_primes_of supply what differs between them.
        mod_switch_plain_to(plain, parms_id);
    }

    void Evaluator::mod_switch_constant_to_inplace(ConstantPlaintext &plain, parms_id_type parms_id) const
    {
        mod_switch_plain_to(plain, parms_id);
    }

    template <typename Plain>
    void Evaluator::mod_switch_plain_to(Plain &plain, const parms_id_type &parms_id) const
    {
        // A plaintext outside the NTT domain has the zero parms_id, which names no level.
        auto target = switch_target(plain.parms_id(), parms_id, "plain is not valid for encryption parameters");
        checked_level(plain, "plain is not valid for encryption parameters");
        if (plain.parms_id() == parms_id)
        {
            return;
        }
        // Valid at the target, the scale is valid at every level between.
        if (!util::is_scale_within_bounds(plain.scale(), *target))
        {
            throw std::invalid_argument("scale out of bounds");
        }
        // Goes to the target in one cut instead of level by level, since dropping several primes
        // is the same truncation as dropping one.
        keep_primes_of(plain, *target);
    }

    void Evaluator::mod_switch_to(const Plaintext &plain, parms_id_type parms_id, Plaintext &destination) const
    {
        Plaintext result(plain);
        mod_switch_to_inplace(result, parms_id);
        destination = std::move(result);
    }

    void Evaluator::rescale_to_next_inplace(Ciphertext &encrypted, MemoryPoolHandle pool) const
    {
        (void)pool;
        rescale_into(encrypted, encrypted);
    }

    // Divides the ciphertext by the last prime of its level, rounding, and moves it to the next
    // level. The scale falls by the same factor: 2^80 divided by a prime near 2^40 leaves about
    // 2^40. The destination may be encrypted itself, which decides when it can be resized.
    void Evaluator::rescale_into(const Ciphertext &encrypted, Ciphertext &destination) const
    {
        auto level = checked_level(encrypted, "encrypted is not valid for encryption parameters");
        // The last level has no successor, so this test must come before next is dereferenced.
        if (context_.last_parms_id() == encrypted.parms_id())
        {
            throw std::invalid_argument("end of modulus switching chain reached");
        }
        auto next = level->next_context_data();
        const auto &moduli = level->parms().coeff_modulus();
        // Exactly the IEEE quotient of the scale and the dropped prime.
        const double new_scale = encrypted.scale() / static_cast<double>(moduli.back().value());
        // The new, smaller scale is tested against the level it will live at, before anything is
        // written.
        if (!util::is_scale_within_bounds(new_scale, *next))
        {
            throw std::invalid_argument("scale out of bounds");
        }
        const std::size_t n = level->parms().poly_modulus_degree();
        const std::size_t count = moduli.size();
        const std::size_t size = encrypted.size();
        const bool in_place = &destination == &encrypted;
        // A separate destination is shaped before the loop. In place that has to wait until after
        // the loop, because shrinking to the next level first would cut off words still to be
        // read.
        if (!in_place)
        {
            destination.resize_for_overwrite(context_, next->parms_id(), size);
            destination.is_ntt_form() = encrypted.is_ntt_form();
        }
        // Two buffers of n words: the first receives the residues for the dropped prime, the
        // second is handed to the division.
        std::uint64_t *scratch = util::thread_scratch<3>(2 * n);
        const std::uint64_t *data = encrypted.data();
        std::uint64_t *result = destination.data();
        for (std::size_t j = 0; j < size; ++j)
        {
            // Each polynomial lands at its place at the next level; in place, blocks only move to the front.
            const std::uint64_t *input = data + j * count * n;
            // With n = 4 and count = 3, polynomial 1 starts at word 12, its last block at words 20
            // to 23 goes to the scratch buffer, and its quotient lands at words 8 to 15. The input
            // of polynomial 2 begins at word 24, so in place it is still intact.
            std::copy_n(input + (count - 1) * n, n, scratch);
            level->rns_tool()->divide_and_round_q_last_ntt(
                input, count - 1, scratch, n, level->small_ntt_tables(), scratch + n, result + j * (count - 1) * n,
                nullptr);
        }
        if (in_place)
        {
            destination.resize(context_, next->parms_id(), size);
        }
        destination.scale() = new_scale;
    }

    void Evaluator::rescale_to_next(const Ciphertext &encrypted, Ciphertext &destination, MemoryPoolHandle pool) const
    {
        (void)pool;
        rescale_into(encrypted, destination);
    }

    void Evaluator::rescale_to_inplace(Ciphertext &encrypted, parms_id_type parms_id, MemoryPoolHandle pool) const
    {
        // Passing one object twice is fine here, as rescale_to computes in a copy and assigns at
        // the end.
        rescale_to(encrypted, parms_id, encrypted, std::move(pool));
    }

    void Evaluator::rescale_to(
        const Ciphertext &encrypted, parms_id_type parms_id, Ciphertext &destination, MemoryPoolHandle pool) const
    {
        // Called for its checks alone: unknown levels and a move up the chain are refused before
        // the ciphertext is copied.
        switch_target(encrypted.parms_id(), parms_id, "encrypted is not valid for encryption parameters");
        // Work on a copy so that a failing step leaves the arguments unchanged.
        Ciphertext result(encrypted);
        // Each pass divides by the last prime of the level reached so far, so going from 3 primes
        // to 1 divides the scale twice. If the levels are equal, nothing is done and the copy is
        // returned.
        while (result.parms_id() != parms_id)
        {
            rescale_to_next_inplace(result, pool);
        }
        destination = std::move(result);
    }

    // Serves full plaintexts and constants alike; the overload of add_or_sub_words picks the
    // kernel. Level and scale must match those of the ciphertext, since the words are combined as
    // they stand, without any rescaling.
    template <typename Plain>
    void Evaluator::add_or_sub_plain(
        const Ciphertext &encrypted, const Plain &plain, Ciphertext &destination, bool subtract) const
    {
        auto level = checked_level(encrypted, "encrypted is not valid for encryption parameters");
        checked_level(plain, "plain is not valid for encryption parameters");
        check_addable(encrypted, plain, "encrypted and plain parameter mismatch");
        const auto &moduli = level->parms().coeff_modulus();
        const std::size_t n = level->parms().poly_modulus_degree();
        const std::size_t size = encrypted.size();
        // Refuses a ciphertext without polynomials (std::out_of_range) before the destination changes.
        const std::uint64_t *c0 = encrypted.data(0);
        shape_like(encrypted, size, destination);
        add_or_sub_words(c0, plain, n, moduli, subtract, destination.data(0));
        // The plaintext adds to the first polynomial alone.
        if (&destination != &encrypted)
        {
            // The polynomials after the first lie next to each other, so one copy takes them all:
            // for size 3 that is 2 n words for each prime. In place they are already there.
            std::copy_n(encrypted.data(1), (size - 1) * n * moduli.size(), destination.data(1));
        }
    }

    void Evaluator::add_plain_inplace(Ciphertext &encrypted, const Plaintext &plain, MemoryPoolHandle pool) const
    {
        (void)pool;
        add_or_sub_plain(encrypted, plain, encrypted, false);
    }

    void Evaluator::add_plain(
        const Ciphertext &encrypted, const Plaintext &plain, Ciphertext &destination, MemoryPoolHandle pool) const
    {
        (void)pool;
        add_or_sub_plain(encrypted, plain, destination, false);
    }

    void Evaluator::sub_plain_inplace(Ciphertext &encrypted, const Plaintext &plain, MemoryPoolHandle pool) const
    {
        (void)pool;
        add_or_sub_plain(encrypted, plain, encrypted, true);
    }

    void Evaluator::sub_plain(
        const Ciphertext &encrypted, const Plaintext &plain, Ciphertext &destination, MemoryPoolHandle pool) const
    {
        (void)pool;
        add_or_sub_plain(encrypted, plain, destination, true);
    }

    void Evaluator::multiply_plain_inplace(Ciphertext &encrypted, const Plaintext &plain, MemoryPoolHandle pool) const
    {
        (void)pool;
        multiply_plain_into(encrypted, plain, encrypted);
    }

    void Evaluator::multiply_plain(
        const Ciphertext &encrypted, const Plaintext &plain, Ciphertext &destination, MemoryPoolHandle pool) const
    {
        (void)pool;
        multiply_plain_into(encrypted, plain, destination);
    }

    // Multiplies every polynomial, unlike addition, because m (c0 + c1 s) = m c0 + (m c1) s. The
    // size stays the same, so no relinearization is needed afterwards. The levels must agree, but
    // the scales may differ, as they are multiplied and not compared.
    template <typename Plain>
    void Evaluator::multiply_plain_into(const Ciphertext &encrypted, const Plain &plain, Ciphertext &destination) const
    {
        auto level = checked_level(encrypted, "encrypted is not valid for encryption parameters");
        checked_level(plain, "plain is not valid for encryption parameters");
        if (encrypted.parms_id() != plain.parms_id())
        {
            throw std::invalid_argument("encrypted_ntt and plain_ntt parameter mismatch");
        }
        const double new_scale = encrypted.scale() * plain.scale();
        if (!util::is_scale_within_bounds(new_scale, *level))
        {
            throw std::invalid_argument("scale out of bounds");
        }
        const auto &moduli = level->parms().coeff_modulus();
        const std::size_t n = level->parms().poly_modulus_degree();
        const std::size_t size = encrypted.size();
        // Built once for all polynomials, so for a constant the Shoup quotients are computed once
        // for each prime.
        const PlainFactor factor(plain, moduli);
        shape_like(encrypted, size, destination);
        for (std::size_t j = 0; j < size; ++j)
        {
            factor.multiply(encrypted.data(j), n, moduli, destination.data(j));
        }
        // Replaces the scale that shape_like copied from the ciphertext. The product was formed
        // earlier, while the operand's own scale was certain to be unchanged.
        destination.scale() = new_scale;
    }

    // The three methods for constants use the same workers as full plaintexts. A constant brings
    // one word for each prime instead of n, which spares the caller from building a whole
    // polynomial.
    void Evaluator::add_plain_constant(
        const Ciphertext &encrypted, const ConstantPlaintext &plain, Ciphertext &destination) const
    {
        add_or_sub_plain(encrypted, plain, destination, false);
    }

    void Evaluator::sub_plain_constant(
        const Ciphertext &encrypted, const ConstantPlaintext &plain, Ciphertext &destination) const
    {
        add_or_sub_plain(encrypted, plain, destination, true);
    }

    void Evaluator::multiply_plain_constant(
        const Ciphertext &encrypted, const ConstantPlaintext &plain, Ciphertext &destination) const
    {
        multiply_plain_into(encrypted, plain, destination);
    }

    void Evaluator::apply_galois_inplace(
        Ciphertext &encrypted, std::uint32_t galois_elt, const GaloisKeys &galois_keys, MemoryPoolHandle pool) const
    {
        (void)pool;
        apply_galois_to(encrypted, galois_elt, galois_keys, encrypted);
    }

    // Collects what every Galois operation needs before it starts, so that the methods calling it
    // can fetch the key without testing again. The size is passed in because the hoisted form
    // checks its stored source.
    void Evaluator::check_galois(
        const SEALContext::ContextData &level, std::uint32_t galois_elt, const GaloisKeys &galois_keys,
        std::size_t size) const
    {
        if (galois_keys.parms_id() != context_.key_parms_id())
        {
            throw std::invalid_argument("galois_keys is not valid for encryption parameters");
        }
        const std::size_t n = level.parms().poly_modulus_degree();
        // X to X^g is a permutation of the evaluation points of X^n + 1 only for odd g, and
        // exponents repeat after 2n. With n = 8, the elements 3 and 15 pass while 4 and 17 are
        // refused.
        if (!(galois_elt & 1) || galois_elt >= 2 * n)
        {
            throw std::invalid_argument("Galois element is not valid");
        }
        // Only the part that belongs to c1 is switched back to s. A ciphertext with an s^2 term
        // must be relinearized first.
        if (size > 2)
        {
            throw std::invalid_argument("encrypted size must be 2");
        }
        if (!galois_keys.has_key(galois_elt))
        {
            throw std::invalid_argument("Galois key not present");
        }
    }

    void Evaluator::apply_galois_to(
        const Ciphertext &encrypted, std::uint32_t galois_elt, const GaloisKeys &galois_keys,
        Ciphertext &destination) const
    {
        auto level = checked_level(encrypted, "encrypted is not valid for encryption parameters");
        check_galois(*level, galois_elt, galois_keys, encrypted.size());
        const std::size_t n = level->parms().poly_modulus_degree();
        const std::size_t count = level->parms().coeff_modulus().size();
        const util::GaloisTool &tool = *level->galois_tool();
        // (c0, c1)(X^g) decrypts under s(X^g); switch c1's part back to s. Both permutations are read
        // before the destination (which may be encrypted) is written.
        std::uint64_t *permuted = util::thread_scratch<2>(2 * n * count);
        // The scratch buffer holds two polynomials back to back: the permuted c1 first, then the
        // permuted c0 after n * count words.
        std::uint64_t *permuted0 = permuted + n * count;
        tool.apply_galois_ntt(encrypted.data(1), count, galois_elt, permuted);
        tool.apply_galois_ntt(encrypted.data(0), count, galois_elt, permuted0);
        // A Galois operation keeps level, size and scale, so in place there is nothing to shape.
        if (&destination != &encrypted)
        {
            destination.resize_for_overwrite(context_, encrypted.parms_id(), 2);
            destination.is_ntt_form() = encrypted.is_ntt_form();
            destination.scale() = encrypted.scale();
        }
        // If (k0, k1) is the key-switched form of c1(X^g), the result is (c0(X^g) + k0, k1).
        // permuted0 supplies the extra term of the first polynomial; the second has none, hence
        // the null pointer.
        util::switch_key(
            context_, *level, permuted, galois_keys.key(galois_elt), permuted0, nullptr, destination.data(0),
            destination.data(1));
    }

    // Decomposes c1 for key switching once, so that several rotations of the same ciphertext can
    // share this step. The result holds its own copy of the ciphertext and does not depend on
    // encrypted afterwards.
    void Evaluator::hoist(const Ciphertext &encrypted, HoistedCiphertext &destination) const
    {
        auto level = checked_level(encrypted, "encrypted is not valid for encryption parameters");
        if (encrypted.size() != 2)
        {
            throw std::invalid_argument("encrypted size must be 2");
        }
        const std::size_t words = util::key_switch_decomposition_words(*level);
        auto decomposition = std::make_unique_for_overwrite<std::uint64_t[]>(words);
        util::decompose_for_key_switch(context_, *level, encrypted.data(1), decomposition.get());
        // The copy is made before the destination is touched. What follows are moves and a plain
        // assignment, so a failed allocation leaves an earlier hoisted ciphertext usable, with its
        // source and decomposition still belonging together.
        Ciphertext source(encrypted);
        destination.source_ = std::move(source);
        destination.decomposition_ = std::move(decomposition);
        destination.decomposition_size_ = words;
    }

    // Counterpart of apply_galois_to that starts from the stored decomposition. c0 is permuted as
    // usual, but c1 is neither permuted nor decomposed again: switch_key_of_image gets the
    // decomposition together with the index table of the Galois element.
    void Evaluator::apply_galois_hoisted(
        const HoistedCiphertext &hoisted, std::uint32_t galois_elt, const GaloisKeys &galois_keys,
        Ciphertext &destination) const
    {
        const Ciphertext &source = hoisted.source_;
        auto level = checked_level(source, "hoisted is not valid for encryption parameters");
        check_galois(*level, galois_elt, galois_keys, source.size());
        const std::size_t n = level->parms().poly_modulus_degree();
        const std::size_t count = level->parms().coeff_modulus().size();
        const util::GaloisTool &tool = *level->galois_tool();
        std::uint64_t *permuted0 = util::thread_scratch<2>(n * count);
        tool.apply_galois_ntt(source.data(0), count, galois_elt, permuted0);
        destination.resize_for_overwrite(context_, source.parms_id(), 2);
        destination.is_ntt_form() = source.is_ntt_form();
        destination.scale() = source.scale();
        util::switch_key_of_image(
            context_, *level, hoisted.decomposition_.get(), tool.ntt_index(galois_elt), galois_keys.key(galois_elt),
            permuted0, nullptr, destination.data(0), destination.data(1));
    }

    void Evaluator::rotate_vector(
        const HoistedCiphertext &hoisted, int steps, const GaloisKeys &galois_keys, Ciphertext &destination) const
    {
        // An object that hoist has not filled has no decomposition, and the key switch below would
        // read through a null pointer.
        if (!hoisted.decomposition_)
        {
            throw std::invalid_argument("hoisted is empty");
        }
        auto level = checked_level(hoisted.source_, "hoisted is not valid for encryption parameters");
        if (galois_keys.parms_id() != context_.key_parms_id())
        {
            throw std::invalid_argument("galois_keys is not valid for encryption parameters");
        }
        // Must be handled before the element is looked up: get_elt_from_step(0) gives the element
        // that complex_conjugate uses, not the identity.
        if (steps == 0)
        {
            destination = hoisted.source_;
            return;
        }
        const util::GaloisTool &tool = *level->galois_tool();
        const std::uint32_t elt = tool.get_elt_from_step(steps);
        if (galois_keys.has_key(elt))
        {
            apply_galois_hoisted(hoisted, elt, galois_keys, destination);
            return;
        }
        // As rotate_internal composes it: the first hop from the decomposition, the others one after the other,
        // into a result that replaces destination only once all of them are done.
        const std::vector<int> hops = composed_steps(*level, steps);
        if (hops.empty())
        {
            destination = hoisted.source_;
            return;
        }
        Ciphertext result;
        // The decomposition belongs to the c1 of the source, so it serves the first hop alone.
        // Each later hop starts from a changed ciphertext and has to decompose anew.
        apply_galois_hoisted(hoisted, tool.get_elt_from_step(hops.front()), galois_keys, result);
        for (std::size_t i = 1; i < hops.size(); ++i)
        {
            rotate_internal(result, hops[i], galois_keys);
        }
        destination = std::move(result);
    }

    void Evaluator::apply_galois(
        const Ciphertext &encrypted, std::uint32_t galois_elt, const GaloisKeys &galois_keys, Ciphertext &destination,
        MemoryPoolHandle pool) const
    {
        (void)pool;
        apply_galois_to(encrypted, galois_elt, galois_keys, destination);
    }

    // Splits a rotation without a key of its own into signed powers of two, to be applied one
    // after the other. A step of 7 becomes -1 and 8, two rotations instead of the three that 1 + 2
    // + 4 would take.
    std::vector<int> Evaluator::composed_steps(const SEALContext::ContextData &level, int steps)
    {
        const std::vector<int> naf_steps = naf(steps);
        // A single term is the step itself, whose key the caller has just found missing. Without
        // this exception rotate_internal would call itself with the same step for ever.
        if (naf_steps.size() == 1)
        {
            throw std::invalid_argument("Galois key not present");
        }
        // A step of half the degree rotates by the whole slot count: nothing to do.
        const std::size_t half_degree = level.parms().poly_modulus_degree() >> 1;
        std::vector<int> hops;
        for (int step : naf_steps)
        {
            // With degree 8 there are 4 slots. A step of 3 splits into -1 and 4; the 4 changes
            // nothing, and rotating by -1 alone has the same effect as rotating by 3.
            if (static_cast<std::size_t>(std::abs(step)) != half_degree)
            {
                hops.push_back(step);
            }
        }
        return hops;
    }

    // Rotates in place, directly if the key exists and otherwise by calling itself for each hop. A
    // hop is a single signed power of two, so the inner call either finds its key or throws. That
    // can happen after earlier hops have been applied, which is why the callers pass a working
    // copy.
    void Evaluator::rotate_internal(Ciphertext &encrypted, int steps, const GaloisKeys &galois_keys) const
    {
        auto level = context_.get_context_data(encrypted.parms_id());
        if (!level)
        {
            throw std::invalid_argument("encrypted is not valid for encryption parameters");
        }
        if (galois_keys.parms_id() != context_.key_parms_id())
        {
            throw std::invalid_argument("galois_keys is not valid for encryption parameters");
        }
        if (steps == 0)
        {
            return;
        }
        const util::GaloisTool &tool = *level->galois_tool();
        const std::uint32_t elt = tool.get_elt_from_step(steps);
        if (galois_keys.has_key(elt))
        {
            apply_galois_inplace(encrypted, elt, galois_keys);
            return;
        }
        for (int step : composed_steps(*level, steps))
        {
            rotate_internal(encrypted, step, galois_keys);
        }
    }

    void Evaluator::rotate_vector_inplace(
        Ciphertext &encrypted, int steps, const GaloisKeys &galois_keys, MemoryPoolHandle pool) const
    {
        // With the operand as its own destination the direct path is skipped, so the rotation runs
        // on a copy and a failure leaves encrypted unchanged.
        rotate_vector(encrypted, steps, galois_keys, encrypted, std::move(pool));
    }

    void Evaluator::rotate_vector(
        const Ciphertext &encrypted, int steps, const GaloisKeys &galois_keys, Ciphertext &destination,
        MemoryPoolHandle pool) const
    {
        (void)pool;
        auto level = checked_level(encrypted, "encrypted is not valid for encryption parameters");
        // Range check before any change.
        const std::uint32_t elt = (steps != 0) ? level->galois_tool()->get_elt_from_step(steps) : 0;
        // Each condition rules out a reason for apply_galois_to to refuse its input or for the two
        // ciphertexts to overlap. Everything else, including a step of 0, goes through the copy
        // below, where rotate_internal does the work or reports the error.
        if (steps != 0 && &destination != &encrypted && encrypted.size() == 2 &&
            galois_keys.parms_id() == context_.key_parms_id() && galois_keys.has_key(elt))
        {
            // One key does it and nothing below can fail: reuse the destination's memory.
            apply_galois_to(encrypted, elt, galois_keys, destination);
            return;
        }
        // Work on a copy so that a missing key in a composed rotation leaves the arguments unchanged.
        Ciphertext result(encrypted);
        rotate_internal(result, steps, galois_keys);
        destination = std::move(result);
    }

    void Evaluator::complex_conjugate_inplace(
        Ciphertext &encrypted, const GaloisKeys &galois_keys, MemoryPoolHandle pool) const
    {
        auto level = checked_level(encrypted, "encrypted is not valid for encryption parameters");
        // Step 0 selects the conjugation element here, whereas the rotation methods return before
        // asking for it. The Galois keys must include that element, as conjugation cannot be
        // composed from rotations.
        apply_galois_inplace(encrypted, level->galois_tool()->get_elt_from_step(0), galois_keys, std::move(pool));
    }

    void Evaluator::complex_conjugate(
        const Ciphertext &encrypted, const GaloisKeys &galois_keys, Ciphertext &destination,
        MemoryPoolHandle pool) const
    {
        (void)pool;
        auto level = checked_level(encrypted, "encrypted is not valid for encryption parameters");
        // Works without an extra copy of the ciphertext, since apply_galois_to finishes its checks
        // and permutes into scratch memory before it writes. The destination may therefore be
        // encrypted.
        apply_galois_to(encrypted, level->galois_tool()->get_elt_from_step(0), galois_keys, destination);
    }
} // namespace seal
