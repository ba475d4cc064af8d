#ifndef VOSTRINE_MATH_FUNCTIONS_POLYROOTSSAVER_H
#define VOSTRINE_MATH_FUNCTIONS_POLYROOTSSAVER_H

#include <complex>
#include <vector>

namespace vostrine {

/// A polynomial kept with its complex roots, so that it can be evaluated as a
/// product of factors. The coefficients (lowest degree first) are divided by
/// the leading one, which thus becomes 1.
class PolyRootsSaver
{
public:
  /// Requires one coefficient more than roots, finite coefficients and roots,
  /// and a leading coefficient other than 0 (std::invalid_argument).
  PolyRootsSaver(const std::vector<double>& coefs,
                 const std::vector<std::complex<double>>& roots);
  PolyRootsSaver() = default;

  /// Same length, and every stored coefficient within eps of the matching
  /// coefficient of coefs divided by its last one.
  bool isEqual(const std::vector<double>& coefs, double eps) const;

  /// Same length, and the largest difference from coefs divided by its last
  /// one is at most relEps times the largest stored magnitude. A last
  /// coefficient of 0 or a non-finite value never matches.
  bool isClose(const std::vector<double>& coefs, double relEps) const;

  const std::vector<double>& getCoefficients() const { return coefficients; }
  const std::vector<std::complex<double>>& getRoots() const { return roots; }

private:
  std::vector<double> coefficients;
  std::vector<std::complex<double>> roots;
};

} // namespace vostrine

#endif
