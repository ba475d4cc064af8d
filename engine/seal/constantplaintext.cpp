/*
 * Converts between a constant NTT polynomial kept as one word per prime and the full Plaintext
 * that repeats each word n times. Both directions build their result in a local and hand it over
 * last, so a refusal leaves the target as it was.
 */
#include "seal/constantplaintext.h"
#include "seal/valcheck.h"
#include <algorithm>
#include <stdexcept>

namespace seal
{
    bool ConstantPlaintext::is_zero() const noexcept
    {
        // Also true when there are no words at all, as in a default-constructed object.
        return std::all_of(words_.begin(), words_.end(), [](std::uint64_t word) { return word == 0; });
    }

    void ConstantPlaintext::expand(const SEALContext &context, Plaintext &destination) const
    {
        auto level = context.get_context_data(parms_id_);
        if (!level || words_.size() != level->parms().coeff_modulus().size())
        {
            throw std::invalid_argument("plain is not valid for encryption parameters");
        }
        const std::size_t n = level->parms().poly_modulus_degree();
        Plaintext result(destination.pool());
        result.resize(n * words_.size());
        for (std::size_t i = 0; i < words_.size(); ++i)
        {
            // With n = 4 and words {5, 7} the data become 5 5 5 5 7 7 7 7.
            std::fill_n(result.data() + i * n, n, words_[i]);
        }
        result.parms_id() = parms_id_;
        result.scale() = scale_;
        destination = std::move(result);
    }

    bool ConstantPlaintext::assign_if_constant(const Plaintext &plain, const SEALContext &context)
    {
        // These checks come first because the loop below reads n words for every prime through a
        // raw pointer.
        if (!is_metadata_valid_for(plain, context) || !is_buffer_valid(plain))
        {
            return false;
        }
        auto level = context.get_context_data(plain.parms_id());
        const std::size_t n = level->parms().poly_modulus_degree();
        const std::size_t count = level->parms().coeff_modulus().size();
        std::vector<std::uint64_t> words(count);
        for (std::size_t i = 0; i < count; ++i)
        {
            const std::uint64_t *block = plain.data() + i * n;
            // Stops at the first word that differs: a polynomial of other values costs a few reads.
            if (std::find_if(block + 1, block + n, [word = block[0]](std::uint64_t w) { return w != word; }) !=
                block + n)
            {
                return false;
            }
            words[i] = block[0];
        }
        // Reached only once every prime's block has passed; a difference in the last prime returns
        // before any member is touched.
        parms_id_ = plain.parms_id();
        scale_ = plain.scale();
        words_ = std::move(words);
        return true;
    }
} // namespace seal
