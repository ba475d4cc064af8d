/*
 * Reduces an offset into the open range (-b, b) while keeping its sign.
 */
#include "hebase/Tile.h"

#include "math/MathUtils.h"

#include <stdexcept>
#include <string>

namespace vostrine {

int Tile::mod(int a, int b)
{
  if (b <= 0)
    throw std::invalid_argument("Tile::mod: the modulus must be positive, got " +
                                std::to_string(b));
  if (a >= b)
    a = MathUtils::mod(a, b);
  if (a > -b)
    return a;
  // With a = -19 and b = 8, c is 5 and the result -3.
  const int c = MathUtils::mod(a, b);
  return c != 0 ? c - b : 0;
}

} // namespace vostrine
