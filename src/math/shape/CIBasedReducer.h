#ifndef VOSTRINE_MATH_SHAPE_CIBASEDREDUCER_H
#define VOSTRINE_MATH_SHAPE_CIBASEDREDUCER_H

#include "hebase/CTile.h"
#include "math/shape/CTileReducer.h"

#include <functional>
#include <map>

namespace vostrine {

/// Reduces a stream of tiles, always combining two tiles of equal chain index
/// first, like the carries of a binary counter: after every push at most one
/// tile is left per chain index. Only flush combines tiles of different chain
/// indexes, highest first.
class CIBasedReducer : public CTileReducer
{
public:
  using CTileReducer::CTileReducer;
  ~CIBasedReducer() override;

  /// Keeps a copy of t, then merges equal chain indexes from t's.
  void push(const CTile& t) override;
  /// Combines everything into the result tile; at least one tile must have
  /// been pushed.
  void flush() override;

  /// Repeats reduceLevel from ci while it returns a chain index other than -1.
  void mergeLevels(int ci);
  /// Combines the first two tiles of chain index ci and returns the chain
  /// index of the result, or -1 when ci holds a single tile.
  int reduceLevel(int ci);

  /// The kept tiles by decreasing chain index, equal ones in push order.
  const std::multimap<int, CTile, std::greater<int>>& getTiles() const { return cIToCTile; }

private:
  std::multimap<int, CTile, std::greater<int>> cIToCTile;

  /// Erases both entries and keeps the combination of the two tiles.
  int combine(std::multimap<int, CTile, std::greater<int>>::iterator target,
              std::multimap<int, CTile, std::greater<int>>::iterator source);
};

} // namespace vostrine

#endif
