#ifndef VOSTRINE_HEBASE_SEAL_SEALCKKSPLAINTEXT_H
#define VOSTRINE_HEBASE_SEAL_SEALCKKSPLAINTEXT_H

#include "hebase/impl/AbstractPlaintext.h"

#include "seal/seal.h"

#include <boost/multiprecision/cpp_int.hpp>

#include <cstddef>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace vostrine {

class SealCkksContext;

/// A plaintext of the SEAL CKKS backend: one seal::Plaintext holding
/// CKKS-encoded values in NTT form at some level of the modulus chain. It can
/// move down the chain (modulus switching) and up (re-encoding).
///
/// A plaintext whose slots all hold one real value is held as a constant
/// instead: its encoding is that value times the scale at every NTT point, one
/// word a prime, so a weight repeated over a batch costs bytes rather than a
/// polynomial. Products, sums, differences and modulus switching use the words
/// directly, with the results of the polynomial; whatever needs the polynomial
/// itself (decoding, encrypting, saving, printing) builds a copy for the call.
///
/// The coefficient views below show what the plaintext holds under the slot
/// values: residues before and after the inverse NTT and their composition
/// into big signed integers. They need a plaintext in NTT form.
class SealCkksPlaintext : public AbstractPlaintext
{
  friend class SealCkksEncoder;

public:
  using cpp_int = boost::multiprecision::cpp_int;

  /// An empty plaintext of the context (no coefficients, scale 1).
  explicit SealCkksPlaintext(const SealCkksContext& he);
  SealCkksPlaintext(const SealCkksPlaintext& src);
  ~SealCkksPlaintext() override;

  /// From VERBOSITY_DETAILED on: the decoded values and the coefficient views.
  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  std::shared_ptr<AbstractPlaintext> doClone() const override;

  /// SEAL's serialization with zstd compression.
  std::streamoff save(std::ostream& out) const override;
  /// SEAL's checked load against the context; a plaintext with data must be
  /// in NTT form. A failed load changes nothing.
  std::streamoff load(std::istream& in) override;

  using AbstractPlaintext::setChainIndex;
  /// Down by modulus switching (scale kept) or by re-encoding (at the
  /// encoder's scale of the target) when on the accurate table or going up.
  void setChainIndex(int chainIndex) override;
  /// Throws std::runtime_error for a plaintext not in NTT form.
  int getChainIndex() const override;
  void setScale(double scale) override;
  double getScale() const override;
  int slotCount() const override;
  bool isAllZeroes() const override;
  int64_t getEstimatedMemoryUsageBytes() const override;

  /// The polynomial: a copy of the one held, or the one a constant stands for.
  seal::Plaintext getPlaintext() const;
  /// Calls use with the polynomial: the one held (no copy), or the one a
  /// constant stands for, built for the call.
  template <typename Use>
  decltype(auto) withPolynomial(Use&& use) const
  {
    if (!isConstant())
      return use(plaintext);
    const seal::Plaintext built = getPlaintext();
    return use(built);
  }
  /// The polynomial held (no copy); empty while the plaintext is a constant.
  const seal::Plaintext& getPolynomial() const { return plaintext; }
  /// Whether every slot holds one real value, held as one word a prime.
  bool isConstant() const { return !constant.words().empty(); }
  /// The constant's level, scale and words; no words unless isConstant().
  const seal::ConstantPlaintext& getConstant() const { return constant; }
  /// Holds the polynomial itself (a constant builds it) until the next
  /// encoding or load: for a plaintext that is encrypted or decoded many
  /// times.
  void holdPolynomial();

  /// Whether the scale equals the context's accurate scale of the chain
  /// index to within one unit in the last place (asserts accurate scaling).
  bool followsAccurateScaling() const;

  // ----- Coefficient views -----

  /// Extended Euclid: g = gcd(a, b) and a*x + b*y = g.
  static void gcd_extended(const cpp_int& a, const cpp_int& b, cpp_int& g, cpp_int& x, cpp_int& y);
  /// The integer in (-M/2, M/2] with the given residues modulo the first
  /// residues.size() moduli (M their product).
  static cpp_int crt(const std::vector<uint64_t>& residues, const std::vector<uint64_t>& moduli);
  /// The coefficients of a copy of the plaintext after the inverse NTT; entry
  /// i holds the residues of coefficient i, one per prime of its level.
  static std::vector<std::vector<uint64_t>> getCoefsCRT(std::shared_ptr<seal::SEALContext> context,
                                                        seal::Plaintext plaintext);
  /// "coefsCRT:" then the first n composed coefficients (all when n < 0) and
  /// the last one.
  void printLongCoefs(int n, std::ostream& out) const;
  /// A copy of the first n words (n must not exceed the data size).
  static std::shared_ptr<uint64_t[]> getLongArray(const seal::DynArray<uint64_t>& data, int n);
  static std::shared_ptr<uint64_t[]> getLongArray(const seal::util::Pointer<uint64_t>& data, int n);
  /// Whether every row of count words is constant.
  static bool equalCoefs(std::shared_ptr<uint64_t[]> a, size_t count, size_t rows);
  /// Whether every row is zero but for its word 0.
  static bool constCoefs(std::shared_ptr<uint64_t[]> a, size_t count, size_t rows);
  /// One line per printed coefficient index with its words across the rows,
  /// repeated words run-length coded.
  static void debugPrintArray(std::shared_ptr<uint64_t[]> a,
                              size_t count,
                              size_t rows,
                              std::ostream& out);
  /// Coefficient statistics and arrays of the plaintext (nothing below
  /// VERBOSITY_DETAILED); the encoder and the title take no part.
  static void debugPrintPlaintext(const seal::CKKSEncoder& encoder,
                                  const SealCkksContext& context,
                                  seal::Plaintext plaintext,
                                  const std::string& title,
                                  Verbosity verbosity,
                                  std::ostream& out);

private:
  const SealCkksContext& heContext;
  /// The encoded polynomial; empty while the plaintext is a constant.
  seal::Plaintext plaintext;
  /// The constant the plaintext is, when it is one: level, scale and the word
  /// of each prime; no words while the polynomial is held.
  seal::ConstantPlaintext constant;

  /// Takes the polynomial, or the constant, in place of what was held.
  void hold(seal::Plaintext&& polynomial);
  void hold(seal::ConstantPlaintext&& constantForm);
  const seal::parms_id_type& parmsId() const;

  static void printTwoPrimeCheck(const std::vector<std::vector<uint64_t>>& coefs,
                                 const std::vector<seal::Modulus>& primes,
                                 std::ostream& out);
};

} // namespace vostrine

#endif
