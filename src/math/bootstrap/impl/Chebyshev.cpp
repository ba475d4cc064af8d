#include "math/bootstrap/impl/Chebyshev.h"
#include "seal/util/forksafestatic.h"

#include <cmath>
#include <stdexcept>

namespace vostrine {

namespace {

using Table = std::vector<std::vector<long double>>;

constexpr long double PI_L = 3.141592653589793238462643383279502884L;

// Interpolation coefficients at the Chebyshev points of the second kind,
// c_j = (2/N) sum'' f(x_k) cos(j k pi / N), with c_0 and c_N halved. The sum
// runs in long double; terms of the other parity are set to exactly 0.
std::vector<long double> interpolate(int count, bool sine)
{
  const int n = count - 1;
  std::vector<long double> f(n + 1);
  for (int k = 0; k <= n; ++k) {
    const long double x = std::cos(k * PI_L / n);
    f[k] = sine ? std::sin(PI_L * x) : std::cos(PI_L * x);
  }
  std::vector<long double> coefs(count, 0.0L);
  for (int j = 0; j <= n; ++j) {
    if ((j % 2 == 1) != sine)
      continue;
    long double sum = 0;
    for (int k = 0; k <= n; ++k) {
      // cos(j k pi / n) with the angle reduced exactly modulo 2 pi.
      const long long turn = (static_cast<long long>(j) * k) % (2LL * n);
      long double term = f[k] * std::cos(turn * PI_L / n);
      if (k == 0 || k == n)
        term /= 2;
      sum += term;
    }
    long double c = 2 * sum / n;
    if (j == 0 || j == n)
      c /= 2;
    coefs[j] = c;
  }
  return coefs;
}

Table buildTable(bool sine)
{
  Table table(Chebyshev::NUM_TABLE_ENTRIES, std::vector<long double>{0.0L});
  for (int i = 4; i <= 50; ++i)
    table[i] = interpolate(i, sine);
  return table;
}

} // namespace

const Table& Chebyshev::manyCsins()
{
  static constinit seal::util::ForkSafeStatic<const Table> table;
  return table.get([] { return buildTable(true); });
}

const Table& Chebyshev::manyCcoss()
{
  static constinit seal::util::ForkSafeStatic<const Table> table;
  return table.get([] { return buildTable(false); });
}

void Chebyshev::checkIndex(int i) const
{
  if (i < minI)
    throw std::runtime_error("i too small");
  if (i > maxI)
    throw std::runtime_error("i too big");
  if (i < 0 || i >= NUM_TABLE_ENTRIES)
    throw std::runtime_error(i < 0 ? "i too small" : "i too big");
}

std::vector<long double> Chebyshev::getCsin(int i) const
{
  checkIndex(i);
  return manyCsins()[i];
}

std::vector<long double> Chebyshev::getCcos(int i) const
{
  checkIndex(i);
  return manyCcoss()[i];
}

} // namespace vostrine
