/*
 * Keeps a ciphertext as one flat buffer of 64-bit words, together with the level, the counts, the
 * NTT flag and the scale that give those words their meaning. The overloads that name no level
 * take the context's first one. Evaluators and records reach the words through the data accessors,
 * and must keep the metadata in step with them, since the writable accessors change a field and
 * nothing else. Saving and loading offer stream and memory forms, with private variants that carry
 * a seed.
 */
#pragma once

#include "seal/context.h"
#include "seal/dynarray.h"
#include "seal/encryptionparams.h"
#include "seal/memorymanager.h"
#include "seal/randomgen.h"
#include "seal/serialization.h"
#include <cstdint>
#include <iosfwd>

namespace seal
{
    namespace util
    {
        // A friend declaration with a qualified name needs its class declared beforehand; the
        // unqualified friends below do not.
        class PlainSumOperands;
    }

    // size() polynomials of N coefficients modulo each prime of the level: poly, prime, coefficient.
    class Ciphertext
    {
    public:
        using ct_coeff_type = std::uint64_t;

        // Leaves the metadata at the initializers below: the zero parms_id, no polynomials and
        // scale 1.0.
        Ciphertext(MemoryPoolHandle pool = MemoryManager::GetPool()) : data_(std::move(pool))
        {}

        explicit Ciphertext(const SEALContext &context, MemoryPoolHandle pool = MemoryManager::GetPool())
            : data_(std::move(pool))
        {
            // Two polynomials are what a fresh encryption has; a product of two such ciphertexts
            // needs three.
            reserve(context, 2);
        }

        explicit Ciphertext(
            const SEALContext &context, parms_id_type parms_id, MemoryPoolHandle pool = MemoryManager::GetPool())
            : data_(std::move(pool))
        {
            reserve(context, parms_id, 2);
        }

        explicit Ciphertext(
            const SEALContext &context, parms_id_type parms_id, std::size_t size_capacity,
            MemoryPoolHandle pool = MemoryManager::GetPool())
            : data_(std::move(pool))
        {
            reserve(context, parms_id, size_capacity);
        }

        Ciphertext(const Ciphertext &copy) = default;
        // The defaulted move copies the scalar fields and moves only data_, so a moved-from object
        // still reports its old size and level. Assign to it or release it before using it again.
        Ciphertext(Ciphertext &&source) = default;
        Ciphertext &operator=(const Ciphertext &assign) = default;
        Ciphertext &operator=(Ciphertext &&assign) = default;

        void reserve(const SEALContext &context, parms_id_type parms_id, std::size_t size_capacity);

        void reserve(const SEALContext &context, std::size_t size_capacity)
        {
            reserve(context, context.first_parms_id(), size_capacity);
        }

        void reserve(std::size_t size_capacity);

        void resize(const SEALContext &context, parms_id_type parms_id, std::size_t size);

        void resize(const SEALContext &context, std::size_t size)
        {
            resize(context, context.first_parms_id(), size);
        }

        void resize(std::size_t size);

        // Metadata is reset along with the buffer, so no size or level outlives the words it
        // described.
        void release() noexcept
        {
            parms_id_ = parms_id_zero;
            is_ntt_form_ = false;
            size_ = 0;
            poly_modulus_degree_ = 0;
            coeff_modulus_size_ = 0;
            scale_ = 1.0;
            data_.release();
        }

        // True when empty, smaller than two polynomials, or every polynomial after the first is zero.
        bool is_transparent() const;

        // Polynomials lie one after another: word k of prime i in polynomial p is at (p *
        // coeff_modulus_size + i) * poly_modulus_degree + k. With degree 8192 and 3 primes,
        // coefficient 5 of prime 2 in polynomial 1 is word (3 + 2) * 8192 + 5 = 40965.
        ct_coeff_type *data() noexcept
        {
            return data_.begin();
        }

        const ct_coeff_type *data() const noexcept
        {
            return data_.cbegin();
        }

        ct_coeff_type *data(std::size_t poly_index);

        const ct_coeff_type *data(std::size_t poly_index) const;

        // The index counts single words of the flat buffer: [1] is the second coefficient, while
        // data(1) is the second polynomial.
        ct_coeff_type &operator[](std::size_t coeff_index)
        {
            return data_.at(coeff_index);
        }

        const ct_coeff_type &operator[](std::size_t coeff_index) const
        {
            return data_.at(coeff_index);
        }

        std::size_t coeff_modulus_size() const noexcept
        {
            return coeff_modulus_size_;
        }

        std::size_t poly_modulus_degree() const noexcept
        {
            return poly_modulus_degree_;
        }

        std::size_t size() const noexcept
        {
            return size_;
        }

        std::size_t size_capacity() const noexcept
        {
            // The capacity is in words and is divided by the words of one polynomial: 49152 words
            // at degree 8192 with 2 primes hold 3 polynomials. An object without a level has a
            // product of 0, which must not become the divisor.
            const std::size_t poly_uint64_count = poly_modulus_degree_ * coeff_modulus_size_;
            return poly_uint64_count ? data_.capacity() / poly_uint64_count : 0;
        }

        bool is_ntt_form() const noexcept
        {
            return is_ntt_form_;
        }

        // Setting the flag transforms nothing; the words must already be in the form it states.
        bool &is_ntt_form() noexcept
        {
            return is_ntt_form_;
        }

        // Writing the id neither resizes the buffer nor updates the degree and prime count, so the
        // caller must keep them consistent with the new level.
        parms_id_type &parms_id() noexcept
        {
            return parms_id_;
        }

        const parms_id_type &parms_id() const noexcept
        {
            return parms_id_;
        }

        double &scale() noexcept
        {
            return scale_;
        }

        const double &scale() const noexcept
        {
            return scale_;
        }

        const DynArray<ct_coeff_type> &dyn_array() const noexcept
        {
            return data_;
        }

        MemoryPoolHandle pool() const noexcept
        {
            return data_.pool();
        }

        std::streamoff save_size(compr_mode_type compr_mode = Serialization::compr_mode_default) const;

        std::streamoff save(
            std::ostream &stream, compr_mode_type compr_mode = Serialization::compr_mode_default) const;

        std::streamoff save(
            seal_byte *out, std::size_t size, compr_mode_type compr_mode = Serialization::compr_mode_default) const;

        // Loads and checks the ciphertext against the context; a bad input throws and changes nothing.
        std::streamoff load(const SEALContext &context, std::istream &stream);

        std::streamoff load(const SEALContext &context, const seal_byte *in, std::size_t size);

        std::streamoff unsafe_load(const SEALContext &context, std::istream &stream);

        std::streamoff unsafe_load(const SEALContext &context, const seal_byte *in, std::size_t size);

        // The record's body, shared with public keys and key-switching keys. With a seed, the second of the two
        // polynomials is written as the seed it expands from (SEAL's seeded form).
        template <class Sink>
        void write_members(Sink &sink, const prng_seed_type *seed = nullptr) const;

        // Reads into this empty ciphertext, expanding a seeded second polynomial; public_key takes only a public
        // key's shape, size 2 at the key level.
        template <class Source>
        void read_members(Source &source, const SEALContext &context, bool check_data, bool public_key);

    private:
        template <class>
        friend class Serializable;
        friend class PublicKey;
        friend class Evaluator;
        // Its shape() calls resize_for_overwrite, which is private because it leaves words that
        // must be written before they are read.
        friend class CiphertextProductSums;
        friend class util::PlainSumOperands;

        // As resize, without zeroing the new polynomials: for an evaluator that writes every word of them next.
        void resize_for_overwrite(const SEALContext &context, parms_id_type parms_id, std::size_t size);

        void resize_to(const SEALContext &context, parms_id_type parms_id, std::size_t size, bool fill_zero);

        std::streamoff save_size(compr_mode_type compr_mode, const prng_seed_type *seed) const;

        std::streamoff save(std::ostream &stream, compr_mode_type compr_mode, const prng_seed_type *seed) const;

        std::streamoff save(
            seal_byte *out, std::size_t size, compr_mode_type compr_mode, const prng_seed_type *seed) const;

        template <class LoadRecord>
        std::streamoff load_with(const SEALContext &context, bool check_data, const LoadRecord &load);

        parms_id_type parms_id_ = parms_id_zero;
        bool is_ntt_form_ = false;
        // This count times the degree and the prime count gives the words in use, for example 2 *
        // 8192 * 3 = 49152.
        std::size_t size_ = 0;
        std::size_t poly_modulus_degree_ = 0;
        std::size_t coeff_modulus_size_ = 0;
        double scale_ = 1.0;
        DynArray<ct_coeff_type> data_;
    };
} // namespace seal
