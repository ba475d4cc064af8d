#pragma once

#include "seal/kswitchkeys.h"
#include "seal/util/galois.h"

namespace seal
{
    // Keys for the automorphisms X -> X^g: slot (g - 1) / 2 holds the key of g.
    class GaloisKeys : public KSwitchKeys
    {
    public:
        static std::size_t get_index(std::uint32_t galois_elt)
        {
            return util::GaloisTool::GetIndexFromElt(galois_elt);
        }

        bool has_key(std::uint32_t galois_elt) const
        {
            const std::size_t index = get_index(galois_elt);
            return data().size() > index && !data()[index].empty();
        }

        const std::vector<PublicKey> &key(std::uint32_t galois_elt) const
        {
            return KSwitchKeys::data(get_index(galois_elt));
        }
    };
} // namespace seal
