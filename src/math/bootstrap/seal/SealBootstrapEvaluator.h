#ifndef VOSTRINE_MATH_BOOTSTRAP_SEAL_SEALBOOTSTRAPEVALUATOR_H
#define VOSTRINE_MATH_BOOTSTRAP_SEAL_SEALBOOTSTRAPEVALUATOR_H

#include "hebase/Encoder.h"
#include "hebase/impl/AbstractBootstrapEvaluator.h"

#include <cstdint>
#include <memory>
#include <utility>

namespace vostrine {

class SealBootstrapUtils;

/// The CKKS bootstrapping engine. It needs a context whose traits announce
/// CKKS bootstrapping (the SEAL CKKS context never does), the default
/// bootstrap range, the Chebyshev table entry 13 or 14 and the modular
/// reduction without its own scaling (the chain-index plan reserves exactly
/// that); it keeps its own, adjusted copy of the configuration. All
/// ciphertext-independent work is done by the constructor; a bootstrap then
/// runs only homomorphic operations and changes nothing but its tile.
///
/// A bootstrap drops the tile to chain index 0, raises its modulus with the
/// ciphertext's own remod to the encoding chain index, moves coefficients to
/// slots, removes the multiples of the first prime (EvalMod) and moves the
/// slots back, ending at the target chain index.
class SealBootstrapEvaluator : public AbstractBootstrapEvaluator
{
public:
  /// Resolves a target chain index of -1 to the top chain index minus the
  /// bootstrap cost.
  SealBootstrapEvaluator(const HeContext& he, const BootstrapConfig& config);
  ~SealBootstrapEvaluator() override;

  void bootstrap(CTile& c) const override;
  /// The pipeline without the drop to chain index 0 and the modulus raise:
  /// c must already be at the encoding chain index.
  void bootstrapMockup(CTile& c) const override;

  // ----- Stages -----

  void bootstrapDuplicateReals(CTile& c) const;
  void internalBootstrapReal(CTile& c) const;
  void internalBootstrapComplex(CTile& c) const;
  void dropChainIndexTo0(CTile& c) const;
  void remod(CTile& c) const;
  std::pair<CTile, CTile> coef2slot(CTile& c) const;
  void mod(CTile& c) const;
  void modComplex(CTile& a, CTile& b) const;
  void slot2coef(CTile& c) const;
  void slot2coefComplex(CTile& a, CTile& b) const;
  /// Mock reductions in the clear, re-encrypted at the decoding chain index.
  void modByMockSin(CTile& c) const;
  void modByMockMod(CTile& c) const;

  int getNumSlots() const { return numSlots; }
  uint64_t getFirstPrime() const { return firstPrime; }
  const SealBootstrapUtils& getUtils() const { return *utils; }

private:
  std::unique_ptr<SealBootstrapUtils> utils;
  Encoder encoder;
  int numSlots;
  uint64_t firstPrime;

  bool traces() const;
};

} // namespace vostrine

#endif
