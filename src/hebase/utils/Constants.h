#ifndef VOSTRINE_HEBASE_UTILS_CONSTANTS_H
#define VOSTRINE_HEBASE_UTILS_CONSTANTS_H

#include "hebase/utils/VostrineVersion.h"

#include <string>

namespace vostrine {

// One copy per source unit, built at the start of that unit's static
// initialisation, so that registrations made by static initialisers can use them.
static const VostrineVersion LIBRARY_VERSION(1, 5, 4, 0);

static const std::string SEAL_LIBRARY_NAME = "SEAL";
static const std::string HEAAN_LIBRARY_NAME = "HEaaN";
static const std::string OPENFHE_LIBRARY_NAME = "OpenFHE";
static const std::string PALISADE_LIBRARY_NAME = "PALISADE";
static const std::string LATTIGO_LIBRARY_NAME = "Lattigo";
static const std::string MOCKUP_LIBRARY_NAME = "Mockup";
static const std::string EMPTY_LIBRARY_NAME = "Empty";

static const std::string CKKS_SCHEME_NAME = "CKKS";
static const std::string TFHE_SCHEME_NAME = "TFHE";
static const std::string BGV_SCHEME_NAME = "BGV";
static const std::string MOCKUP_SCHEME_NAME = "Mockup";
static const std::string EMPTY_SCHEME_NAME = "Empty";

} // namespace vostrine

#endif
