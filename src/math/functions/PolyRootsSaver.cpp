/*
 * Divides a polynomial by its leading coefficient, keeps it beside its roots, and compares other
 * polynomials with it. The constructor checks its input before dividing. Both comparisons divide
 * their argument by its last coefficient too, so polynomials that differ by a constant factor can
 * match.
 */
#include "math/functions/PolyRootsSaver.h"

#include "math/functions/FunctionEvaluator.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace vostrine {

PolyRootsSaver::PolyRootsSaver(const std::vector<double>& coefs,
                               const std::vector<std::complex<double>>& roots)
    : coefficients(coefs), roots(roots)
{
  // Passing this check means coefs has at least one element, which the back() calls below need.
  if (coefficients.size() != this->roots.size() + 1)
    throw std::invalid_argument(
        "Can not create PolyRootsSaver: The number of coefficients should be greater by one "
        "than the number of roots. " +
        std::to_string(coefficients.size()) + " coefficients are given, while " +
        std::to_string(this->roots.size()) + " roots are given.");
  // A non-finite or vanishing leading coefficient would store NaN or infinity.
  FunctionEvaluator::validateFiniteCoefficients(coefs, "PolyRootsSaver");
  FunctionEvaluator::validateFiniteRoots(roots, coefs.back(), "PolyRootsSaver");
  const double leading = coefficients.back();
  if (leading == 0)
    throw std::invalid_argument("PolyRootsSaver - the leading coefficient must not be 0.");
  for (double& c : coefficients)
    c /= leading;
  // Finite inputs can still overflow in the division: 1e300 / 1e-300 is infinite.
  FunctionEvaluator::validateFiniteCoefficients(coefficients, "PolyRootsSaver");
}

bool PolyRootsSaver::isEqual(const std::vector<double>& coefs, double eps) const
{
  if (coefs.size() != coefficients.size())
    return false;
  // The negated <= also rejects NaN, which a last coefficient of 0 yields as 0 / 0.
  for (size_t i = 0; i < coefs.size(); ++i)
    if (!(std::abs(coefficients[i] - coefs[i] / coefs.back()) <= eps))
      return false;
  return true;
}

bool PolyRootsSaver::isClose(const std::vector<double>& coefs, double relEps) const
{
  if (coefs.size() != coefficients.size())
    return false;
  // Only a default-constructed object gets here with empty coefs.
  if (coefs.empty())
    return true;
  const double leading = coefs.back();
  if (leading == 0 || !std::isfinite(leading))
    return false;
  double scale = 0;
  for (double c : coefficients)
    scale = std::max(scale, std::abs(c));
  // Stored {0.5, -1.5, 1} with relEps 0.01 gives 0.015.
  const double tolerance = relEps * scale;
  for (size_t i = 0; i < coefs.size(); ++i)
    if (!(std::abs(coefficients[i] - coefs[i] / leading) <= tolerance))
      return false;
  return true;
}

} // namespace vostrine
