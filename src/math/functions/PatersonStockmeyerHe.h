#ifndef VOSTRINE_MATH_FUNCTIONS_PATERSONSTOCKMEYERHE_H
#define VOSTRINE_MATH_FUNCTIONS_PATERSONSTOCKMEYERHE_H

#include "hebase/CTile.h"
#include "hebase/Encoder.h"

#include <span>
#include <string>
#include <vector>

namespace vostrine {

class HeContext;

/// Evaluates a real polynomial (coefficients lowest degree first) on a
/// ciphertext tile by the Paterson-Stockmeyer method: baby steps x^1..x^k and
/// giant steps x^(2^j k) are built once, and the polynomial is split
/// recursively as p = Hi * x^(2^j k) + Lo around its largest giant step, with
/// one ciphertext product per split. Pieces below x^k are linear combinations
/// of baby steps. The coefficients are only sliced, never combined, so the
/// rounding stays that of the polynomial's own terms. The power tables are
/// members rebuilt by every sp call, so an object serves one evaluation at a
/// time.
class PatersonStockmeyerHe
{
public:
  /// Coefficients at most this large in absolute value count as zero.
  static constexpr double ZERO_EPS = 1e-10;

  explicit PatersonStockmeyerHe(const HeContext& he);

  /// p(x). Trailing zero coefficients are dropped first; what is left with
  /// fewer than 3 coefficients goes to evalLinearPoly.
  CTile sp(const CTile& x, const std::vector<double>& coefs);

  /// The degree sp builds its tables for: the polynomial's own, or the
  /// list's length less one when its trailing zeros give a baby-step count
  /// that evaluates it shallower (degree 24 takes 6 levels with the k of
  /// degree 24 and 5 with the k of degree 26), so that trailing zeros never
  /// cost a level and never lose one either.
  static int getTablesDegree(const std::vector<double>& coefs);

  /// Chooses the baby-step count k and the giant-step count m for degree n
  /// (at least 2), builds the baby steps and the giant steps a polynomial of
  /// degree n uses, and returns m.
  int sp0(const CTile& x, int n);

  /// The recursive evaluation with the current tables, splitting at giant
  /// steps below m. A polynomial of a degree the tables cannot reach is
  /// refused (std::invalid_argument).
  CTile sp1(const CTile& x, const std::vector<double>& coefs, int m) const;

  /// Degree at most 1: c0 + c1 * x, or an encryption of c0 when c1 vanishes.
  CTile evalLinearPoly(const CTile& x, const std::vector<double>& coefs) const;

  /// True when coefs is empty or all its coefficients vanish.
  static bool isZeroPolynomial(const std::vector<double>& coefs);

  /// The zero-polynomial error (std::runtime_error) when isZeroPolynomial.
  static void validateNotZeroPolynomial(const std::vector<double>& coefs);

  /// Horner evaluation, starting from an encryption of zeros.
  CTile horner(const CTile& x, const std::vector<double>& coefs) const;

  /// Diagnostic comparison of the decrypted tiles within 1e-6.
  void psAssertEquals(const CTile& expected,
                      const CTile& actual,
                      const std::string& title) const;

  int getK() const { return k; }

private:
  const HeContext& he;
  Encoder encoder;
  int k = 0;
  std::vector<CTile> babySteps;
  std::vector<CTile> giantSteps;

  /// p(x) for a polynomial of degree at least 1 whose last coefficient does
  /// not vanish, using giant steps below giantLimit.
  CTile evalPiece(std::span<const double> coefs, int giantLimit) const;
  /// A polynomial of degree 1 to k - 1 as a sum of scaled baby steps.
  CTile evalBabyStepCombination(std::span<const double> coefs) const;
  /// res += p(x), p possibly zero or constant.
  void addPiece(CTile& res, std::span<const double> coefs, int giantLimit) const;
  /// p(x) with tables built for tablesDegree (at least p's degree).
  CTile evaluate(const CTile& x, const std::vector<double>& coefs, int tablesDegree);
};

} // namespace vostrine

#endif
