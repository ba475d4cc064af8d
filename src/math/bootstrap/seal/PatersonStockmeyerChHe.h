#ifndef VOSTRINE_MATH_BOOTSTRAP_SEAL_PATERSONSTOCKMEYERCHHE_H
#define VOSTRINE_MATH_BOOTSTRAP_SEAL_PATERSONSTOCKMEYERCHHE_H

#include "hebase/CTile.h"
#include "hebase/PTile.h"

#include <utility>
#include <vector>

namespace vostrine {

class HeContext;
class SealBootstrapUtils;

/// Evaluates a polynomial given by Chebyshev coefficients (entry j belongs to
/// T_j) on a ciphertext by a Paterson-Stockmeyer scheme in the Chebyshev
/// basis: baby steps T_0..T_k, giant steps T_k, T_2k, T_4k, ..., and a
/// recursive division of the coefficients carried out in long double. One
/// preparation serves several coefficient vectors of the declared length.
class PatersonStockmeyerChHe
{
public:
  using Coefs = std::vector<long double>;

  PatersonStockmeyerChHe(const HeContext& he, const SealBootstrapUtils& utils);

  /// Prepares for n coefficients on x; returns the number of giant-step
  /// levels m.
  int precompute(int n, const CTile& x);
  /// The polynomial on the prepared input; the count must be the one given
  /// to precompute.
  CTile eval(const Coefs& coefs) const;
  /// Prepares for x and evaluates.
  CTile eval(const Coefs& coefs, const CTile& x);

  /// Baby and giant steps for a polynomial of degree d; returns m.
  int sp0(int d, const CTile& x);
  void calculateBs(const CTile& x, int k, const CTile& one);
  void calculateGs(int m, const CTile& one);

  /// An encryption of p(x), p of degree at most (2^level - 1) k.
  CTile sp1(const Coefs& p, int level) const;
  /// c (degree at most k) on the baby steps: into result, or, when only
  /// the constant term is kept, into constant with flag false.
  void sp1_eval(const Coefs& c, int level, CTile& result, PTile& constant, bool& flag) const;
  /// The single coefficient of v in every slot.
  PTile sp1_deg0(const Coefs& v, int chainIndex, double scale) const;

  /// Division in the Chebyshev basis: (quotient, remainder).
  static std::pair<Coefs, Coefs> t_div(const Coefs& a, const Coefs& b);
  /// v with value added to coefficient index (extended with zeros as needed).
  static Coefs add_coef(const Coefs& v, int index, long double value);

  const std::vector<CTile>& getBabySteps() const { return babySteps; }
  const std::vector<CTile>& getGiantSteps() const { return giantSteps; }
  const std::vector<CTile>& getCorrectionTerms() const { return correctionTerms; }
  int getK() const { return k; }
  int getM() const { return m; }

private:
  std::vector<CTile> babySteps;
  std::vector<CTile> giantSteps;
  std::vector<CTile> correctionTerms;
  const HeContext& he;
  const SealBootstrapUtils& utils;
  int k = 1;
  int m = 0;
  int numCoefs = 0;
  int chainIndex = -1;
  double scale = 1;
};

} // namespace vostrine

#endif
