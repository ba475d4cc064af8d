#ifndef VOSTRINE_MATH_BOOTSTRAP_SEAL_FFTLAYER_H
#define VOSTRINE_MATH_BOOTSTRAP_SEAL_FFTLAYER_H

#include "hebase/PTile.h"
#include "math/linear/RotationTree.h"

#include <complex>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vostrine {

class CTile;
class SealBootstrapUtils;

/// One sparse layer of an FFT-style linear transform of the slot vector:
/// y[j] = sum over its rotation amounts r of D_r[j] * x[(j + r) mod n]. It
/// holds the diagonals D_r in the clear (while being built) and encoded, and
/// the dependency tree through which its rotations of a ciphertext are
/// produced by power-of-two steps from rotations it computes itself.
class FFTLayer
{
public:
  using Diagonal = std::vector<std::complex<double>>;

  explicit FFTLayer(const SealBootstrapUtils& utils);

  /// The diagonal of r reduced into [0, n); created with n zeros if absent.
  Diagonal& getCoefsForRot(int r);

  /// Encodes every diagonal at chainIndex with the given scale.
  void encodeLayer(int chainIndex, double scale);

  /// out becomes this layer followed by next.
  void mergeWith(const FFTLayer& next, FFTLayer& out) const;

  /// Applies the encoded layer to c in place, without rescale.
  void processCiphertextByLayer(CTile& c) const;
  /// c rotated by every node of the dependency tree, in ascending rotation
  /// (RotationTree::rotate).
  std::vector<CTile> getAllRotationsOf(const CTile& c) const;

  /// Builds the dependency tree over the encoded rotations (once).
  void createRotationDependencyMap();
  void printDependencyDAG() const;

  /// Record: count, then (rotation, saved PTile) in ascending rotation.
  void storeEncodedLayerToFile(std::ostream& out) const;
  /// Reads one record; refuses a count outside [1, n] and rotations that are
  /// not ascending in [0, n). The dependency tree is reset.
  void loadEncodedLayerFromFile(std::istream& in);
  /// Refuses (std::runtime_error) an encoded diagonal that is not at the
  /// chain index, slot count and scale given.
  void checkEncoded(int chainIndex, double scale) const;

  void debugPrint(const std::string& title, int verbosity, std::ostream& out) const;

  const std::map<int, Diagonal>& getCoefsByRot() const { return coefsByRot; }
  const std::map<int, PTile>& getEncodedByRot() const { return encodedByRot; }
  /// The dependency tree's parents, steps and depths by rotation amount
  /// (empty before it is built).
  std::map<int, int> getRotParent() const;
  std::map<int, int> getRotStep() const;
  std::map<int, int> getRotDepth() const;

private:
  const SealBootstrapUtils* utils;
  int numSlots;
  std::map<int, Diagonal> coefsByRot;
  std::map<int, PTile> encodedByRot;
  int verbose;
  std::optional<RotationTree> rotationTree;

  const HeContext& context() const;
  void resetDependencyMap();
};

} // namespace vostrine

#endif
