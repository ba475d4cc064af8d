/*
 * Keeps partial results on a stack whose bottom is the result tile itself, with levels recording
 * how far each one has been merged. After the first push, levels has one entry more than partials,
 * and every step must keep them paired. A new tile either opens a partial or joins a newest
 * partial of level 0, after which equal neighbours are merged.
 */
#include "math/shape/LeveledCTileReducer.h"

#include "hebase/CTile.h"
#include "hebase/utils/Assert.h"

#include <stdexcept>
#include <string>

namespace vostrine {

LeveledCTileReducer::LeveledCTileReducer(CTile& result, Op op) : CTileReducer(result, op) {}

LeveledCTileReducer::LeveledCTileReducer(CTile& result, Func func) : CTileReducer(result, func)
{}

LeveledCTileReducer::~LeveledCTileReducer() = default;

void LeveledCTileReducer::push(const CTile& c)
{
  if (count == 0) {
    always_assert(levels.size() == 0);
    *result = c;
    levels.push_back(0);
    ++count;
  } else if (levels.back() != 0) {
    // Reserving first means a failed allocation or tile copy throws before either vector has
    // grown, so the two stay paired.
    levels.reserve(levels.size() + 1);
    partials.push_back(c);
    levels.push_back(0);
    ++count;
  } else {
    CTile& target = levels.size() == 1 ? *result : partials.back();
    runReduce(target, c);
    levels.back() = 1;
    ++count;
    mergeLevels(false);
  }
}

void LeveledCTileReducer::flush() { mergeLevels(true); }

void LeveledCTileReducer::mergeLevels(bool all)
{
  while (levels.size() >= 2) {
    const size_t k = levels.size();
    if (!all && levels[k - 1] != levels[k - 2])
      break;
    // With k levels the newest partial is k - 2 and its older neighbour k - 3, or the result when
    // k is 2. Levels {1, 1} become {2}.
    CTile& target = k == 2 ? *result : partials[k - 3];
    runReduce(target, partials[k - 2]);
    partials.pop_back();
    levels.pop_back();
    ++levels.back();
  }
}

CTile* LeveledCTileReducer::getCTileAt(int i)
{
  if (i == 0)
    return result;
  if (i < 0 || static_cast<size_t>(i) > partials.size())
    throw std::out_of_range("LeveledCTileReducer::getCTileAt: index " + std::to_string(i) +
                            " is out of range [0, " + std::to_string(partials.size()) + "]");
  return &partials[i - 1];
}

} // namespace vostrine
