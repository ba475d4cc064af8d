#include "seal/util/ntt.h"
#include <stdexcept>

namespace seal::util
{
    namespace
    {
        bool is_primitive_root(std::uint64_t root, std::uint64_t degree, const Modulus &modulus)
        {
            // degree is a power of two: root is primitive when root^(degree/2) = -1.
            return exponentiate_uint_mod(root, degree >> 1, modulus) == modulus.value() - 1;
        }
    } // namespace

    bool try_minimal_primitive_root(std::uint64_t degree, const Modulus &modulus, std::uint64_t &destination)
    {
        const std::uint64_t q = modulus.value();
        if ((q - 1) % degree != 0)
        {
            return false;
        }
        const std::uint64_t cofactor = (q - 1) / degree;
        std::uint64_t root = 0;
        // Candidates g^((q-1)/degree) for small g; a non-residue g gives a primitive root.
        for (std::uint64_t g = 2; g < q && g < 1000; ++g)
        {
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

    NTTTables::NTTTables(int coeff_count_power, const Modulus &modulus, MemoryPoolHandle pool)
        : coeff_count_power_(coeff_count_power), modulus_(modulus)
    {
        (void)pool;
        if (coeff_count_power < 1 || coeff_count_power > 17)
        {
            throw std::invalid_argument("coeff_count_power out of range");
        }
        coeff_count_ = std::size_t(1) << coeff_count_power;
        if (!modulus.is_prime() || modulus.bit_count() > 61)
        {
            throw std::invalid_argument("invalid modulus");
        }
        if (!try_minimal_primitive_root(2 * coeff_count_, modulus_, root_))
        {
            throw std::invalid_argument("invalid modulus");
        }
        std::uint64_t inverse_root = 0;
        try_invert_uint_mod(root_, modulus_, inverse_root);

        root_powers_.resize(coeff_count_);
        inv_root_powers_.resize(coeff_count_);
        // root_powers_[k] = root^bitrev(k); inv_root_powers_[k] = root^-bitrev(k).
        std::vector<std::uint64_t> powers(coeff_count_), inv_powers(coeff_count_);
        powers[0] = 1;
        inv_powers[0] = 1;
        for (std::size_t i = 1; i < coeff_count_; ++i)
        {
            powers[i] = multiply_uint_mod(powers[i - 1], root_, modulus_);
            inv_powers[i] = multiply_uint_mod(inv_powers[i - 1], inverse_root, modulus_);
        }
        for (std::size_t k = 0; k < coeff_count_; ++k)
        {
            const std::uint32_t r = reverse_bits(static_cast<std::uint32_t>(k), coeff_count_power_);
            root_powers_[k].set(powers[r], modulus_);
            inv_root_powers_[k].set(inv_powers[r], modulus_);
        }
        std::uint64_t inv_degree = 0;
        try_invert_uint_mod(coeff_count_, modulus_, inv_degree);
        inv_degree_modulo_.set(inv_degree, modulus_);
    }

    namespace
    {
        // Harvey's forward butterfly: x in [0, 4q) -> x + w y, x - w y, both in [0, 4q).
        inline void forward_butterfly(
            std::uint64_t &x, std::uint64_t &y, MultiplyUIntModOperand w, std::uint64_t q, std::uint64_t two_q) noexcept
        {
            std::uint64_t u = x;
            u -= (u >= two_q) ? two_q : 0;
            const std::uint64_t v = multiply_uint_mod_lazy(y, w, q);
            x = u + v;
            y = u - v + two_q;
        }

        // Inverse butterfly: x, y in [0, 2q) -> x + y, w (x - y), both in [0, 2q).
        inline void inverse_butterfly(
            std::uint64_t &x, std::uint64_t &y, MultiplyUIntModOperand w, std::uint64_t q, std::uint64_t two_q) noexcept
        {
            const std::uint64_t u = x;
            const std::uint64_t v = y;
            std::uint64_t sum = u + v;
            sum -= (sum >= two_q) ? two_q : 0;
            x = sum;
            y = multiply_uint_mod_lazy(u - v + two_q, w, q);
        }
    } // namespace

    void ntt_negacyclic_harvey_lazy(std::uint64_t *operand, const NTTTables &tables)
    {
        const std::uint64_t q = tables.modulus().value();
        const std::uint64_t two_q = q << 1;
        const std::size_t n = tables.coeff_count();
        const MultiplyUIntModOperand *roots = tables.get_from_root_powers();
        std::size_t m = 1;
        std::size_t t = n >> 1;
        // Wide stages; the last two (t = 2, 1) get loops without an inner loop.
        for (; t >= 4; m <<= 1, t >>= 1)
        {
            for (std::size_t i = 0; i < m; ++i)
            {
                const MultiplyUIntModOperand w = roots[m + i];
                std::uint64_t *x = operand + 2 * i * t;
                std::uint64_t *y = x + t;
                for (std::size_t j = 0; j < t; j += 2)
                {
                    forward_butterfly(x[j], y[j], w, q, two_q);
                    forward_butterfly(x[j + 1], y[j + 1], w, q, two_q);
                }
            }
        }
        if (t == 2)
        {
            for (std::size_t i = 0; i < m; ++i)
            {
                const MultiplyUIntModOperand w = roots[m + i];
                std::uint64_t *x = operand + 4 * i;
                forward_butterfly(x[0], x[2], w, q, two_q);
                forward_butterfly(x[1], x[3], w, q, two_q);
            }
            m <<= 1;
            t >>= 1;
        }
        if (t == 1)
        {
            for (std::size_t i = 0; i < m; ++i)
            {
                std::uint64_t *x = operand + 2 * i;
                forward_butterfly(x[0], x[1], roots[m + i], q, two_q);
            }
        }
    }

    void ntt_negacyclic_harvey(std::uint64_t *operand, const NTTTables &tables)
    {
        ntt_negacyclic_harvey_lazy(operand, tables);
        const std::uint64_t q = tables.modulus().value();
        const std::uint64_t two_q = q << 1;
        const std::size_t n = tables.coeff_count();
        for (std::size_t i = 0; i < n; ++i)
        {
            std::uint64_t x = operand[i];
            x -= (x >= two_q) ? two_q : 0;
            x -= (x >= q) ? q : 0;
            operand[i] = x;
        }
    }

    void inverse_ntt_negacyclic_harvey_lazy(std::uint64_t *operand, const NTTTables &tables)
    {
        const std::uint64_t q = tables.modulus().value();
        const std::uint64_t two_q = q << 1;
        const std::size_t n = tables.coeff_count();
        const MultiplyUIntModOperand *inv_roots = tables.get_from_inv_root_powers();
        const MultiplyUIntModOperand inv_n = tables.inv_degree_modulo();
        if (n == 1)
        {
            operand[0] = multiply_uint_mod_lazy(operand[0], inv_n, q);
            return;
        }
        std::size_t m = n >> 1;
        std::size_t t = 1;
        // Narrow stages first without an inner loop.
        if (m > 1)
        {
            for (std::size_t i = 0; i < m; ++i)
            {
                std::uint64_t *x = operand + 2 * i;
                inverse_butterfly(x[0], x[1], inv_roots[m + i], q, two_q);
            }
            m >>= 1;
            t <<= 1;
        }
        if (m > 1)
        {
            for (std::size_t i = 0; i < m; ++i)
            {
                const MultiplyUIntModOperand w = inv_roots[m + i];
                std::uint64_t *x = operand + 4 * i;
                inverse_butterfly(x[0], x[2], w, q, two_q);
                inverse_butterfly(x[1], x[3], w, q, two_q);
            }
            m >>= 1;
            t <<= 1;
        }
        for (; m > 1; m >>= 1, t <<= 1)
        {
            for (std::size_t i = 0; i < m; ++i)
            {
                const MultiplyUIntModOperand w = inv_roots[m + i];
                std::uint64_t *x = operand + 2 * i * t;
                std::uint64_t *y = x + t;
                for (std::size_t j = 0; j < t; j += 2)
                {
                    inverse_butterfly(x[j], y[j], w, q, two_q);
                    inverse_butterfly(x[j + 1], y[j + 1], w, q, two_q);
                }
            }
        }
        // Last stage (m = 1) with the factor 1/n folded into both outputs.
        MultiplyUIntModOperand scaled_root;
        scaled_root.set(multiply_uint_mod(inv_roots[1].operand, inv_n, tables.modulus()), tables.modulus());
        std::uint64_t *x = operand;
        std::uint64_t *y = operand + t;
        for (std::size_t j = 0; j < t; ++j)
        {
            const std::uint64_t u = x[j];
            const std::uint64_t v = y[j];
            x[j] = multiply_uint_mod_lazy(u + v, inv_n, q);
            y[j] = multiply_uint_mod_lazy(u - v + two_q, scaled_root, q);
        }
    }

    void inverse_ntt_negacyclic_harvey(std::uint64_t *operand, const NTTTables &tables)
    {
        inverse_ntt_negacyclic_harvey_lazy(operand, tables);
        const std::uint64_t q = tables.modulus().value();
        const std::size_t n = tables.coeff_count();
        for (std::size_t i = 0; i < n; ++i)
        {
            operand[i] -= (operand[i] >= q) ? q : 0;
        }
    }

    void ntt_negacyclic_harvey(std::uint64_t *operand, std::size_t coeff_modulus_size, const NTTTables *tables)
    {
        for (std::size_t i = 0; i < coeff_modulus_size; ++i)
        {
            ntt_negacyclic_harvey(operand + i * tables[i].coeff_count(), tables[i]);
        }
    }

    void inverse_ntt_negacyclic_harvey(
        std::uint64_t *operand, std::size_t coeff_modulus_size, const NTTTables *tables)
    {
        for (std::size_t i = 0; i < coeff_modulus_size; ++i)
        {
            inverse_ntt_negacyclic_harvey(operand + i * tables[i].coeff_count(), tables[i]);
        }
    }
} // namespace seal::util
