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

    void ntt_negacyclic_harvey_lazy(std::uint64_t *operand, const NTTTables &tables)
    {
        const std::uint64_t q = tables.modulus().value();
        const std::uint64_t two_q = q << 1;
        const std::size_t n = tables.coeff_count();
        const MultiplyUIntModOperand *roots = tables.get_from_root_powers();
        std::size_t t = n >> 1;
        for (std::size_t m = 1; m < n; m <<= 1, t >>= 1)
        {
            for (std::size_t i = 0; i < m; ++i)
            {
                const MultiplyUIntModOperand w = roots[m + i];
                std::uint64_t *x = operand + 2 * i * t;
                std::uint64_t *y = x + t;
                for (std::size_t j = 0; j < t; ++j)
                {
                    std::uint64_t u = x[j];
                    u -= (u >= two_q) ? two_q : 0;
                    const std::uint64_t v = multiply_uint_mod_lazy(y[j], w, q);
                    x[j] = u + v;
                    y[j] = u - v + two_q;
                }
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
        std::size_t t = 1;
        for (std::size_t m = n >> 1; m >= 1; m >>= 1, t <<= 1)
        {
            for (std::size_t i = 0; i < m; ++i)
            {
                const MultiplyUIntModOperand w = inv_roots[m + i];
                std::uint64_t *x = operand + 2 * i * t;
                std::uint64_t *y = x + t;
                for (std::size_t j = 0; j < t; ++j)
                {
                    const std::uint64_t u = x[j];
                    const std::uint64_t v = y[j];
                    std::uint64_t sum = u + v;
                    sum -= (sum >= two_q) ? two_q : 0;
                    x[j] = sum;
                    y[j] = multiply_uint_mod_lazy(u - v + two_q, w, q);
                }
            }
        }
        const MultiplyUIntModOperand inv_n = tables.inv_degree_modulo();
        for (std::size_t i = 0; i < n; ++i)
        {
            operand[i] = multiply_uint_mod_lazy(operand[i], inv_n, q);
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
