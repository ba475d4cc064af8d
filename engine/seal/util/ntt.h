#pragma once

#include "seal/memorymanager.h"
#include "seal/modulus.h"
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

    private:
        std::uint64_t root_ = 0;
        int coeff_count_power_ = 0;
        std::size_t coeff_count_ = 0;
        Modulus modulus_;
        MultiplyUIntModOperand inv_degree_modulo_;
        std::vector<MultiplyUIntModOperand> root_powers_;
        std::vector<MultiplyUIntModOperand> inv_root_powers_;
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

    // The transforms over consecutive blocks of n coefficients, one per table.
    void ntt_negacyclic_harvey(std::uint64_t *operand, std::size_t coeff_modulus_size, const NTTTables *tables);
    void inverse_ntt_negacyclic_harvey(
        std::uint64_t *operand, std::size_t coeff_modulus_size, const NTTTables *tables);
} // namespace seal::util
