#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace seal::util
{
    // Galois automorphisms X -> X^g of Z[X]/(X^n + 1) with generator 3 for the slot rotations.
    class GaloisTool
    {
    public:
        explicit GaloisTool(int coeff_count_power);
        ~GaloisTool();
        GaloisTool(const GaloisTool &) = delete;
        GaloisTool &operator=(const GaloisTool &) = delete;

        // Element of a rotation step: 3^step for left rotations, 2n - 1 for step 0 (conjugation).
        std::uint32_t get_elt_from_step(int step) const;

        std::vector<std::uint32_t> get_elts_from_steps(const std::vector<int> &steps) const;

        // Conjugation and the rotations by +-2^i.
        std::vector<std::uint32_t> get_elts_all() const;

        static std::size_t GetIndexFromElt(std::uint32_t galois_elt);

        // result[i] = operand[table[i]] for every block of n NTT-form words.
        void apply_galois_ntt(
            const std::uint64_t *operand, std::size_t coeff_modulus_size, std::uint32_t galois_elt,
            std::uint64_t *result) const;

        // The NTT-form permutation of an element: image word i is word index[i]; valid while the tool lives.
        const std::uint32_t *ntt_index(std::uint32_t galois_elt) const
        {
            return permutation_table(galois_elt).index.data();
        }

        // Coefficient form, one block modulo q.
        void apply_galois(
            const std::uint64_t *operand, std::uint32_t galois_elt, std::uint64_t q, std::uint64_t *result) const;

        std::size_t coeff_count() const noexcept
        {
            return coeff_count_;
        }

    private:
        // The NTT-form permutation of one element, built on first use.
        struct Table
        {
            std::uint32_t galois_elt;
            std::vector<std::uint32_t> index;
            const Table *next;
        };

        const Table &permutation_table(std::uint32_t galois_elt) const;

        int coeff_count_power_;
        std::size_t coeff_count_;
        // A list that only grows, without a lock: threads sharing a context never wait for one another, and the
        // child of a fork never finds a lock held by a thread it does not have. A context uses a few dozen
        // elements at most.
        mutable std::atomic<const Table *> tables_{ nullptr };
    };
} // namespace seal::util
