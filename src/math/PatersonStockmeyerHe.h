#ifndef VOSTRINE_MATH_PATERSONSTOCKMEYERHE_H
#define VOSTRINE_MATH_PATERSONSTOCKMEYERHE_H

#include "hebase/CTile.h"
#include "hebase/Encoder.h"

#include <string>
#include <vector>

namespace vostrine {

class HeContext;

/// Evaluates a real polynomial (coefficients lowest degree first) on a
/// ciphertext tile by the recursive Paterson-Stockmeyer method. The power
/// tables are members rebuilt by every sp call, so an object serves one
/// evaluation at a time.
class PatersonStockmeyerHe
{
public:
  /// Coefficients at most this large in absolute value count as zero.
  static constexpr double ZERO_EPS = 1e-10;

  explicit PatersonStockmeyerHe(const HeContext& he);

  /// p(x). Fewer than 3 coefficients go to evalLinearPoly. A polynomial whose
  /// recursion would divide by a vanishing leading coefficient is evaluated
  /// as L * (p / L) for a small integer L.
  CTile sp(const CTile& x, const std::vector<double>& coefs);

  /// Chooses the baby-step count k and the giant-step count m for degree n
  /// (at least 2), builds the power tables and returns m.
  int sp0(const CTile& x, int n);

  /// The recursive evaluation with the current tables.
  CTile sp1(const CTile& x, const std::vector<double>& coefs, int m) const;

  /// Degree at most 1: c0 + c1 * x, or an encryption of c0 when c1 vanishes.
  CTile evalLinearPoly(const CTile& x, const std::vector<double>& coefs) const;

  /// True when coefs is empty or all its coefficients vanish.
  static bool isZeroPolynomial(const std::vector<double>& coefs);

  /// Horner evaluation, starting from an encryption of zeros.
  CTile horner(const CTile& x, const std::vector<double>& coefs) const;

  /// Diagnostic comparison of the decrypted tiles within 1e-6.
  void psAssertEquals(const CTile& expected,
                      const CTile& actual,
                      const std::string& title) const;

  /// The integer L by which sp divides the polynomial of degree n (split with
  /// k baby steps and m giant steps) so that no leading coefficient met by
  /// the recursion comes near 0; 1 when none would.
  static int getSafeDivisor(const std::vector<double>& coefs, int k, int m);

  int getK() const { return k; }

private:
  const HeContext& he;
  Encoder encoder;
  int k = 0;
  std::vector<CTile> babySteps;
  std::vector<CTile> giantSteps;
  std::vector<CTile> giantStepProducts;
};

} // namespace vostrine

#endif
