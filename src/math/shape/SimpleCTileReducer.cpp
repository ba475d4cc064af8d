/*
 * Overwrites the result with the first tile, then applies later ones in place.
 */
#include "math/shape/SimpleCTileReducer.h"

#include "hebase/CTile.h"

namespace vostrine {

void SimpleCTileReducer::push(const CTile& c)
{
  if (count == 0)
    *result = c;
  else
    runReduce(*result, c);
  ++count;
}

void SimpleCTileReducer::flush() {}

} // namespace vostrine
