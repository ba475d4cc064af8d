/*
 * Moves a tensor's elements into a destination shape, multiplied by factor, through a permutator
 * built for the one call. The two overloads differ only in how the mapping is given.
 */
#include "math/TTRemapOps.h"

#include "math/CTileTensor.h"
#include "math/TTPermutator.h"

namespace vostrine {

CTileTensor TTRemapOps::permute(const CTileTensor& src,
                                const CoordinatePermutation& map,
                                const TTShape& destShape,
                                double factor)
{
  const TTPermutator permutator(src, map, destShape, factor);
  // Supplies just the context; getPermutation replaces the whole tensor.
  CTileTensor res(src.getHeContext());
  permutator.getPermutation(res);
  return res;
}

CTileTensor TTRemapOps::permute(const CTileTensor& src,
                                const FlatIndexPairs& pairs,
                                const TTShape& destShape,
                                double factor)
{
  const TTPermutator permutator(src, pairs, destShape, factor);
  CTileTensor res(src.getHeContext());
  permutator.getPermutation(res);
  return res;
}

} // namespace vostrine
