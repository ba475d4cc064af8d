#ifndef VOSTRINE_MATH_FUNCTIONS_PATERSONSTOCKMEYERHE_H
#define VOSTRINE_MATH_FUNCTIONS_PATERSONSTOCKMEYERHE_H

#include "hebase/CTile.h"
#include "hebase/Encoder.h"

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
  /// fewer than 3 coefficients goes to evalLinearPoly, the rest is evaluated
  /// with the baby-step count of plan.
  CTile sp(const CTile& x, const std::vector<double>& coefs);

  /// The baby-step count sp takes for a polynomial, and what the evaluation
  /// then costs: the chain indexes it consumes and its ciphertext products
  /// (multiplications and squarings, the tables included).
  struct Plan
  {
    int k = 0;
    int levels = 0;
    int products = 0;
  };

  /// Decided from the coefficients alone, by following the evaluation
  /// without ciphertexts, so that trailing zeros change neither the levels
  /// nor the values: for the degree n without trailing zeros, k runs over
  /// round(sqrt(t div 2)) for t = n .. 4n + 4 (the k of n itself, and those
  /// of the paddings that once evaluated shallower: some degrees, 54, 55 and
  /// 234-239 among them, need t past 2n + 2). The levels and products
  /// are this polynomial's (an integer coefficient scales without a level, a
  /// vanishing piece costs nothing). Fewest levels win, then fewest
  /// products; a tie keeps the smaller k. Below degree 2, k is 0 and the
  /// levels are those of evalLinearPoly. A zero polynomial is refused as by
  /// evalLinearPoly.
  static Plan plan(const std::vector<double>& coefs);

  /// The chain indexes sp consumes: plan(coefs).levels.
  static int getMulDepth(const std::vector<double>& coefs);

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

  /// Builds the baby steps x^1..x^count and the giant steps a polynomial of
  /// degree n uses, and returns m = ceil(log2(n / count + 1)).
  int buildTables(const CTile& x, int n, int count);
};

} // namespace vostrine

#endif
