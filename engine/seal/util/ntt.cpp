/*
 * Computes number-theoretic transforms modulo a prime for polynomials taken modulo x^n + 1,
 * forward and inverse, in place or from input to result. Each NTTTables is built once for one size
 * and one prime: it finds a root of order 2n, lays its powers out in bit-reversed order and copies
 * them into the layouts of the vector kernels. Each transform then asks transform_family which
 * kernel can run with those tables and hands the words to AVX-512, AVX2 or scalar code. Inside a
 * transform the words stay only partly reduced, below 4q going forward and below 2q going back,
 * and the non-lazy entry points finish with a reduction to [0, q).
 */
#include "seal/util/ntt.h"
#include "seal/util/ifma.h"
#include "seal/util/simd.h"
#include <algorithm>
#include <stdexcept>

namespace seal::util
{
    namespace
    {
        // The test is enough because the order of such a root divides degree but not degree / 2,
        // and for a power of two that leaves degree itself. With q = 17 and degree 8, root 2
        // passes (2^4 = 16 = q - 1) while 4 fails (4^4 = 1 modulo 17).
        bool is_primitive_root(std::uint64_t root, std::uint64_t degree, const Modulus &modulus)
        {
            // degree is a power of two: root is primitive when root^(degree/2) = -1.
            return exponentiate_uint_mod(root, degree >> 1, modulus) == modulus.value() - 1;
        }
    } // namespace

    // Returns false and leaves destination untouched when no root is found. Taking the smallest
    // root makes the result depend on q and degree alone, not on which g happened to succeed
    // first.
    bool try_minimal_primitive_root(std::uint64_t degree, const Modulus &modulus, std::uint64_t &destination)
    {
        const std::uint64_t q = modulus.value();
        // The nonzero residues modulo a prime q form a cyclic group of q - 1 elements, so an
        // element of order degree exists only if degree divides q - 1.
        if ((q - 1) % degree != 0)
        {
            return false;
        }
        const std::uint64_t cofactor = (q - 1) / degree;
        // Zero marks "none found"; it can't be mistaken for a result, since no power of 0 equals
        // -1.
        std::uint64_t root = 0;
        // Candidates g^((q-1)/degree) for small g; a non-residue g gives a primitive root.
        for (std::uint64_t g = 2; g < q && g < 1000; ++g)
        {
            // By Fermat's theorem candidate^degree = g^(q-1) = 1, so the order already divides
            // degree and only the half power is left to check.
            const std::uint64_t candidate = exponentiate_uint_mod(g, cofactor, modulus);
            if (is_primitive_root(candidate, degree, modulus))
            {
                root = candidate;
                break;
            }
        }
        if (root == 0)
        {
            return false;
        }
        // The smallest primitive root is one of root^odd.
        const std::uint64_t generator_sq = multiply_uint_mod(root, root, modulus);
        std::uint64_t current = root;
        std::uint64_t minimal = root;
        // Multiplying by root^2 steps through root, root^3, ..., root^(degree-1), which are degree
        // / 2 values. With q = 17 and degree 8, g = 2 gives 4 and fails, g = 3 gives 9 and passes;
        // the walk then visits 9, 15, 8, 2 and keeps 2.
        for (std::uint64_t i = 0; i < degree / 2; ++i)
        {
            if (current < minimal)
            {
                minimal = current;
            }
            current = multiply_uint_mod(current, generator_sq, modulus);
        }
        destination = minimal;
        return true;
    }

    // The steps build on one another: the root, then its powers, then 1/n, then the scaled root,
    // and last the vector tables, which copy from all of these. Throws std::invalid_argument if
    // the size or modulus can't be used.
    NTTTables::NTTTables(int coeff_count_power, const Modulus &modulus, MemoryPoolHandle pool)
        : coeff_count_power_(coeff_count_power), modulus_(modulus)
    {
        (void)pool;
        if (coeff_count_power < 1 || coeff_count_power > 17)
        {
            throw std::invalid_argument("coeff_count_power out of range");
        }
        coeff_count_ = std::size_t(1) << coeff_count_power;
        // With q below 2^61, 4q is below 2^63, so the unreduced sums of the butterflies fit in 64
        // bits. A prime modulus also guarantees the inverses taken further down.
        if (!modulus.is_prime() || modulus.bit_count() > 61)
        {
            throw std::invalid_argument("invalid modulus");
        }
        // The order is 2n rather than n so that root^n = -1, which is what makes the transform
        // negacyclic.
        if (!try_minimal_primitive_root(2 * coeff_count_, modulus_, root_))
        {
            throw std::invalid_argument("invalid modulus");
        }
        std::uint64_t inverse_root = 0;
        // The return value needs no check: a root is nonzero, and every nonzero residue modulo a
        // prime has an inverse.
        try_invert_uint_mod(root_, modulus_, inverse_root);

        root_powers_.resize(coeff_count_);
        inv_root_powers_.resize(coeff_count_);
        // root_powers_[k] = root^bitrev(k); inv_root_powers_[k] = root^-bitrev(k).
        std::vector<std::uint64_t> powers(coeff_count_), inv_powers(coeff_count_);
        powers[0] = 1;
        inv_powers[0] = 1;
        for (std::size_t i = 1; i < coeff_count_; ++i)
        {
            // The powers are made in natural order first, because each is then one multiplication
            // away from the one before; the next loop scatters them.
            powers[i] = multiply_uint_mod(powers[i - 1], root_, modulus_);
            inv_powers[i] = multiply_uint_mod(inv_powers[i - 1], inverse_root, modulus_);
        }
        for (std::size_t k = 0; k < coeff_count_; ++k)
        {
            // With n = 8, k = 1 (001) reads power 4 (100) and k = 3 (011) reads power 6 (110).
            // This order lets a transform stage with m blocks read its factors from the
            // consecutive entries m to 2m - 1.
            const std::uint32_t r = reverse_bits(static_cast<std::uint32_t>(k), coeff_count_power_);
            root_powers_[k].set(powers[r], modulus_);
            inv_root_powers_[k].set(inv_powers[r], modulus_);
        }
        std::uint64_t inv_degree = 0;
        // This can't fail either: 2n divides q - 1, so q is odd and shares no factor with the
        // power of two n.
        try_invert_uint_mod(coeff_count_, modulus_, inv_degree);
        inv_degree_modulo_.set(inv_degree, modulus_);
        // Entry 1 is the single factor of the last inverse stage, root^(-n/2). Multiplied by 1/n
        // here, it lets that stage do the scaling as well, so both operands must be set before
        // this line.
        scaled_root_.set(multiply_uint_mod(inv_root_powers_[1].operand, inv_degree_modulo_, modulus_), modulus_);
        // Tables for each kernel family the CPU has.
        if (cpu_supports(KernelFamily::avx512))
        {
            // The test is what the CPU supports, not what kernel_family() returns, because
            // transform_family asks for the family again at each transform and needs the matching
            // tables to be there.
            build_vector_tables();
        }
        if (cpu_supports(KernelFamily::avx2))
        {
            avx2_tables_ = avx2::make_transform_tables(
                modulus_.value(), coeff_count_power_, root_powers_.data(), inv_root_powers_.data(),
                inv_degree_modulo_.operand, scaled_root_.operand);
        }
    }

    void NTTTables::build_vector_tables()
    {
        const std::uint64_t q = modulus_.value();
        // Sizes below two 8-word vectors get no vector tables, and vector_roots_ stays empty.
        if (coeff_count_ < 16)
        {
            return;
        }
        // This choice must agree with has_ifma_tables(), by which the transforms pick their
        // kernel: a 52-bit quotient used as a 64-bit one, or the reverse, would give wrong
        // products.
        const bool ifma = q < ifma_modulus_bound;
        // 52-bit quotients for IFMA, the 64-bit ones of the scalar tables otherwise.
        auto quotient = [&](const MultiplyUIntModOperand &w) {
            return ifma ? ifma::shoup52_quotient(w.operand, q) : w.quotient;
        };
        // One allocation holds four arrays of n words: roots, their quotients, inverse roots,
        // their quotients. vector_roots() works out the same offsets again, so a change of layout
        // has to be made in both places.
        vector_roots_.resize(4 * coeff_count_);
        std::uint64_t *roots = vector_roots_.data();
        std::uint64_t *root_quotients = roots + coeff_count_;
        std::uint64_t *inv_roots = root_quotients + coeff_count_;
        std::uint64_t *inv_root_quotients = inv_roots + coeff_count_;
        for (std::size_t k = 0; k < coeff_count_; ++k)
        {
            roots[k] = root_powers_[k].operand;
            root_quotients[k] = quotient(root_powers_[k]);
            inv_roots[k] = inv_root_powers_[k].operand;
            inv_root_quotients[k] = quotient(inv_root_powers_[k]);
        }
        vector_inv_n_quotient_ = quotient(inv_degree_modulo_);
        vector_scaled_root_quotient_ = quotient(scaled_root_);
    }

    // The pointers lead into vector_roots_ and hold only while the tables live unchanged. The
    // transforms come here only after transform_family has seen has_vector_tables().
    NTTTables::VectorRoots NTTTables::vector_roots() const noexcept
    {
        const std::uint64_t *roots = vector_roots_.data();
        return { roots,
                 roots + coeff_count_,
                 roots + 2 * coeff_count_,
                 roots + 3 * coeff_count_,
                 inv_degree_modulo_.operand,
                 vector_inv_n_quotient_,
                 scaled_root_.operand,
                 vector_scaled_root_quotient_ };
    }

    namespace
    {
        // The family whose transforms serve this table now: AVX-512 or AVX2 where its tables exist, else scalar.
        KernelFamily transform_family(const NTTTables &tables) noexcept
        {
            // A family without tables falls back to scalar, not to the next vector family; an
            // AVX-512 run on a small n therefore uses the scalar code.
            switch (kernel_family())
            {
            case KernelFamily::avx512:
                return tables.has_vector_tables() ? KernelFamily::avx512 : KernelFamily::scalar;
            case KernelFamily::avx2:
                return tables.has_avx2_tables() ? KernelFamily::avx2 : KernelFamily::scalar;
            default:
                return KernelFamily::scalar;
            }
        }

        // Harvey's forward butterfly: x in [0, 4q) -> x + w y, x - w y, both in [0, 4q).
        inline void forward_butterfly(
            std::uint64_t &x, std::uint64_t &y, MultiplyUIntModOperand w, std::uint64_t q, std::uint64_t two_q) noexcept
        {
            std::uint64_t u = x;
            // One conditional subtraction brings x from [0, 4q) to [0, 2q). y needs none, as the
            // lazy product accepts any 64-bit word and returns a value below 2q.
            u -= (u >= two_q) ? two_q : 0;
            const std::uint64_t v = multiply_uint_mod_lazy(y, w, q);
            x = u + v;
            // u - v may wrap below zero, and adding 2q brings it back into (0, 4q). With q = 17, x
            // = 50 and a product v = 20: u = 16, x becomes 36 and y becomes 16 - 20 + 34 = 30.
            y = u - v + two_q;
        }

        // Inverse butterfly: x, y in [0, 2q) -> x + y, w (x - y), both in [0, 2q).
        inline void inverse_butterfly(
            std::uint64_t &x, std::uint64_t &y, MultiplyUIntModOperand w, std::uint64_t q, std::uint64_t two_q) noexcept
        {
            const std::uint64_t u = x;
            const std::uint64_t v = y;
            std::uint64_t sum = u + v;
            // The sum of two words below 2q is below 4q, so one subtraction restores the bound
            // that the next stage expects.
            sum -= (sum >= two_q) ? two_q : 0;
            x = sum;
            // The difference is lifted by 2q to stay positive and may reach nearly 4q; the lazy
            // product takes it back below 2q.
            y = multiply_uint_mod_lazy(u - v + two_q, w, q);
        }

        // Forward transform, output in [0, 4q).
        void forward_scalar_lazy(std::uint64_t *operand, const NTTTables &tables)
        {
            const std::uint64_t q = tables.modulus().value();
            const std::uint64_t two_q = q << 1;
            const std::size_t n = tables.coeff_count();
            const MultiplyUIntModOperand *roots = tables.get_from_root_powers();
            // m counts the blocks of a stage and t is half a block's length, so 2 * m * t = n
            // holds from stage to stage.
            std::size_t m = 1;
            std::size_t t = n >> 1;
            // An odd count of stages starts with one alone.
            if (get_power_of_two(n) % 2 == 1)
            {
                // For n = 8 there are three stages: this loop does t = 4, and one paired pass then
                // does t = 2 and t = 1. The single block uses roots[1].
                for (std::size_t j = 0; j < t; ++j)
                {
                    forward_butterfly(operand[j], operand[t + j], roots[1], q, two_q);
                }
                m <<= 1;
                t >>= 1;
            }
            // Then two stages per pass (t and t / 2, down to 2 and 1): half the loads and stores.
            for (; t >= 2; m <<= 2, t >>= 2)
            {
                const std::size_t quarter = t >> 1;
                for (std::size_t i = 0; i < m; ++i)
                {
                    // Block i of this stage splits into blocks 2i and 2i + 1 of the next, which
                    // has 2m blocks. For m = 2 and i = 1 the factors are roots[3], then roots[6]
                    // and roots[7].
                    const MultiplyUIntModOperand w = roots[m + i];
                    const MultiplyUIntModOperand w0 = roots[2 * m + 2 * i];
                    const MultiplyUIntModOperand w1 = roots[2 * m + 2 * i + 1];
                    std::uint64_t *p0 = operand + 2 * i * t;
                    std::uint64_t *p1 = p0 + quarter;
                    std::uint64_t *p2 = p1 + quarter;
                    std::uint64_t *p3 = p2 + quarter;
                    for (std::size_t j = 0; j < quarter; ++j)
                    {
                        std::uint64_t a = p0[j], b = p1[j], c = p2[j], d = p3[j];
                        // The pairs at distance t must come first, since the pairs at distance t /
                        // 2 take their results as input. No reduction is needed between them: a
                        // butterfly accepts the [0, 4q) range it produces.
                        forward_butterfly(a, c, w, q, two_q);
                        forward_butterfly(b, d, w, q, two_q);
                        forward_butterfly(a, b, w0, q, two_q);
                        forward_butterfly(c, d, w1, q, two_q);
                        p0[j] = a;
                        p1[j] = b;
                        p2[j] = c;
                        p3[j] = d;
                    }
                }
            }
        }

        void forward_avx512_lazy(std::uint64_t *operand, const NTTTables &tables)
        {
            const auto r = tables.vector_roots();
            // Both kernels share a signature but expect quotients of different widths, the ones
            // build_vector_tables chose by the size of q.
            const auto transform = tables.has_ifma_tables() ? ifma::forward_ntt_lazy : ifma::forward_ntt_lazy64;
            transform(operand, tables.coeff_count(), tables.modulus().value(), r.roots, r.root_quotients);
        }

        // Inverse transform in place, output in [0, 2q).
        void inverse_scalar_lazy(std::uint64_t *operand, const NTTTables &tables)
        {
            const std::uint64_t q = tables.modulus().value();
            const std::uint64_t two_q = q << 1;
            const std::size_t n = tables.coeff_count();
            const MultiplyUIntModOperand *inv_roots = tables.get_from_inv_root_powers();
            const MultiplyUIntModOperand inv_n = tables.inv_degree_modulo();
            // This runs the forward stages backwards: blocks start at two words and double while m
            // halves, again with 2 * m * t = n.
            std::size_t m = n >> 1;
            std::size_t t = 1;
            // The stages before the last number log2(n) - 1: an odd count starts with one alone.
            if ((get_power_of_two(n) - 1) % 2 == 1)
            {
                // For n = 16 three stages precede the last: this loop does m = 8, one paired pass
                // does m = 4 and m = 2, and the last stage is left with m = 1 and t = 8.
                for (std::size_t i = 0; i < m; ++i)
                {
                    std::uint64_t *x = operand + 2 * i;
                    inverse_butterfly(x[0], x[1], inv_roots[m + i], q, two_q);
                }
                m >>= 1;
                t <<= 1;
            }
            // Then two stages per pass (half lengths t and 2t): half the loads and stores.
            for (; m > 2; m >>= 2, t <<= 2)
            {
                // Each group spans 4t words, two neighbouring blocks of stage m that merge into
                // one block of stage m / 2. For m = 4 and i = 1 the factors are inv_roots[6] and
                // inv_roots[7], then inv_roots[3].
                for (std::size_t i = 0; i < (m >> 1); ++i)
                {
                    const MultiplyUIntModOperand w0 = inv_roots[m + 2 * i];
                    const MultiplyUIntModOperand w1 = inv_roots[m + 2 * i + 1];
                    const MultiplyUIntModOperand w = inv_roots[(m >> 1) + i];
                    std::uint64_t *p0 = operand + 4 * i * t;
                    std::uint64_t *p1 = p0 + t;
                    std::uint64_t *p2 = p1 + t;
                    std::uint64_t *p3 = p2 + t;
                    for (std::size_t j = 0; j < t; ++j)
                    {
                        std::uint64_t a = p0[j], b = p1[j], c = p2[j], d = p3[j];
                        // Here the neighbours at distance t go first and the pairs at distance 2t
                        // second, the reverse of the forward pass.
                        inverse_butterfly(a, b, w0, q, two_q);
                        inverse_butterfly(c, d, w1, q, two_q);
                        inverse_butterfly(a, c, w, q, two_q);
                        inverse_butterfly(b, d, w, q, two_q);
                        p0[j] = a;
                        p1[j] = b;
                        p2[j] = c;
                        p3[j] = d;
                    }
                }
            }
            // Last stage (m = 1) with the factor 1/n folded into both outputs.
            const MultiplyUIntModOperand scaled_root = tables.scaled_root();
            std::uint64_t *x = operand;
            std::uint64_t *y = operand + t;
            for (std::size_t j = 0; j < t; ++j)
            {
                const std::uint64_t u = x[j];
                const std::uint64_t v = y[j];
                // u + v can reach nearly 4q but needs no subtraction, since the lazy product takes
                // any 64-bit word and returns below 2q.
                x[j] = multiply_uint_mod_lazy(u + v, inv_n, q);
                y[j] = multiply_uint_mod_lazy(u - v + two_q, scaled_root, q);
            }
        }

        void inverse_avx512_lazy(const std::uint64_t *input, std::uint64_t *result, const NTTTables &tables)
        {
            const auto r = tables.vector_roots();
            const auto transform = tables.has_ifma_tables() ? ifma::inverse_ntt_lazy : ifma::inverse_ntt_lazy64;
            transform(
                input, result, tables.coeff_count(), tables.modulus().value(), r.inv_roots, r.inv_root_quotients,
                r.inv_n, r.inv_n_quotient, r.scaled_root, r.scaled_root_quotient);
        }

        // Two conditional subtractions suffice for input below 4q: with q = 17, 60 becomes 26 and
        // then 9. A larger word would come out unreduced.
        void reduce_from_4q_scalar(std::uint64_t *operand, std::size_t n, std::uint64_t q)
        {
            const std::uint64_t two_q = q << 1;
            for (std::size_t i = 0; i < n; ++i)
            {
                std::uint64_t x = operand[i];
                x -= (x >= two_q) ? two_q : 0;
                x -= (x >= q) ? q : 0;
                operand[i] = x;
            }
        }

        void reduce_from_2q_scalar(std::uint64_t *operand, std::size_t n, std::uint64_t q)
        {
            for (std::size_t i = 0; i < n; ++i)
            {
                operand[i] -= (operand[i] >= q) ? q : 0;
            }
        }
    } // namespace

    // The words are right modulo q but not reduced, so compare or store them only after a
    // reduction; different kernels may leave different representatives.
    void ntt_negacyclic_harvey_lazy(std::uint64_t *operand, const NTTTables &tables)
    {
        switch (transform_family(tables))
        {
        case KernelFamily::avx512:
            forward_avx512_lazy(operand, tables);
            return;
        case KernelFamily::avx2:
            avx2::forward_ntt(operand, tables.coeff_count(), tables.modulus().value(), tables.avx2_tables(), false);
            return;
        default:
            forward_scalar_lazy(operand, tables);
        }
    }

    // Gives words in [0, q). The AVX2 kernel is asked for reduced output by its last argument,
    // while the other two take a separate reduction pass.
    void ntt_negacyclic_harvey(std::uint64_t *operand, const NTTTables &tables)
    {
        const std::uint64_t q = tables.modulus().value();
        const std::size_t n = tables.coeff_count();
        switch (transform_family(tables))
        {
        case KernelFamily::avx512:
            forward_avx512_lazy(operand, tables);
            ifma::reduce_from_4q(operand, n, q);
            return;
        case KernelFamily::avx2:
            avx2::forward_ntt(operand, n, q, tables.avx2_tables(), true);
            return;
        default:
            forward_scalar_lazy(operand, tables);
            reduce_from_4q_scalar(operand, n, q);
        }
    }

    void inverse_ntt_negacyclic_harvey(const std::uint64_t *input, std::uint64_t *result, const NTTTables &tables)
    {
        const std::uint64_t q = tables.modulus().value();
        const std::size_t n = tables.coeff_count();
        switch (transform_family(tables))
        {
        case KernelFamily::avx512:
            inverse_avx512_lazy(input, result, tables);
            ifma::reduce_from_2q(result, n, q);
            return;
        case KernelFamily::avx2:
            avx2::inverse_ntt(input, result, n, q, tables.avx2_tables(), true);
            return;
        default:
            // The scalar transform works in place, so the input is first copied to result and
            // stays unchanged unless both are the same buffer.
            if (input != result)
            {
                std::copy_n(input, n, result);
            }
            inverse_scalar_lazy(result, tables);
            reduce_from_2q_scalar(result, n, q);
        }
    }

    // Leaves out the final reduction, so words may lie in [0, 2q); the scaling by 1/n is still
    // done.
    void inverse_ntt_negacyclic_harvey_lazy(std::uint64_t *operand, const NTTTables &tables)
    {
        switch (transform_family(tables))
        {
        case KernelFamily::avx512:
            inverse_avx512_lazy(operand, operand, tables);
            return;
        case KernelFamily::avx2:
            avx2::inverse_ntt(
                operand, operand, tables.coeff_count(), tables.modulus().value(), tables.avx2_tables(), false);
            return;
        default:
            inverse_scalar_lazy(operand, tables);
        }
    }

    void inverse_ntt_negacyclic_harvey(std::uint64_t *operand, const NTTTables &tables)
    {
        inverse_ntt_negacyclic_harvey(operand, operand, tables);
    }

    void ntt_negacyclic_harvey(std::uint64_t *operand, std::size_t coeff_modulus_size, const NTTTables *tables)
    {
        for (std::size_t i = 0; i < coeff_modulus_size; ++i)
        {
            // Residues modulo the different primes lie back to back, polynomial i going with
            // tables[i]. With n = 4096, i = 2 starts at word 8192; the offset is right only if the
            // tables share one n.
            ntt_negacyclic_harvey(operand + i * tables[i].coeff_count(), tables[i]);
        }
    }

    void inverse_ntt_negacyclic_harvey(
        std::uint64_t *operand, std::size_t coeff_modulus_size, const NTTTables *tables)
    {
        for (std::size_t i = 0; i < coeff_modulus_size; ++i)
        {
            // Uses the same layout as the forward loop above, with the same need for one common n;
            // a size of zero does nothing.
            inverse_ntt_negacyclic_harvey(operand + i * tables[i].coeff_count(), tables[i]);
        }
    }
} // namespace seal::util
