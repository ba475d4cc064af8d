/*
 * Checks the operands of one or more sums of ciphertext by plaintext products over a shared list
 * of inputs, and prepares the ciphertexts that will hold the sums. The constructor does all
 * operand checks up front and keeps the common level, size and moduli plus one scale per sum.
 * shape and shape_all then only read that state to set up destinations, so the words of the sums
 * must be computed by the caller afterwards.
 */
#include "seal/util/plainsums.h"
#include "seal/valcheck.h"
#include <algorithm>
#include <stdexcept>

namespace seal::util
{
    namespace
    {
        // multiply_plain's checks of its ciphertext.
        void check_input(const Ciphertext &encrypted, const SEALContext &context)
        {
            if (!is_metadata_valid_for(encrypted, context) || !is_buffer_valid(encrypted))
            {
                throw std::invalid_argument("encrypted is not valid for encryption parameters");
            }
            if (!encrypted.is_ntt_form())
            {
                throw std::invalid_argument("CKKS encrypted must be in NTT form");
            }
        }

        // multiply_plain's checks of its plaintext: a constant holds no buffer of its own.
        bool is_weight_valid(const Plaintext &weight, const SEALContext &context)
        {
            return is_metadata_valid_for(weight, context) && is_buffer_valid(weight);
        }

        bool is_weight_valid(const ConstantPlaintext &weight, const SEALContext &context)
        {
            return is_metadata_valid_for(weight, context);
        }
    } // namespace

    // The weights form a row-major table with one row per output and one column per input. Only
    // pointers to the inputs are stored, so those ciphertexts must outlive this object, whereas
    // the weights are read during construction only.
    template <typename Weight>
    PlainSumOperands::PlainSumOperands(
        const SEALContext &context, std::vector<const Ciphertext *> inputs, const std::vector<const Weight *> &weights)
        : context_(context), inputs_(std::move(inputs))
    {
        const std::size_t terms = inputs_.size();
        // The zero test comes first because it guards the remainder against division by zero. The
        // null searches must pass before the loops below dereference anything. An empty weights
        // list is accepted, as 0 % terms is 0, and gives zero outputs.
        if (terms == 0 || weights.size() % terms != 0 ||
            std::find(inputs_.begin(), inputs_.end(), nullptr) != inputs_.end() ||
            std::find(weights.begin(), weights.end(), nullptr) != weights.end())
        {
            throw std::invalid_argument("weights do not fit the inputs");
        }
        for (const Ciphertext *input : inputs_)
        {
            check_input(*input, context);
            // Comparing with the first input is enough for all of them to agree, and that one has
            // already passed check_input in the first round.
            if (input->parms_id() != inputs_[0]->parms_id())
            {
                throw std::invalid_argument("encrypted1 and encrypted2 parameter mismatch");
            }
            if (input->size() != inputs_[0]->size())
            {
                throw std::invalid_argument("encrypted sizes differ");
            }
        }
        parms_id_ = inputs_[0]->parms_id();
        size_ = inputs_[0]->size();
        auto level = context.get_context_data(parms_id_);
        moduli_ = level->parms().coeff_modulus();
        n_ = level->parms().poly_modulus_degree();

        // With 3 inputs and 6 weights there are 2 outputs, and output 1 uses weights 3 to 5.
        scales_.resize(weights.size() / terms);
        for (std::size_t o = 0; o < scales_.size(); ++o)
        {
            for (std::size_t j = 0; j < terms; ++j)
            {
                const Weight &weight = *weights[o * terms + j];
                if (!is_weight_valid(weight, context))
                {
                    throw std::invalid_argument("plain is not valid for encryption parameters");
                }
                if (weight.parms_id() != parms_id_)
                {
                    throw std::invalid_argument("encrypted_ntt and plain_ntt parameter mismatch");
                }
                // The scale of a product is the product of the scales, so inputs of different
                // scales can share a row if their weights compensate.
                const double scale = inputs_[j]->scale() * weight.scale();
                if (!is_scale_within_bounds(scale, *level))
                {
                    throw std::invalid_argument("scale out of bounds");
                }
                // The chain adds each product to the first: their scales must match it.
                if (j == 0)
                {
                    scales_[o] = scale;
                }
                else if (!are_same_scale(scales_[o], scale))
                {
                    throw std::invalid_argument("scale mismatch");
                }
            }
        }
    }

    // The constructor template is defined in this file, so it links elsewhere only for the weight
    // types instantiated here. Another type needs a line here and an extern one in the header.
    template PlainSumOperands::PlainSumOperands(
        const SEALContext &, std::vector<const Ciphertext *>, const std::vector<const ConstantPlaintext *> &);
    template PlainSumOperands::PlainSumOperands(
        const SEALContext &, std::vector<const Ciphertext *>, const std::vector<const Plaintext *> &);

    void PlainSumOperands::shape(std::size_t output, Ciphertext &destination) const
    {
        if (output >= outputs())
        {
            throw std::out_of_range("output");
        }
        // A destination that is an input would change under the other sums.
        if (std::find(inputs_.begin(), inputs_.end(), &destination) != inputs_.end())
        {
            throw std::invalid_argument("destination must not be an input");
        }
        // Level and size are the same for every output, and only the scale depends on the index.
        // The form is set to NTT because every input was required to be in it.
        destination.resize_for_overwrite(context_, parms_id_, size_);
        destination.is_ntt_form() = true;
        destination.scale() = scales_[output];
    }

    void PlainSumOperands::shape_all(Ciphertext *const *destinations) const
    {
        // The array must hold outputs() non-null pointers. Shaping goes one by one, so an
        // exception leaves the earlier destinations already reshaped.
        for (std::size_t o = 0; o < outputs(); ++o)
        {
            shape(o, *destinations[o]);
        }
    }
} // namespace seal::util
