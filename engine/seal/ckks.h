#pragma once

#include "seal/constantplaintext.h"
#include "seal/context.h"
#include "seal/memorymanager.h"
#include "seal/plaintext.h"
#include <complex>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace seal
{
    // CKKS encoding: N/2 complex slots through the canonical embedding, slot j at the root psi^(3^j).
    class CKKSEncoder
    {
    public:
        CKKSEncoder(const SEALContext &context);

        template <
            typename T, typename = std::enable_if_t<
                            std::is_same_v<std::remove_cv_t<T>, double> ||
                            std::is_same_v<std::remove_cv_t<T>, std::complex<double>>>>
        void encode(
            const std::vector<T> &values, parms_id_type parms_id, double scale, Plaintext &destination,
            MemoryPoolHandle pool = MemoryManager::GetPool()) const
        {
            (void)pool;
            std::vector<std::complex<double>> complex_values(values.begin(), values.end());
            encode_internal(complex_values.data(), complex_values.size(), parms_id, scale, destination);
        }

        template <
            typename T, typename = std::enable_if_t<
                            std::is_same_v<std::remove_cv_t<T>, double> ||
                            std::is_same_v<std::remove_cv_t<T>, std::complex<double>>>>
        void encode(
            const std::vector<T> &values, double scale, Plaintext &destination,
            MemoryPoolHandle pool = MemoryManager::GetPool()) const
        {
            encode(values, context_.first_parms_id(), scale, destination, std::move(pool));
        }

        // Every slot holds value.
        void encode(
            double value, parms_id_type parms_id, double scale, Plaintext &destination,
            MemoryPoolHandle pool = MemoryManager::GetPool()) const;

        void encode(
            double value, double scale, Plaintext &destination, MemoryPoolHandle pool = MemoryManager::GetPool()) const
        {
            encode(value, context_.first_parms_id(), scale, destination, std::move(pool));
        }

        void encode(
            std::complex<double> value, parms_id_type parms_id, double scale, Plaintext &destination,
            MemoryPoolHandle pool = MemoryManager::GetPool()) const;

        void encode(
            std::complex<double> value, double scale, Plaintext &destination,
            MemoryPoolHandle pool = MemoryManager::GetPool()) const
        {
            encode(value, context_.first_parms_id(), scale, destination, std::move(pool));
        }

        // Engine extension: encode of the double above as the constant it is (its checks, its words).
        void encode_constant(double value, parms_id_type parms_id, double scale, ConstantPlaintext &destination) const;

        // Engine extension: when the values (and the slots past them, which hold 0) are one real number, their
        // encoding as a constant, with the vector encoding's checks and words, and true. False, with nothing
        // checked and destination unchanged, when they differ; the first differing value ends the look.
        template <
            typename T, typename = std::enable_if_t<
                            std::is_same_v<std::remove_cv_t<T>, double> ||
                            std::is_same_v<std::remove_cv_t<T>, std::complex<double>>>>
        bool encode_if_constant(
            const std::vector<T> &values, parms_id_type parms_id, double scale, ConstantPlaintext &destination) const
        {
            const T first = values.empty() ? T(0) : values.front();
            if (!is_real(first) || (values.size() < slots_ && first != T(0)) ||
                !all_equal(values.data(), values.size(), first))
            {
                return false;
            }
            encode_constant_internal(real_part(first), values.size(), parms_id, scale, destination);
            return true;
        }

        // Every slot holds the integer, at scale 1.
        void encode(std::int64_t value, parms_id_type parms_id, Plaintext &destination) const;

        void encode(std::int64_t value, Plaintext &destination) const
        {
            encode(value, context_.first_parms_id(), destination);
        }

        template <
            typename T, typename = std::enable_if_t<
                            std::is_same_v<std::remove_cv_t<T>, double> ||
                            std::is_same_v<std::remove_cv_t<T>, std::complex<double>>>>
        void decode(
            const Plaintext &plain, std::vector<T> &destination, MemoryPoolHandle pool = MemoryManager::GetPool()) const
        {
            (void)pool;
            std::vector<std::complex<double>> slots(slots_);
            decode_internal(plain, slots.data());
            destination.resize(slots_);
            for (std::size_t i = 0; i < slots_; ++i)
            {
                if constexpr (std::is_same_v<std::remove_cv_t<T>, double>)
                {
                    destination[i] = slots[i].real();
                }
                else
                {
                    destination[i] = slots[i];
                }
            }
        }

        std::size_t slot_count() const noexcept
        {
            return slots_;
        }

    private:
        static bool is_real(double) noexcept
        {
            return true;
        }

        static bool is_real(const std::complex<double> &value) noexcept
        {
            return value.imag() == 0;
        }

        static double real_part(double value) noexcept
        {
            return value;
        }

        static double real_part(const std::complex<double> &value) noexcept
        {
            return value.real();
        }

        // Whether every value equals first; a block of values with a difference ends the look.
        static bool all_equal(const double *values, std::size_t count, double first) noexcept;
        static bool all_equal(
            const std::complex<double> *values, std::size_t count, std::complex<double> first) noexcept;

        // What encode_internal gives for count values equal to value, the rest 0 (or value 0), as a constant.
        void encode_constant_internal(
            double value, std::size_t count, parms_id_type parms_id, double scale,
            ConstantPlaintext &destination) const;

        void encode_internal(
            const std::complex<double> *values, std::size_t count, parms_id_type parms_id, double scale,
            Plaintext &destination) const;

        // Writes the rounded coefficients (already scaled) into destination at the level, in NTT form.
        void coefficients_to_plaintext(
            const double *coefficients, const SEALContext::ContextData &level, Plaintext &destination) const;

        void decode_internal(const Plaintext &plain, std::complex<double> *destination) const;

        SEALContext context_;
        std::size_t slots_ = 0;
        std::vector<std::uint32_t> slot_position_; // transform index of slot j
        std::vector<bool> slot_conjugated_;         // slot j reads the conjugate there
        std::vector<std::uint32_t> bit_reversed_;
        std::vector<std::uint32_t> encode_position_; // bit-reversed transform index of slot j
        std::vector<double> twist_re_, twist_im_;     // psi^t
        std::vector<double> twiddle_re_, twiddle_im_; // per stage of half length h, at [h, 2h)
    };
} // namespace seal
