/*
 * Turns rotation steps into odd exponents g modulo 2n and applies X -> X^g to polynomials, as a
 * plain permutation of NTT-form words or as a signed permutation of coefficients. A step becomes
 * an element through a power of 3, and an element becomes an index table built on first use.
 * Tables sit in a linked list shared by the threads: a new one is published by compare-exchange at
 * the head, and published tables are freed only in the destructor, so references into them stay
 * valid while the tool lives.
 */
#include "seal/util/galois.h"
#include "seal/util/defines.h"
#include <cstdlib>
#include <stdexcept>

namespace seal::util
{
    GaloisTool::GaloisTool(int coeff_count_power)
        : coeff_count_power_(coeff_count_power), coeff_count_(std::size_t(1) << coeff_count_power)
    {}

    // No other thread may still use the tool here: the nodes are deleted without any check for
    // readers.
    GaloisTool::~GaloisTool()
    {
        const Table *table = tables_.load(std::memory_order_acquire);
        while (table)
        {
            const Table *next = table->next;
            delete table;
            table = next;
        }
    }

    // With n = 8 the elements live modulo 16: step 1 gives 3, and step -1 gives 3^(4 - 1) = 27 =
    // 11, its inverse, since 3 * 11 = 33 = 1. This works because 3 has order n/2 modulo 2n.
    std::uint32_t GaloisTool::get_elt_from_step(int step) const
    {
        const std::uint32_t n = static_cast<std::uint32_t>(coeff_count_);
        const std::uint64_t m = 2 * static_cast<std::uint64_t>(n);
        if (step == 0)
        {
            return static_cast<std::uint32_t>(m - 1);
        }
        const bool negative = step < 0;
        // Widening before taking the absolute value keeps the most negative int representable.
        const std::uint64_t magnitude = static_cast<std::uint64_t>(std::llabs(static_cast<long long>(step)));
        if (magnitude >= (n >> 1))
        {
            throw std::invalid_argument("step count too large");
        }
        std::uint64_t exponent = negative ? (n >> 1) - magnitude : magnitude;
        std::uint64_t elt = 1;
        std::uint64_t base = 3;
        while (exponent)
        {
            // Square and multiply: 2n is a power of two, so the mask reduces modulo 2n, and
            // factors below 2n keep the products within 64 bits.
            if (exponent & 1)
            {
                elt = (elt * base) & (m - 1);
            }
            base = (base * base) & (m - 1);
            exponent >>= 1;
        }
        return static_cast<std::uint32_t>(elt);
    }

    std::vector<std::uint32_t> GaloisTool::get_elts_from_steps(const std::vector<int> &steps) const
    {
        std::vector<std::uint32_t> elts;
        elts.reserve(steps.size());
        for (int step : steps)
        {
            elts.push_back(get_elt_from_step(step));
        }
        return elts;
    }

    // For n = 8 the list is 15, 3, 11, 9, 9: the step n/4 is its own opposite, so its element
    // appears twice.
    std::vector<std::uint32_t> GaloisTool::get_elts_all() const
    {
        std::vector<std::uint32_t> elts;
        elts.push_back(static_cast<std::uint32_t>(2 * coeff_count_ - 1));
        for (std::size_t step = 1; step < (coeff_count_ >> 1); step <<= 1)
        {
            elts.push_back(get_elt_from_step(static_cast<int>(step)));
            elts.push_back(get_elt_from_step(-static_cast<int>(step)));
        }
        return elts;
    }

    // Odd elements 1, 3, 5 map to 0, 1, 2. An even element has no inverse modulo 2n and is
    // refused.
    std::size_t GaloisTool::GetIndexFromElt(std::uint32_t galois_elt)
    {
        if (!(galois_elt & 1))
        {
            throw std::invalid_argument("galois_elt is not valid");
        }
        return static_cast<std::size_t>((galois_elt - 1) >> 1);
    }

    // The acquire load pairs with the publishing exchange, so a table found in the list has its
    // index completely filled.
    const GaloisTool::Table &GaloisTool::permutation_table(std::uint32_t galois_elt) const
    {
        const Table *head = tables_.load(std::memory_order_acquire);
        for (const Table *table = head; table; table = table->next)
        {
            if (table->galois_elt == galois_elt)
            {
                return *table;
            }
        }
        // NTT slot i holds the value at root^(2 bitrev(i) + 1); X -> X^g maps it to root^(g (2 bitrev(i) + 1)).
        auto *made = new Table{ galois_elt, std::vector<std::uint32_t>(coeff_count_), head };
        const std::uint32_t mask = static_cast<std::uint32_t>(2 * coeff_count_ - 1);
        for (std::size_t i = 0; i < coeff_count_; ++i)
        {
            // For n = 4 and g = 3, slot 0 has exponent 3, hence (3 - 1) / 2 = 1, which reversed on
            // two bits is slot 2.
            const std::uint32_t reversed = reverse_bits(static_cast<std::uint32_t>(i), coeff_count_power_);
            const std::uint64_t exponent = (static_cast<std::uint64_t>(galois_elt) * (2 * reversed + 1)) & mask;
            made->index[i] = reverse_bits(static_cast<std::uint32_t>((exponent - 1) >> 1), coeff_count_power_);
        }
        // Another thread may have added tables meanwhile, this one among them: look again before each try.
        while (!tables_.compare_exchange_weak(head, made, std::memory_order_acq_rel, std::memory_order_acquire))
        {
            // The failed exchange reloaded head, so only nodes ahead of made->next are new to this
            // thread. After a spurious failure there are none and the loop is empty.
            for (const Table *table = head; table != made->next; table = table->next)
            {
                if (table->galois_elt == galois_elt)
                {
                    // The table was never published, so no other thread can hold a reference to
                    // it.
                    delete made;
                    return *table;
                }
            }
            made->next = head;
        }
        return *made;
    }

    // The permutation does not depend on the modulus, so one table serves the blocks of all
    // moduli. The result must not overlap the operand, whose words are read out of order.
    void GaloisTool::apply_galois_ntt(
        const std::uint64_t *operand, std::size_t coeff_modulus_size, std::uint32_t galois_elt,
        std::uint64_t *result) const
    {
        const std::uint32_t *index = permutation_table(galois_elt).index.data();
        for (std::size_t j = 0; j < coeff_modulus_size; ++j)
        {
            const std::uint64_t *in = operand + j * coeff_count_;
            std::uint64_t *out = result + j * coeff_count_;
            for (std::size_t i = 0; i < coeff_count_; ++i)
            {
                out[i] = in[index[i]];
            }
        }
    }

    // Since X^n = -1, exponents from n to 2n - 1 wrap with a sign change: for n = 8 and g = 3,
    // coefficient 3 goes to X^9 and lands negated in slot 1. An odd g writes each slot exactly
    // once; operand words must be below q.
    void GaloisTool::apply_galois(
        const std::uint64_t *operand, std::uint32_t galois_elt, std::uint64_t q, std::uint64_t *result) const
    {
        const std::uint64_t mask = 2 * coeff_count_ - 1;
        for (std::size_t i = 0; i < coeff_count_; ++i)
        {
            const std::uint64_t index = (static_cast<std::uint64_t>(i) * galois_elt) & mask;
            const std::uint64_t value = operand[i];
            if (index < coeff_count_)
            {
                result[index] = value;
            }
            else
            {
                // Zero stays zero, as q - 0 would not be a reduced residue.
                result[index - coeff_count_] = value ? q - value : 0;
            }
        }
    }
} // namespace seal::util
