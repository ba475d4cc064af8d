#pragma once

#include "seal/ciphertext.h"
#include <cstddef>
#include <cstdint>
#include <memory>

namespace seal
{
    // Engine extension, not in SEAL. A ciphertext together with the decomposition that the key switches of all
    // its rotations share: Evaluator::hoist makes it once, Evaluator::rotate_vector of it makes each rotation
    // with the words rotate_vector gives, at the cost of the key switch's inner products and division only.
    // Many threads may rotate one HoistedCiphertext at once.
    class HoistedCiphertext
    {
    public:
        HoistedCiphertext() = default;
        HoistedCiphertext(HoistedCiphertext &&) noexcept = default;
        HoistedCiphertext &operator=(HoistedCiphertext &&) noexcept = default;
        // Megabytes of words: copies are never wanted.
        HoistedCiphertext(const HoistedCiphertext &) = delete;
        HoistedCiphertext &operator=(const HoistedCiphertext &) = delete;

        // The ciphertext rotated; empty (size 0) before hoist.
        const Ciphertext &source() const noexcept
        {
            return source_;
        }

        const parms_id_type &parms_id() const noexcept
        {
            return source_.parms_id();
        }

        // Words held by the decomposition.
        std::size_t decomposition_size() const noexcept
        {
            return decomposition_size_;
        }

    private:
        friend class Evaluator;

        Ciphertext source_;
        std::unique_ptr<std::uint64_t[]> decomposition_;
        std::size_t decomposition_size_ = 0;
    };
} // namespace seal
