/*
 * Keeps a ciphertext's level, dimensions and size in step with one flat coefficient buffer, and
 * turns the whole into a record and back. The buffer holds size_ polynomials one after another,
 * each made of coeff_modulus_size_ blocks of poly_modulus_degree_ words, one block per prime.
 * Saving and sizing both run write_members over a sink. Loading runs read_members on a new object,
 * which load_with moves into place once the record has been read without an exception. A
 * ciphertext of two polynomials can also be stored with a seed in place of the second, which
 * loading expands again.
 */
#include "seal/ciphertext.h"
#include "seal/util/polyarith.h"
#include "seal/util/recordio.h"
#include "seal/valcheck.h"
#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace seal
{
    // Changes the level at once but leaves the size alone unless the level differs, in which case
    // the ciphertext becomes empty. A capacity of 0 is refused here, although the resize methods
    // accept a size of 0.
    void Ciphertext::reserve(const SEALContext &context, parms_id_type parms_id, std::size_t size_capacity)
    {
        if (!context.parameters_set())
        {
            throw std::invalid_argument("encryption parameters are not set correctly");
        }
        auto context_data = context.get_context_data(parms_id);
        if (!context_data)
        {
            throw std::invalid_argument("parms_id is not valid for encryption parameters");
        }
        if (size_capacity < util::ciphertext_size_min || size_capacity > util::ciphertext_size_max)
        {
            throw std::invalid_argument("invalid size_capacity");
        }
        const auto &parms = context_data->parms();
        const std::size_t n = parms.poly_modulus_degree();
        const std::size_t count = parms.coeff_modulus().size();
        if (parms_id_ != parms_id)
        {
            // Another level: the old data has no meaning there.
            data_.clear();
            // data() checks its index against size_, so a size left over from the old level would
            // let it return pointers beyond the cleared contents.
            size_ = 0;
        }
        parms_id_ = parms_id;
        poly_modulus_degree_ = n;
        coeff_modulus_size_ = count;
        data_.reserve(size_capacity * n * count);
    }

    // Counts in polynomials of the current level. As long as the ciphertext has no dimensions the
    // product is 0, so a useful reservation needs the level set first.
    void Ciphertext::reserve(std::size_t size_capacity)
    {
        if (size_capacity < util::ciphertext_size_min || size_capacity > util::ciphertext_size_max)
        {
            throw std::invalid_argument("invalid size_capacity");
        }
        data_.reserve(size_capacity * poly_modulus_degree_ * coeff_modulus_size_);
    }

    void Ciphertext::resize(const SEALContext &context, parms_id_type parms_id, std::size_t size)
    {
        resize_to(context, parms_id, size, true);
    }

    // For callers that write all the words themselves: the contents are not promised to be zero,
    // so nothing may be read before it is written.
    void Ciphertext::resize_for_overwrite(const SEALContext &context, parms_id_type parms_id, std::size_t size)
    {
        resize_to(context, parms_id, size, false);
    }

    void Ciphertext::resize_to(const SEALContext &context, parms_id_type parms_id, std::size_t size, bool fill_zero)
    {
        if (!context.parameters_set())
        {
            throw std::invalid_argument("encryption parameters are not set correctly");
        }
        auto context_data = context.get_context_data(parms_id);
        if (!context_data)
        {
            throw std::invalid_argument("parms_id is not valid for encryption parameters");
        }
        // A size of 0 empties the ciphertext yet still gives it a level. Sizes between 0 and the
        // minimum are refused, since a single polynomial is no ciphertext.
        if ((size < util::ciphertext_size_min && size != 0) || size > util::ciphertext_size_max)
        {
            throw std::invalid_argument("invalid size");
        }
        // For example, size 2 at degree 8192 with 3 primes takes 2 * 8192 * 3 = 49152 words.
        const auto &parms = context_data->parms();
        // The buffer first: a failed allocation leaves the ciphertext as it was.
        data_.resize(size * parms.poly_modulus_degree() * parms.coeff_modulus().size(), fill_zero);
        parms_id_ = parms_id;
        poly_modulus_degree_ = parms.poly_modulus_degree();
        coeff_modulus_size_ = parms.coeff_modulus().size();
        size_ = size;
    }

    // Stays at the current level, so the length of a polynomial does not change and those that
    // remain keep their offsets. As in resize_to, size_ is set after the buffer, so that a failed
    // allocation does not leave a size the buffer cannot back.
    void Ciphertext::resize(std::size_t size)
    {
        if ((size < util::ciphertext_size_min && size != 0) || size > util::ciphertext_size_max)
        {
            throw std::invalid_argument("invalid size");
        }
        data_.resize(size * poly_modulus_degree_ * coeff_modulus_size_);
        size_ = size;
    }

    // A ciphertext is transparent when all polynomials after the first are zero: decryption then
    // adds nothing to the first one, and the message can be read without the secret key. An empty
    // ciphertext counts as transparent too.
    bool Ciphertext::is_transparent() const
    {
        if (data_.empty() || size_ < util::ciphertext_size_min)
        {
            return true;
        }
        // The first polynomial is skipped. With degree 8192, 3 primes and size 2, words 0 to 24575
        // are passed over and words 24576 to 49151 tested; the scan stops at the first nonzero
        // word.
        const std::size_t poly_words = poly_modulus_degree_ * coeff_modulus_size_;
        return std::all_of(
            data_.cbegin() + poly_words, data_.cbegin() + size_ * poly_words, [](ct_coeff_type c) { return c == 0; });
    }

    Ciphertext::ct_coeff_type *Ciphertext::data(std::size_t poly_index)
    {
        const std::size_t poly_words = poly_modulus_degree_ * coeff_modulus_size_;
        // Tested before the index, so a ciphertext without dimensions gives null for any index
        // instead of throwing. One that has a level but size 0 throws even for index 0.
        if (poly_words == 0)
        {
            return nullptr;
        }
        if (poly_index >= size_)
        {
            throw std::out_of_range("poly_index must be within [0, size)");
        }
        return data_.begin() + poly_index * poly_words;
    }

    const Ciphertext::ct_coeff_type *Ciphertext::data(std::size_t poly_index) const
    {
        const std::size_t poly_words = poly_modulus_degree_ * coeff_modulus_size_;
        if (poly_words == 0)
        {
            return nullptr;
        }
        if (poly_index >= size_)
        {
            throw std::out_of_range("poly_index must be within [0, size)");
        }
        return data_.cbegin() + poly_index * poly_words;
    }

    template <class Sink>
    void Ciphertext::write_members(Sink &sink, const prng_seed_type *seed) const
    {
        // The seed stands for exactly one polynomial, the second. It must be the seed that
        // polynomial was sampled from, because loading rebuilds the polynomial from it alone.
        if (seed && size_ != 2)
        {
            throw std::logic_error("only a ciphertext of size 2 has a seeded form");
        }
        // The order and widths of these fields are the record format; read_members takes them back
        // in the same order, so the two must change together.
        sink.put(parms_id_.data(), sizeof(parms_id_type));
        util::put_u8(sink, is_ntt_form_ ? 1 : 0);
        util::put_u64(sink, size_);
        util::put_u64(sink, poly_modulus_degree_);
        util::put_u64(sink, coeff_modulus_size_);
        util::put_f64(sink, scale_);
        const std::size_t poly_words = poly_modulus_degree_ * coeff_modulus_size_;
        // With degree 8192 and 3 primes a seeded record stores 24576 words, a full one of size 2
        // stores 49152. The reader tells the two forms apart by this count, as no flag is written.
        const std::size_t stored = seed ? poly_words : size_ * poly_words;
        util::put_nested(sink, [&](auto &s) {
            util::put_u64(s, stored);
            util::put_words(s, data_.cbegin(), stored);
        });
        if (seed)
        {
            util::put_nested(sink, [&](auto &s) {
                // The generator type is fixed here, so a seed passed to a save must have been used
                // with Blake2xb. Loading accepts Shake256 records as well.
                util::put_u8(s, static_cast<std::uint8_t>(prng_type::blake2xb));
                s.put(seed->data(), sizeof(prng_seed_type));
            });
        }
    }

    namespace
    {
        std::shared_ptr<UniformRandomGenerator> seeded_generator(std::uint8_t type, const prng_seed_type &seed)
        {
            // The type byte comes straight from the record and may match no enumerator; such
            // values end in the default branch.
            switch (static_cast<prng_type>(type))
            {
            case prng_type::blake2xb:
                return std::make_shared<Blake2xbPRNG>(seed);
            case prng_type::shake256:
                return std::make_shared<Shake256PRNG>(seed);
            default:
                throw std::logic_error("unsupported prng_type");
            }
        }

        // A seeded record's second polynomial: SEAL's uniform sampling of the seed's stream, stored as it comes
        // (a uniform polynomial is uniform in the NTT domain too).
        template <class Source>
        void expand_seeded_polynomial(
            Source &source, const SEALContext::ContextData &level, std::uint64_t *destination)
        {
            util::read_nested(source, [&] {
                const std::uint8_t type = util::get_u8(source);
                prng_seed_type seed;
                source.read(seed.data(), sizeof(seed));
                std::shared_ptr<UniformRandomGenerator> generator;
                // Building the generator can throw, on an unknown type for instance, so the local
                // copy of the seed is wiped on both the failing and the normal path.
                try
                {
                    generator = seeded_generator(type, seed);
                }
                catch (...)
                {
                    util::cleanse(seed.data(), sizeof(seed));
                    throw;
                }
                util::cleanse(seed.data(), sizeof(seed));
                const auto &parms = level.parms();
                // Writes one whole polynomial, degree times number of primes words, so the
                // destination must already have that much room.
                util::sample_uniform(
                    *generator, parms.poly_modulus_degree(), parms.coeff_modulus().data(), parms.coeff_modulus().size(),
                    destination);
            });
        }
    } // namespace

    template <class Source>
    void Ciphertext::read_members(Source &source, const SEALContext &context, bool check_data, bool public_key)
    {
        // Checks the header against the context before sizing the buffer, and sets the members
        // last. An exception can leave the buffer already resized under the old members, so the
        // target should be an object that is dropped on failure, as in load_with.
        if (!context.parameters_set())
        {
            throw std::invalid_argument("encryption parameters are not set correctly");
        }
        parms_id_type parms_id;
        source.read(parms_id.data(), sizeof(parms_id));
        const bool ntt_form = util::get_u8(source) != 0;
        const std::uint64_t size = util::get_u64(source);
        const std::uint64_t degree = util::get_u64(source);
        const std::uint64_t count = util::get_u64(source);
        const double scale = util::get_f64(source);
        // 4.x's correction factor, always 1 in CKKS.
        if (source.has_correction_factor() && util::get_u64(source) != 1)
        {
            throw std::logic_error("ciphertext data is invalid");
        }
        // A public key, alone or in a key-switching key: any other shape is refused before anything is allocated.
        if (public_key && (parms_id != context.key_parms_id() || size != util::ciphertext_size_min))
        {
            throw std::logic_error("public key is not valid for encryption parameters");
        }

        if (parms_id == parms_id_zero)
        {
            // Only the empty ciphertext lives outside every level; a checked load wants a scale it can use too.
            if (size != 0 || degree != 0 || count != 0 || (check_data && !std::isfinite(scale)))
            {
                throw std::logic_error("ciphertext data is invalid");
            }
            util::read_nested(source, [&] {
                if (util::get_u64(source) != 0)
                {
                    throw std::logic_error("ciphertext data is invalid");
                }
            });
            // Level, size and buffer are not assigned on this path, so the object must be empty
            // already.
            is_ntt_form_ = ntt_form;
            scale_ = scale;
            return;
        }
        auto level = context.get_context_data(parms_id);
        // Chain indices fall towards the last level. With 3 primes, one of them kept for key
        // switching, the key level has index 2 and the first data level index 1: an ordinary
        // ciphertext at index 2 is refused, while a public key belongs there.
        if (!level ||
            (!public_key && level->chain_index() > context.first_context_data()->chain_index()))
        {
            throw std::logic_error("ciphertext is not valid for encryption parameters");
        }
        const auto &parms = level->parms();
        const auto &moduli = parms.coeff_modulus();
        const std::size_t n = parms.poly_modulus_degree();
        // These checks run whatever check_data says. They also bound size, degree and prime count
        // before the word total is computed from them. Size 0 passes, size 1 does not.
        if (!ntt_form || (size != 0 && size < util::ciphertext_size_min) || size > util::ciphertext_size_max ||
            degree != n || count != moduli.size() || !util::is_scale_within_bounds(scale, *level))
        {
            throw std::logic_error("ciphertext data is invalid");
        }

        const std::size_t poly_words = n * moduli.size();
        const std::size_t total = static_cast<std::size_t>(size) * poly_words;
        bool seeded = false;
        util::read_nested(source, [&] {
            const std::uint64_t stored = util::get_u64(source);
            // A seeded record holds the first of two polynomials only.
            seeded = stored == poly_words && size == 2;
            if (stored != total && !seeded)
            {
                throw std::logic_error("ciphertext data is invalid");
            }
            if (seeded)
            {
                // The second polynomial, expanded from the seed, is counted first: the check that guards the
                // allocation then covers all of it.
                source.hold(8 * std::uint64_t(poly_words));
            }
            source.require(8 * stored);
            // No zero fill is needed: the loop below writes the stored words, and for a seeded
            // record expand_seeded_polynomial writes the second half.
            data_.resize(total, false);
            bool below = true;
            for (std::size_t block = 0; block * n < stored; ++block)
            {
                // Blocks cycle through the primes: with 3 primes, block 4 is the second
                // polynomial's block for prime 1. A q of 0 stands for no range check.
                const std::uint64_t q = check_data ? moduli[block % moduli.size()].value() : 0;
                // The read comes first in the expression, so a block that fails the range check
                // does not stop the later ones from being read.
                below = source.read_words(data_.begin() + block * n, n, q) && below;
            }
            if (!below)
            {
                throw std::logic_error("ciphertext data is invalid");
            }
        });
        // The seed sits in a nested record of its own after the words, so it can be read only once
        // the one above is finished.
        if (seeded)
        {
            expand_seeded_polynomial(source, *level, data_.begin() + poly_words);
        }
        parms_id_ = parms_id;
        is_ntt_form_ = true;
        size_ = static_cast<std::size_t>(size);
        poly_modulus_degree_ = n;
        coeff_modulus_size_ = moduli.size();
        scale_ = scale;
    }

    // The template bodies are in this source file, so use from another one links only for the
    // types listed here. A new sink or source type needs its own line.
    template void Ciphertext::write_members(util::CountingSink &, const prng_seed_type *) const;
    template void Ciphertext::write_members(util::MemorySink &, const prng_seed_type *) const;
    template void Ciphertext::write_members(util::StagedSink &, const prng_seed_type *) const;
    template void Ciphertext::read_members(util::MemorySource &, const SEALContext &, bool, bool);
    template void Ciphertext::read_members(util::StreamSource &, const SEALContext &, bool, bool);
    template void Ciphertext::read_members(util::InflateSource &, const SEALContext &, bool, bool);

    // Pass the same mode and seed here as to the save that follows: a seeded record holds about
    // half the words of a full one.
    std::streamoff Ciphertext::save_size(compr_mode_type compr_mode, const prng_seed_type *seed) const
    {
        return util::record_save_size([&](auto &sink) { write_members(sink, seed); }, compr_mode);
    }

    std::streamoff Ciphertext::save(std::ostream &stream, compr_mode_type compr_mode, const prng_seed_type *seed) const
    {
        return util::save_record([&](auto &sink) { write_members(sink, seed); }, stream, compr_mode);
    }

    std::streamoff Ciphertext::save(
        seal_byte *out, std::size_t size, compr_mode_type compr_mode, const prng_seed_type *seed) const
    {
        return util::save_record([&](auto &sink) { write_members(sink, seed); }, out, size, compr_mode);
    }

    std::streamoff Ciphertext::save_size(compr_mode_type compr_mode) const
    {
        return save_size(compr_mode, nullptr);
    }

    std::streamoff Ciphertext::save(std::ostream &stream, compr_mode_type compr_mode) const
    {
        return save(stream, compr_mode, nullptr);
    }

    std::streamoff Ciphertext::save(seal_byte *out, std::size_t size, compr_mode_type compr_mode) const
    {
        return save(out, size, compr_mode, nullptr);
    }

    template <class LoadRecord>
    std::streamoff Ciphertext::load_with(const SEALContext &context, bool check_data, const LoadRecord &load)
    {
        // Reading into a separate object keeps the current ciphertext unchanged if the load
        // throws.
        Ciphertext loaded(pool());
        const std::streamoff read =
            load([&](auto &source) { loaded.read_members(source, context, check_data, false); });
        *this = std::move(loaded);
        return read;
    }

    std::streamoff Ciphertext::load(const SEALContext &context, std::istream &stream)
    {
        return load_with(context, true, [&](const auto &read) { return util::load_record(read, stream); });
    }

    std::streamoff Ciphertext::load(const SEALContext &context, const seal_byte *in, std::size_t size)
    {
        return load_with(context, true, [&](const auto &read) { return util::load_record(read, in, size); });
    }

    // Skips the comparison of words with their primes, and the finite scale test for an empty
    // ciphertext. Level, shape and the scale bounds of a ciphertext with a level are still
    // checked.
    std::streamoff Ciphertext::unsafe_load(const SEALContext &context, std::istream &stream)
    {
        return load_with(context, false, [&](const auto &read) { return util::load_record(read, stream); });
    }

    std::streamoff Ciphertext::unsafe_load(const SEALContext &context, const seal_byte *in, std::size_t size)
    {
        return load_with(context, false, [&](const auto &read) { return util::load_record(read, in, size); });
    }
} // namespace seal
