#ifndef VOSTRINE_MATH_BOOTSTRAP_SEAL_FFTUTILS_H
#define VOSTRINE_MATH_BOOTSTRAP_SEAL_FFTUTILS_H

#include "math/bootstrap/seal/FFTLayer.h"

#include <string>
#include <vector>

namespace vostrine {

class CTile;
class SealBootstrapUtils;

/// Builds, merges, encodes, caches and applies the three layer lists of a
/// bootstrap: coefficient-to-slot, slot-to-coefficient and its mirror. The
/// butterfly stages of the CKKS special FFT are merged into two layers
/// before encoding; coefficient-to-slot leaves the slots in bit-reversed
/// order, which slot-to-coefficient expects.
class FFTUtils
{
public:
  using Layers = std::vector<FFTLayer>;

  enum ListKind
  {
    COEF2SLOT,
    SLOT2COEF,
    SLOT2COEF_MIRROR
  };

  explicit FFTUtils(const SealBootstrapUtils& utils);

  void calculateLayersCoef2Slot(Layers& layers, double factor) const;
  void calculateLayersSlot2Coef(Layers& layers, double factor) const;
  void calculateLayersSlot2CoefMirror(Layers& layers, double factor) const;

  /// Merges the list into two layers: [0, k) and [k, count), k = count / 2.
  /// Fewer than two layers (slot counts below 4): std::invalid_argument.
  void joinLayers(Layers& layers) const;

  /// Encodes every layer at chainIndex with the scale of layerScale.
  void encodeLayers(Layers& layers, int chainIndex, bool forCoef2Slot) const;
  /// The plaintext scale of layer i of a list encoded at chainIndex.
  double layerScale(int i, int chainIndex, bool forCoef2Slot) const;

  void createRotationDependencyMaps(Layers& layers) const;

  /// Writes the two layer records and their digest.
  void storeEncodedLayersToFile(const Layers& layers, const std::string& path) const;
  /// False when nothing exists at path; otherwise reads two layer records and
  /// checks their digest (layers unchanged when that fails).
  bool loadEncodedLayersFromFile(Layers& layers, const std::string& path) const;

  /// Loads the list of kind from path when allowed and usable (right
  /// count, chain index, slot count and scale, reachable rotations);
  /// otherwise builds, encodes and (when allowed) stores it.
  void prepare(ListKind kind, const std::string& path);

  void processCiphertextByLayers(const Layers& layers, CTile& c) const;
  void printLayers(const Layers& layers) const;

  Layers& getLayers(ListKind kind);
  const Layers& getCoef2slotLayers() const { return coef2slotLayers; }
  const Layers& getSlot2coefLayers() const { return slot2coefLayers; }
  const Layers& getSlot2coefMirrorLayers() const { return slot2coefMirrorLayers; }
  int getGenerator() const { return generator; }

private:
  const SealBootstrapUtils& utils;
  int numSlots;
  int generator = 5;
  int verbose;
  Layers coef2slotLayers;
  Layers slot2coefLayers;
  Layers slot2coefMirrorLayers;

  /// z of the butterfly at position i of a block of span s.
  std::complex<double> butterflyRoot(int i, int s) const;
  bool tryLoad(ListKind kind, const std::string& path);
};

} // namespace vostrine

#endif
