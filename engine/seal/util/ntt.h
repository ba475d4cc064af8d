#pragma once

#include "seal/memorymanager.h"
#include "seal/modulus.h"
#include "seal/util/avx2.h"
#include "seal/util/simd.h"
#include "seal/util/uintarithsmallmod.h"
#include <cstddef>
#include <cstdint>
#include <vector>

namespace seal::util
{
    // Tables of the negacyclic NTT of size 2^coeff_count_power modulo a prime = 1 mod 2n.
    // Root powers are stored in bit-reversed order with their Shoup quotients.
    class NTTTables
    {
    public:
        NTTTables(int coeff_count_power, const Modulus &modulus, MemoryPoolHandle pool = MemoryManager::GetPool());

        std::uint64_t get_root() const noexcept
        {
            return root_;
        }

        const MultiplyUIntModOperand *get_from_root_powers() const noexcept
        {
            return root_powers_.data();
        }

        const MultiplyUIntModOperand *get_from_inv_root_powers() const noexcept
        {
            return inv_root_powers_.data();
        }

        MultiplyUIntModOperand get_from_root_powers(std::size_t index) const
        {
            return root_powers_.at(index);
        }

        MultiplyUIntModOperand get_from_inv_root_powers(std::size_t index) const
        {
            return inv_root_powers_.at(index);
        }

        const MultiplyUIntModOperand &inv_degree_modulo() const noexcept
        {
            return inv_degree_modulo_;
        }

        // The root of the inverse transform's last stage times 1/n.
        const MultiplyUIntModOperand &scaled_root() const noexcept
        {
            return scaled_root_;
        }

        const Modulus &modulus() const noexcept
        {
            return modulus_;
        }

        int coeff_count_power() const noexcept
        {
            return coeff_count_power_;
        }

        std::size_t coeff_count() const noexcept
        {
            return coeff_count_;
        }

        // Whether the AVX-512 transforms can serve this table (a CPU with them, at least 16 coefficients).
        bool has_vector_tables() const noexcept
        {
            return !vector_roots_.empty();
        }

        // Whether they are the IFMA ones (a modulus below 2^50, 52-bit quotients); else AVX-512F/DQ.
        bool has_ifma_tables() const noexcept
        {
            return has_vector_tables() && modulus_.value() < ifma_modulus_bound;
        }

        // Root powers split into operands and Shoup quotients (52-bit for IFMA, else 64-bit).
        struct VectorRoots
        {
            const std::uint64_t *roots;
            const std::uint64_t *root_quotients;
            const std::uint64_t *inv_roots;
            const std::uint64_t *inv_root_quotients;
            std::uint64_t inv_n, inv_n_quotient, scaled_root, scaled_root_quotient;
        };

        VectorRoots vector_roots() const noexcept;

        // Whether the AVX2 transforms can serve this table (a CPU with them, a modulus below 2^50, at least 16
        // coefficients), and their double tables.
        bool has_avx2_tables() const noexcept
        {
            return !avx2_tables_.roots.empty();
        }

        const avx2::TransformTables &avx2_tables() const noexcept
        {
            return avx2_tables_;
        }

    private:
        void build_vector_tables();

        std::uint64_t root_ = 0;
        int coeff_count_power_ = 0;
        std::size_t coeff_count_ = 0;
        Modulus modulus_;
        MultiplyUIntModOperand inv_degree_modulo_;
        MultiplyUIntModOperand scaled_root_;
        std::vector<MultiplyUIntModOperand> root_powers_;
        std::vector<MultiplyUIntModOperand> inv_root_powers_;
        // roots, their quotients, inverse roots, their quotients: four blocks of coeff_count_ words.
        std::vector<std::uint64_t> vector_roots_;
        std::uint64_t vector_inv_n_quotient_ = 0;
        std::uint64_t vector_scaled_root_quotient_ = 0;
        avx2::TransformTables avx2_tables_;
    };

    // Smallest primitive 2n-th root of unity modulo the prime; false when none exists.
    bool try_minimal_primitive_root(std::uint64_t degree, const Modulus &modulus, std::uint64_t &destination);

    // Forward transform; lazy output in [0, 4q).
    void ntt_negacyclic_harvey_lazy(std::uint64_t *operand, const NTTTables &tables);

    // Forward transform; output in [0, q).
    void ntt_negacyclic_harvey(std::uint64_t *operand, const NTTTables &tables);

    // Inverse transform; lazy output in [0, 2q).
    void inverse_ntt_negacyclic_harvey_lazy(std::uint64_t *operand, const NTTTables &tables);

    // Inverse transform; output in [0, q).
    void inverse_ntt_negacyclic_harvey(std::uint64_t *operand, const NTTTables &tables);

    // The same out of place: input (below 2q) stays as it is.
    void inverse_ntt_negacyclic_harvey(const std::uint64_t *input, std::uint64_t *result, const NTTTables &tables);

    // The transforms over consecutive blocks of n coefficients, one per table.
    void ntt_negacyclic_harvey(std::uint64_t *operand, std::size_t coeff_modulus_size, const NTTTables *tables);
    void inverse_ntt_negacyclic_harvey(
        std::uint64_t *operand, std::size_t coeff_modulus_size, const NTTTables *tables);
} // namespace seal::util
