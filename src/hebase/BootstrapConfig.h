#ifndef VOSTRINE_HEBASE_BOOTSTRAPCONFIG_H
#define VOSTRINE_HEBASE_BOOTSTRAPCONFIG_H

#include "hebase/utils/Printable.h"
#include "hebase/utils/SaveableBasic.h"

#include <cstdint>
#include <iostream>
#include <string>

namespace vostrine {

class JsonWrapper;

/// Input range of a bootstrap (saved as a 32-bit value); the SEAL engine
/// accepts only the default.
enum BootstrapRange : int32_t
{
  DEFAULT_RANGE = 0
};

/// Settings of bootstrapping. The chain indexes are filled by the context;
/// the other options are carried to the bootstrapping engine.
///
/// Some fields are known to other modules under a second name; each pair
/// shares one storage (an anonymous union of two members of the same type).
class BootstrapConfig : public SaveableBasic
{
public:
  /// Selects the precomputed sine and cosine coefficient tables.
  union
  {
    int32_t chebyshevTableIndex = 14;
    int32_t nT;
  };
  union
  {
    bool supportComplexData = false;
    bool support_complex_data;
  };
  /// Duplicated real input; looked at before supportComplexData.
  union
  {
    bool duplicateRealInput = false;
    bool duplicate_real_input;
  };
  /// Chain index of a bootstrapped ciphertext; -1 until the context fills it.
  union
  {
    int32_t targetChainIndex = -1;
    int32_t target_chain_index;
  };
  /// Lowest chain index at which a ciphertext is bootstrapped; -1 until set.
  union
  {
    int32_t minChainIndexForBootstrapping = -1;
    int32_t min_chain_index_for_bootstrapping;
  };
  Verbosity verbose = VERBOSITY_NONE;
  union
  {
    bool storeEncMatrices = true;
    bool store_enc_matrices;
  };
  union
  {
    bool loadEncMatrices = true;
    bool load_enc_matrices;
  };
  BootstrapRange range = DEFAULT_RANGE;
  bool slot2coefViaFFT = true;
  bool coef2slotViaFFT = true;
  /// The modular reduction ends with the multiplication by its output factor.
  union
  {
    bool finalMultiplyByR2 = false;
    bool scaleInMod;
  };
  /// The engine applies its encoding and decoding factors. Not saved in the
  /// binary form: a loaded record keeps the value it had.
  union
  {
    bool applyEncodingFactors = true;
    bool useFactors;
  };
  bool useMockSin = false;
  bool useMockMod = false;

  BootstrapConfig() = default;

  std::streamoff save(std::ostream& out) const override;
  /// Reads the binary form; on failure the record is left unchanged.
  std::streamoff load(std::istream& in) override;

  /// Writes only the two chain indexes.
  void toJson(JsonWrapper& jw, const std::string& prefix = "") const;
  /// Reads only the two chain indexes; every other field keeps its value.
  void fromJson(const JsonWrapper& jw, const std::string& prefix = "");

  /// Every field, applyEncodingFactors included.
  bool operator==(const BootstrapConfig& other) const;
  bool operator!=(const BootstrapConfig& other) const { return !(*this == other); }
};

} // namespace vostrine

#endif
