#ifndef VOSTRINE_MATH_SHAPE_LEVELEDCTILEREDUCER_H
#define VOSTRINE_MATH_SHAPE_LEVELEDCTILEREDUCER_H

#include "math/shape/CTileReducer.h"

#include <vector>

namespace vostrine {

/// Combines the stream as a balanced binary tree in push order, like a binary
/// counter of partial results: eight tiles give
/// ((t1 o t2) o (t3 o t4)) o ((t5 o t6) o (t7 o t8)). The older partial is
/// always the left operand. A product of n tiles thus consumes ceil(log2 n)
/// levels, with at most floor(log2 n) + 1 tiles alive and n - 1 operations.
/// Pushing after flush continues with the flushed result as the oldest partial.
class LeveledCTileReducer : public CTileReducer
{
public:
  LeveledCTileReducer(CTile& result, Op op);
  LeveledCTileReducer(CTile& result, Func func);
  ~LeveledCTileReducer() override;

  void push(const CTile& c) override;
  /// mergeLevels(true): afterwards the result holds the reduction of every
  /// pushed tile and no partials remain.
  void flush() override;

  /// Merges the newest partial into the one below it while at least two
  /// levels remain; unless all is set, only while the last two levels are equal.
  void mergeLevels(bool all);

  /// The result for i = 0, else partial i - 1; std::out_of_range otherwise.
  CTile* getCTileAt(int i);

  /// Entry 0 belongs to the result, entry k to partial k - 1; an entry L
  /// means 2^L pushed tiles (until flush).
  const std::vector<int>& getLevels() const { return levels; }
  /// The partial results above the result, oldest first.
  const std::vector<CTile>& getPartials() const { return partials; }

private:
  std::vector<CTile> partials;
  std::vector<int> levels;
};

} // namespace vostrine

#endif
