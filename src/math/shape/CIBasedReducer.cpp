/*
 * Keeps the pushed tiles in a multimap keyed by chain index and merges pairs as they arrive. push
 * inserts a copy and mergeLevels follows the index of each combination, so one push can carry
 * through several levels; flush folds what is left from the front. Each combine removes two
 * entries and adds one, so the loops end.
 */
#include "math/shape/CIBasedReducer.h"

#include "hebase/utils/Assert.h"

#include <iterator>
#include <utility>

namespace vostrine {

CIBasedReducer::~CIBasedReducer() = default;

void CIBasedReducer::push(const CTile& t)
{
  ++count;
  const int ci = t.getChainIndex();
  cIToCTile.emplace(ci, t);
  mergeLevels(ci);
}

void CIBasedReducer::mergeLevels(int ci)
{
  while (ci != -1)
    ci = reduceLevel(ci);
}

int CIBasedReducer::combine(std::multimap<int, CTile, std::greater<int>>::iterator target,
                            std::multimap<int, CTile, std::greater<int>>::iterator source)
{
  // The tile leaves the map before the operation, which may change its chain index, and is filed
  // again under the index it has afterwards.
  CTile combined = std::move(target->second);
  runReduce(combined, source->second);
  cIToCTile.erase(target);
  cIToCTile.erase(source);
  const int ci = combined.getChainIndex();
  cIToCTile.emplace(ci, std::move(combined));
  return ci;
}

int CIBasedReducer::reduceLevel(int ci)
{
  auto it = cIToCTile.lower_bound(ci);
  // Keys run downwards, so lower_bound may stop at a key smaller than ci when ci itself is absent.
  if (it != cIToCTile.end() && it->first != ci)
    it = cIToCTile.end();
  always_assert(it != cIToCTile.end());
  const auto next = std::next(it);
  if (next == cIToCTile.end() || next->first != ci)
    return -1;
  return combine(next, it);
}

void CIBasedReducer::flush()
{
  always_assert(!cIToCTile.empty());
  while (cIToCTile.size() > 1) {
    const auto first = cIToCTile.begin();
    combine(first, std::next(first));
  }
  *result = cIToCTile.begin()->second;
}

} // namespace vostrine
