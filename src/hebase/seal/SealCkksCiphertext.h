#ifndef VOSTRINE_HEBASE_SEAL_SEALCKKSCIPHERTEXT_H
#define VOSTRINE_HEBASE_SEAL_SEALCKKSCIPHERTEXT_H

#include "hebase/impl/AbstractCiphertext.h"

#include "seal/seal.h"

#include <array>
#include <cstdint>
#include <functional>
#include <iostream>
#include <memory>
#include <string>

namespace vostrine {

class SealCkksContext;

/// A ciphertext of the SEAL CKKS backend: one seal::Ciphertext, computed on
/// by the context's SEAL evaluator. Rescaling and chain-index changes follow
/// either the nominal power-of-two scale rule or, with accurate scaling, the
/// context's table of exact scales.
class SealCkksCiphertext : public AbstractCiphertext
{
  friend class SealCkksEncoder;
  friend class SealCkksRotationSource;

public:
  /// An empty ciphertext of the context (size 0, scale 1).
  explicit SealCkksCiphertext(const SealCkksContext& he);
  SealCkksCiphertext(const SealCkksCiphertext& src);
  ~SealCkksCiphertext() override;

  /// With the print option printEncryptedContent only the raw words; from
  /// VERBOSITY_DETAILED on the SEAL fields, the decrypted values and the
  /// decrypted plaintext's report (needs the secret key).
  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  std::shared_ptr<AbstractCiphertext> doClone() const override;

  /// SEAL's serialization, uncompressed.
  std::streamoff save(std::ostream& out) const override;
  /// SEAL's checked load against the context; a failed load changes nothing.
  std::streamoff load(std::istream& in) override;

  void add(const AbstractCiphertext& other) override;
  void addRaw(const AbstractCiphertext& other) override;
  void sub(const AbstractCiphertext& other) override;
  void subRaw(const AbstractCiphertext& other) override;
  /// multiplyRaw, relinearize, rescale.
  void multiply(const AbstractCiphertext& other) override;
  void multiplyRaw(const AbstractCiphertext& other) override;

  void addPlain(const AbstractPlaintext& plain) override;
  void addPlainRaw(const AbstractPlaintext& plain) override;
  void subPlain(const AbstractPlaintext& plain) override;
  void subPlainRaw(const AbstractPlaintext& plain) override;
  /// multiplyPlainRaw, then rescale.
  void multiplyPlain(const AbstractPlaintext& plain) override;
  void multiplyPlainRaw(const AbstractPlaintext& plain) override;

  void square() override;
  void squareRaw() override;

  using AbstractCiphertext::multiplyScalar;
  /// Small factors (-4..6 but 0) by additions, keeping scale and chain
  /// index; others through a plaintext encoded at scale 1.
  void multiplyScalar(int scalar) override;
  /// Through a plaintext at the encoder's scale, then a rescale.
  void multiplyScalar(double scalar) override;

  void relinearize() override;
  /// rescaleRaw, then the scale rule (accurate table or nominal 2^bits).
  void rescale() override;
  /// SEAL's rescale: the scale is divided by the dropped prime.
  void rescaleRaw() override;

  void setScale(double scale) override;
  double getScale() const override;

  void conjugate() override;
  void conjugateRaw() override;
  void negate() override;
  /// Moves slot i to slot i - n, by the rotation keys the context holds.
  void rotate(int n) override;
  /// Rotations from one key-switching decomposition of this ciphertext (of
  /// size 2, on a context with rotations); null otherwise, where rotate()
  /// gives the answer or the refusal.
  std::shared_ptr<const AbstractRotationSource> makeRotationSource() const override;

  using AbstractCiphertext::setChainIndex;
  /// Only downwards; a ciphertext on the accurate-scale table stays on it.
  void setChainIndex(int chainIndex) override;
  /// Modulus switching to a SEAL level; the scale is unchanged.
  void setChainIndex(const std::array<uint64_t, 4>& parmsId);
  /// Throws std::runtime_error for an empty ciphertext.
  int getChainIndex() const override;

  /// Does nothing.
  void remod(int chainIndex) override;
  int slotCount() const override;
  bool isEmpty() const override;
  bool isTransparent() const override;
  bool addsInPlaceSafely(const AbstractCiphertext& other) const override;
  /// A weight of this context: the engine sums the products of constants as
  /// a matrix product modulo each prime, those of polynomials with lazy
  /// reduction, before one reduction per word.
  bool sumsPlainProductsAtOnce(const AbstractPlaintext& weight) const override;
  /// With weights all constants or all polynomials, the words of the
  /// default's loop, from one pass over each block of the inputs; the team
  /// shares primes and blocks of words. A mix takes the default.
  std::vector<std::shared_ptr<AbstractCiphertext>> getPlainProductSumsRaw(
      const std::vector<const AbstractCiphertext*>& inputs,
      const std::vector<const AbstractPlaintext*>& weights,
      bool parallel) const override;
  /// A ciphertext of this context: the engine sums ciphertext products with
  /// lazy reduction, before one reduction per word.
  bool sumsProductsAtOnce(const AbstractCiphertext& weight) const override;
  /// With operands of two polynomials at one level, the words of the
  /// default's loop, from one pass over each block of the inputs for all
  /// outputs; the team shares primes and blocks of words. Other operands take
  /// the default.
  std::vector<std::shared_ptr<AbstractCiphertext>> getProductSumsRaw(
      const std::vector<const AbstractCiphertext*>& inputs,
      const std::vector<const AbstractCiphertext*>& weights,
      bool parallel) const override;
  int64_t getEstimatedMemoryUsageBytes() const override;

  // Written by the evaluator straight into a new ciphertext, in one pass
  // over the operands.
  std::shared_ptr<AbstractCiphertext> getAdd(const AbstractCiphertext& other) const override;
  std::shared_ptr<AbstractCiphertext> getAddRaw(const AbstractCiphertext& other) const override;
  std::shared_ptr<AbstractCiphertext> getSub(const AbstractCiphertext& other) const override;
  std::shared_ptr<AbstractCiphertext> getSubRaw(const AbstractCiphertext& other) const override;
  std::shared_ptr<AbstractCiphertext> getMultiply(const AbstractCiphertext& other) const override;
  std::shared_ptr<AbstractCiphertext> getMultiplyRaw(
      const AbstractCiphertext& other) const override;
  std::shared_ptr<AbstractCiphertext> getAddPlain(const AbstractPlaintext& plain) const override;
  std::shared_ptr<AbstractCiphertext> getAddPlainRaw(const AbstractPlaintext& plain) const override;
  std::shared_ptr<AbstractCiphertext> getSubPlain(const AbstractPlaintext& plain) const override;
  std::shared_ptr<AbstractCiphertext> getSubPlainRaw(const AbstractPlaintext& plain) const override;
  std::shared_ptr<AbstractCiphertext> getMultiplyPlain(
      const AbstractPlaintext& plain) const override;
  std::shared_ptr<AbstractCiphertext> getMultiplyPlainRaw(
      const AbstractPlaintext& plain) const override;
  std::shared_ptr<AbstractCiphertext> getSquare() const override;
  std::shared_ptr<AbstractCiphertext> getSquareRaw() const override;
  std::shared_ptr<AbstractCiphertext> getNegate() const override;
  std::shared_ptr<AbstractCiphertext> getConjugate() const override;
  std::shared_ptr<AbstractCiphertext> getRescale() const override;
  using AbstractCiphertext::getAddScalar;
  std::shared_ptr<AbstractCiphertext> getAddScalar(double scalar) const override;
  std::shared_ptr<AbstractCiphertext> getAddScalar(
      const std::complex<double>& scalar) const override;
  std::shared_ptr<AbstractCiphertext> getMultiplyScalar(int scalar) const override;
  std::shared_ptr<AbstractCiphertext> getMultiplyScalarRaw(double scalar) const override;

  /// Whether the scale equals the context's accurate scale of the chain
  /// index to within one unit in the last place (asserts accurate scaling).
  bool followsAccurateScaling() const;
  /// Sets the scale to the accurate scale of the chain index.
  void alignWithAccurateScaling();
  /// Multiplies by an encoding of 1 at the given scale, without rescaling.
  void multiplyByOneWithScale(double scale);

  const seal::Ciphertext& getCiphertext() const { return ciphertext; }

private:
  const SealCkksContext& he;
  seal::Ciphertext ciphertext;

  const SealCkksCiphertext& castCiphertext(const AbstractCiphertext& other) const;
  /// A new empty ciphertext of the context, for an evaluator to write.
  std::shared_ptr<SealCkksCiphertext> newResult() const;
  /// New results shaped by sums (the engine's constant or ciphertext product
  /// sums) and computed, the team sharing units of a prime and a chunk of
  /// words where parallel.
  template <typename Sums>
  std::vector<std::shared_ptr<AbstractCiphertext>> computeSums(const Sums& sums,
                                                               bool parallel) const;
  /// This ciphertext times o into destination, which may be this one's;
  /// SEAL's "scale out of bounds" at chain index 0 said in the backend's
  /// words.
  void multiplyInto(const SealCkksCiphertext& o, seal::Ciphertext& destination) const;
  /// An encoding of value at scale 1 at this chain index.
  std::shared_ptr<AbstractPlaintext> encodedFactor(int value) const;
  /// Times value (-4..6 but 0) by additions, in place or into a new
  /// ciphertext.
  void multiplyByAdditions(int value);
  std::shared_ptr<SealCkksCiphertext> multipleByAdditions(int value) const;
  /// The scale that a rescale from chainIndexBefore at scaleBefore leaves.
  void followRescaleRule(int chainIndexBefore, double scaleBefore);
  /// The first key switch of a rotation by step, into destination.
  using FirstKeySwitch = std::function<void(int step, seal::Ciphertext& destination)>;
  /// Rotates destination by n as the context's keys allow (one call of first
  /// with default keys, which composes; with chosen steps, first for the first
  /// one and the evaluator for the others), timed as rotate() is.
  static void rotateWithKeys(const SealCkksContext& he,
                             int n,
                             seal::Ciphertext& destination,
                             const FirstKeySwitch& first);
  void printRawContent(std::ostream& out) const;
  void printPolynomials(std::ostream& out) const;
};

} // namespace vostrine

#endif
