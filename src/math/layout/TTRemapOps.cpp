/*
 * Turns either form of plan, a coordinate map or flat index pairs, into a permutator and returns
 * its result as a new tensor, so both overloads share one path.
 */
#include "math/layout/TTRemapOps.h"

#include "math/layout/TTPermutator.h"
#include "math/tiletensor/CTileTensor.h"

namespace vostrine {

namespace {

/// Runs the permutator that plan (a coordinate map or flat index pairs)
/// describes into a new tensor.
template <typename Plan>
CTileTensor runPermutator(const CTileTensor& src,
                          const Plan& plan,
                          const TTShape& destShape,
                          double factor)
{
  // Holds a reference to src, which is enough because the permutator is gone before the call
  // returns.
  const TTPermutator permutator(src, plan, destShape, factor);
  CTileTensor res(src.getHeContext());
  // An exception while planning or running leaves the caller without a partial result.
  permutator.getPermutation(res);
  return res;
}

} // namespace

CTileTensor TTRemapOps::permute(const CTileTensor& src,
                                const CoordinatePermutation& map,
                                const TTShape& destShape,
                                double factor)
{
  return runPermutator(src, map, destShape, factor);
}

CTileTensor TTRemapOps::permute(const CTileTensor& src,
                                const FlatIndexPairs& pairs,
                                const TTShape& destShape,
                                double factor)
{
  return runPermutator(src, pairs, destShape, factor);
}

} // namespace vostrine
