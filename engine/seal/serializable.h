#pragma once

#include "seal/serialization.h"
#include <iosfwd>
#include <utility>

namespace seal
{
    // An object that can only be saved, as handed out by the generating calls.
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
            return obj_.save_size(compr_mode);
        }

        std::streamoff save(
            std::ostream &stream, compr_mode_type compr_mode = Serialization::compr_mode_default) const
        {
            return obj_.save(stream, compr_mode);
        }

        std::streamoff save(
            seal_byte *out, std::size_t size, compr_mode_type compr_mode = Serialization::compr_mode_default) const
        {
            return obj_.save(out, size, compr_mode);
        }

    private:
        explicit Serializable(T &&obj) : obj_(std::move(obj))
        {}

        T obj_;
    };
} // namespace seal
