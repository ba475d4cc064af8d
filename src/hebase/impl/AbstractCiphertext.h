#ifndef VOSTRINE_HEBASE_IMPL_ABSTRACTCIPHERTEXT_H
#define VOSTRINE_HEBASE_IMPL_ABSTRACTCIPHERTEXT_H

#include "hebase/DeviceType.h"
#include "hebase/utils/Printable.h"

#include <complex>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace vostrine {

class HeContext;
class AbstractPlaintext;
class AbstractRotationSource;

/// One ciphertext of a backend: a vector of encrypted slots with a chain
/// index, a scale and a device. The primitive operations are abstract; the
/// optional ones have defaults built from the primitives. rotate(n) moves the
/// value of slot i to slot i - n, cyclically.
class AbstractCiphertext : public Printable
{
protected:
  /// The context that created this ciphertext; it must outlive it.
  const HeContext& he;

  explicit AbstractCiphertext(const HeContext& he) : he(he) {}
  AbstractCiphertext(const AbstractCiphertext& src) = default;

  /// The loop of innerSum without a timer section of its own, for backends
  /// that time it under their own name.
  void addRotatedCopies(int rot1, int rot2, bool reverse);

public:
  AbstractCiphertext& operator=(const AbstractCiphertext&) = delete;
  ~AbstractCiphertext() override = default;

  /// One line with the chain index, scale and device; above VERBOSITY_LOW
  /// also the decrypted values when the context can decrypt.
  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  virtual std::shared_ptr<AbstractCiphertext> doClone() const = 0;

  /// Writes the backend body; returns the number of bytes written.
  virtual std::streamoff save(std::ostream& out) const = 0;

  /// Reads the backend body; returns the number of bytes read.
  virtual std::streamoff load(std::istream& in) = 0;

  // "Raw" forms leave out the relinearisation and rescaling of the plain form.
  virtual void add(const AbstractCiphertext& other) = 0;
  virtual void addRaw(const AbstractCiphertext& other) = 0;
  virtual void sub(const AbstractCiphertext& other) = 0;
  virtual void subRaw(const AbstractCiphertext& other) = 0;
  virtual void multiply(const AbstractCiphertext& other) = 0;
  virtual void multiplyRaw(const AbstractCiphertext& other) = 0;

  virtual void addPlain(const AbstractPlaintext& plain) = 0;
  virtual void addPlainRaw(const AbstractPlaintext& plain) = 0;
  virtual void subPlain(const AbstractPlaintext& plain) = 0;
  virtual void subPlainRaw(const AbstractPlaintext& plain) = 0;
  virtual void multiplyPlain(const AbstractPlaintext& plain) = 0;
  virtual void multiplyPlainRaw(const AbstractPlaintext& plain) = 0;

  virtual void square() = 0;
  virtual void squareRaw() = 0;

  virtual void addScalar(int scalar);
  virtual void addScalar(double scalar);
  virtual void addScalar(const std::complex<double>& scalar);

  virtual void multiplyScalar(int scalar);
  virtual void multiplyScalar(double scalar);
  virtual void multiplyScalar(const std::complex<double>& scalar);

  virtual void multiplyScalarRaw(double scalar);
  virtual void multiplyScalarRaw(const std::complex<double>& scalar);

  virtual void multiplyImaginaryUnit();

  /// Every slot z becomes its real part, (z + conj(z)) / 2; nothing happens
  /// on a context without complex numbers.
  virtual void nullifyImaginaryPart();

  virtual void relinearize() = 0;
  virtual void rescale() = 0;

  /// Abstract; the body given here performs rescale() for backends to call.
  virtual void rescaleRaw() = 0;

  virtual void setScale(double scale) = 0;
  virtual double getScale() const = 0;

  /// The number of polynomials; no backend provides it.
  virtual int getSize() const;

  virtual void conjugate() = 0;
  virtual void conjugateRaw() = 0;
  virtual void negate() = 0;
  virtual void rotate(int n) = 0;

  /// A source that makes rotations of this ciphertext sharing work between
  /// them, or null where the backend has nothing to share (then a copy
  /// rotated by rotate(n) serves). It serves while this ciphertext stays
  /// unchanged.
  virtual std::shared_ptr<const AbstractRotationSource> makeRotationSource() const;

  /// innerSum(1, n, false).
  virtual void innerSum(int n);

  /// While rot1 < rot2: adds a copy rotated by rot1 (by -rot1 when reverse)
  /// and doubles rot1. Both offsets must be positive.
  virtual void innerSum(int rot1, int rot2, bool reverse);

  virtual void toDevice(DeviceType type, int id);
  virtual Device getCurrentDevice() const;

  virtual void setChainIndex(int chainIndex) = 0;
  virtual int getChainIndex() const = 0;

  virtual void remod(int chainIndex);

  virtual int slotCount() const = 0;

  /// Slot i becomes the sum of slots i .. i+n-1 (cyclic), walking the binary
  /// digits of n from the most significant one.
  virtual void sumExpBySquaringLeftToRight(int n);

  /// The same sum with rotations by powers of two only.
  virtual void sumExpBySquaringRightToLeft(int n);

  /// Divides the scale by factor, so decoding multiplies every slot by it.
  virtual void multiplyByChangingScale(double factor);

  virtual bool isEmpty() const = 0;
  virtual bool isTransparent() const;

  /// A transparent ciphertext carries its value without encryption; a fresh
  /// encryption of zero is added to it so that the value stays and becomes
  /// encrypted.
  virtual void encryptZeroIfTransparent();

  /// -1: not supported.
  virtual int64_t getEstimatedMemoryUsageBytes() const;

  // ----- Out-of-place forms -----
  // Each returns a new ciphertext holding what the in-place form of the same
  // name would leave in this one, which stays as it is. The defaults clone
  // this ciphertext and change the clone in place; a backend that writes the
  // result straight from the operands overrides them, and counts the copy
  // that it no longer makes (countCopy).

  virtual std::shared_ptr<AbstractCiphertext> getAdd(const AbstractCiphertext& other) const;
  virtual std::shared_ptr<AbstractCiphertext> getAddRaw(const AbstractCiphertext& other) const;
  virtual std::shared_ptr<AbstractCiphertext> getSub(const AbstractCiphertext& other) const;
  virtual std::shared_ptr<AbstractCiphertext> getSubRaw(const AbstractCiphertext& other) const;
  virtual std::shared_ptr<AbstractCiphertext> getMultiply(const AbstractCiphertext& other) const;
  virtual std::shared_ptr<AbstractCiphertext> getMultiplyRaw(const AbstractCiphertext& other) const;

  virtual std::shared_ptr<AbstractCiphertext> getAddPlain(const AbstractPlaintext& plain) const;
  virtual std::shared_ptr<AbstractCiphertext> getAddPlainRaw(const AbstractPlaintext& plain) const;
  virtual std::shared_ptr<AbstractCiphertext> getSubPlain(const AbstractPlaintext& plain) const;
  virtual std::shared_ptr<AbstractCiphertext> getSubPlainRaw(const AbstractPlaintext& plain) const;
  virtual std::shared_ptr<AbstractCiphertext> getMultiplyPlain(
      const AbstractPlaintext& plain) const;
  virtual std::shared_ptr<AbstractCiphertext> getMultiplyPlainRaw(
      const AbstractPlaintext& plain) const;

  virtual std::shared_ptr<AbstractCiphertext> getSquare() const;
  virtual std::shared_ptr<AbstractCiphertext> getSquareRaw() const;
  virtual std::shared_ptr<AbstractCiphertext> getNegate() const;
  virtual std::shared_ptr<AbstractCiphertext> getConjugate() const;
  virtual std::shared_ptr<AbstractCiphertext> getRescale() const;

  virtual std::shared_ptr<AbstractCiphertext> getAddScalar(double scalar) const;
  virtual std::shared_ptr<AbstractCiphertext> getAddScalar(
      const std::complex<double>& scalar) const;
  virtual std::shared_ptr<AbstractCiphertext> getMultiplyScalar(int scalar) const;
  virtual std::shared_ptr<AbstractCiphertext> getMultiplyScalarRaw(double scalar) const;

  /// Counts a copy of this ciphertext where the backend counts the copies
  /// that doClone makes, without making one: for an operation that no longer
  /// copies what it used to. Nothing by default.
  virtual void countCopy() const;

  /// Whether add, addRaw, sub and subRaw of other into this ciphertext are
  /// sure to succeed, and sub or add of other then gives this ciphertext back
  /// exactly: a tensor then changes its tiles in place rather than building
  /// new ones aside. False (not known) by default.
  virtual bool addsInPlaceSafely(const AbstractCiphertext& other) const;

  // ----- Sums of plaintext products -----

  /// Whether getPlainProductSumsRaw sums products with weight at once rather
  /// than product by product: for backends whose sums are exact modular sums,
  /// where no order of the terms shows. False by default: callers keep their
  /// own loop of products and additions.
  virtual bool sumsPlainProductsAtOnce(const AbstractPlaintext& weight) const;

  /// For each output o, the sum over j of inputs[j] times
  /// weights[o * inputs.size() + j], raw (no rescale); operands at one chain
  /// index. The default is the loop of out-of-place products added left to
  /// right, a transparent product or sum encrypted afresh (as CTile's
  /// products and additions do); the parallel flag lets an override share the
  /// work out.
  virtual std::vector<std::shared_ptr<AbstractCiphertext>> getPlainProductSumsRaw(
      const std::vector<const AbstractCiphertext*>& inputs,
      const std::vector<const AbstractPlaintext*>& weights,
      bool parallel) const;

  // ----- Sums of ciphertext products -----

  /// Whether getProductSumsRaw sums products with weight at once rather than
  /// product by product: for backends whose sums are exact modular sums, where
  /// no order of the terms shows. False by default: callers keep their own
  /// loop of products and additions.
  virtual bool sumsProductsAtOnce(const AbstractCiphertext& weight) const;

  /// For each output o, the sum over j of inputs[j] times
  /// weights[o * inputs.size() + j], raw (no relinearization, no rescale);
  /// operands at one chain index. The default is the loop of out-of-place
  /// products added left to right, a transparent sum encrypted afresh (as
  /// CTile's additions do); the parallel flag lets an override share the work
  /// out.
  virtual std::vector<std::shared_ptr<AbstractCiphertext>> getProductSumsRaw(
      const std::vector<const AbstractCiphertext*>& inputs,
      const std::vector<const AbstractCiphertext*>& weights,
      bool parallel) const;

  void reduceChainIndex();
  void setChainIndex(const AbstractCiphertext& other);

  const HeContext& getHeContext() const { return he; }

protected:
  // The out-of-place forms of this class's own addScalar(double),
  // addScalar(complex) and multiplyScalarRaw(double): the scalar encoded as
  // those encode it, then the out-of-place form with the plaintext. For
  // backends that keep those in-place forms and write the plaintext forms'
  // results in one pass.
  std::shared_ptr<AbstractCiphertext> getAddEncodedScalar(double scalar) const;
  std::shared_ptr<AbstractCiphertext> getAddEncodedScalar(const std::complex<double>& scalar) const;
  std::shared_ptr<AbstractCiphertext> getMultiplyRawByEncodedScalar(double scalar) const;

private:
  template <typename T>
  void applyEncodedScalar(const char* section,
                          const T& scalar,
                          void (AbstractCiphertext::*apply)(const AbstractPlaintext&));

  using PlainResult =
      std::shared_ptr<AbstractCiphertext> (AbstractCiphertext::*)(const AbstractPlaintext&) const;
  template <typename T>
  std::shared_ptr<AbstractCiphertext> resultWithEncodedScalar(const char* section,
                                                              const T& scalar,
                                                              PlainResult result) const;

  /// The scalar encoded at this ciphertext's chain index and device.
  template <typename T>
  std::shared_ptr<AbstractPlaintext> encodedScalar(const T& scalar) const;

  void requireComplexSupport() const;
};

} // namespace vostrine

#endif
