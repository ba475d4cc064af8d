#ifndef VOSTRINE_MATH_BOOTSTRAP_IMPL_CHEBYSHEV_H
#define VOSTRINE_MATH_BOOTSTRAP_IMPL_CHEBYSHEV_H

#include <vector>

namespace vostrine {

/// Chebyshev series of sin(pi x) and cos(pi x) on [-1, 1]. Entry i (4..50)
/// holds the i coefficients c_0..c_(i-1) of the polynomial of degree i - 1
/// interpolating the function at the Chebyshev points cos(k pi / (i - 1));
/// coefficients of the other parity are exactly 0. Entries 0..3 and 51 hold
/// the single value 0. The accessor serves entries minI..maxI only.
class Chebyshev
{
public:
  static constexpr int NUM_TABLE_ENTRIES = 52;

  Chebyshev(int minI, int maxI) : minI(minI), maxI(maxI) {}

  /// Entry i of the sine (cosine) table; "i too small" below minI and
  /// "i too big" above maxI (std::runtime_error).
  std::vector<long double> getCsin(int i) const;
  std::vector<long double> getCcos(int i) const;

  int getMinI() const { return minI; }
  int getMaxI() const { return maxI; }

  /// The whole tables, built once per process.
  static const std::vector<std::vector<long double>>& manyCsins();
  static const std::vector<std::vector<long double>>& manyCcoss();

private:
  int minI;
  int maxI;

  void checkIndex(int i) const;
};

} // namespace vostrine

#endif
