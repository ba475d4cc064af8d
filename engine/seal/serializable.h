#pragma once

#include "seal/randomgen.h"
#include "seal/serialization.h"
#include "seal/util/cleanse.h"
#include <iosfwd>
#include <utility>
#include <vector>

namespace seal
{
    namespace util
    {
        // Seeds of seeded polynomials, wiped when freed.
        using SeedList = std::vector<prng_seed_type, CleansingAllocator<prng_seed_type>>;
    } // namespace util

    // An object that can only be saved, as handed out by the generating calls. A key generated for this form
    // keeps the seeds of its second polynomials and saves SEAL's seeded form, about half the size; loading
    // such a record gives the full object.
    template <class T>
    class Serializable
    {
        friend class KeyGenerator;
        friend class Encryptor;

    public:
        Serializable(const Serializable<T> &copy) = default;
        Serializable(Serializable<T> &&source) = default;
        Serializable<T> &operator=(const Serializable<T> &assign) = default;
        Serializable<T> &operator=(Serializable<T> &&assign) = default;

        std::streamoff save_size(compr_mode_type compr_mode = Serialization::compr_mode_default) const
        {
            return obj_.save_size(compr_mode, seeds());
        }

        std::streamoff save(
            std::ostream &stream, compr_mode_type compr_mode = Serialization::compr_mode_default) const
        {
            return obj_.save(stream, compr_mode, seeds());
        }

        std::streamoff save(
            seal_byte *out, std::size_t size, compr_mode_type compr_mode = Serialization::compr_mode_default) const
        {
            return obj_.save(out, size, compr_mode, seeds());
        }

    private:
        // The full form.
        explicit Serializable(T &&obj) : obj_(std::move(obj))
        {}

        // The seeded form: one seed per second polynomial, in the order the object writes them.
        Serializable(T &&obj, util::SeedList &&seeds) : obj_(std::move(obj)), seeds_(std::move(seeds))
        {}

        const prng_seed_type *seeds() const noexcept
        {
            return seeds_.empty() ? nullptr : seeds_.data();
        }

        T obj_;
        util::SeedList seeds_;
    };
} // namespace seal
