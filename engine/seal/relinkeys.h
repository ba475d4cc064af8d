#pragma once

#include "seal/kswitchkeys.h"
#include <stdexcept>

namespace seal
{
    // Keys for s^2, s^3, ...: slot i holds the key of the power i + 2.
    class RelinKeys : public KSwitchKeys
    {
    public:
        static std::size_t get_index(std::size_t key_power)
        {
            if (key_power < 2)
            {
                throw std::invalid_argument("key_power cannot be less than 2");
            }
            return key_power - 2;
        }

        bool has_key(std::size_t key_power) const
        {
            const std::size_t index = get_index(key_power);
            return data().size() > index && !data()[index].empty();
        }

        const std::vector<PublicKey> &key(std::size_t key_power) const
        {
            return KSwitchKeys::data(get_index(key_power));
        }

    protected:
        // The key generator makes the key of s^2 only.
        std::size_t max_slot_count(const SEALContext &) const override
        {
            return 1;
        }
    };
} // namespace seal
