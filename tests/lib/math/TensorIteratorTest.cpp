/*
 * Checks the iterators that walk a tensor shape and the targets they drive. An iterator keeps a
 * multi-index and its flat position in step, and reports index changes to a target through
 * set(dim, value). A target translates that call, for instance by an offset or a permutation, and
 * passes it to a wrapped iterator, so one scan can move several iterators together. Attaching a
 * target replays the current indexes at once, which is why many tests clear their recorded calls
 * first. The permissive variant accepts values outside the shape and becomes invalid instead of
 * throwing.
 */
#include "hebase/utils/Assert.h"
#include "math/GeneralRemapIteratorTarget.h"
#include "math/MultiDimOffsettingTensorIteratorTarget.h"
#include "math/MultipleTensorIteratorTarget.h"
#include "math/OffsettingTensorIteratorTarget.h"
#include "math/PermissiveTensorIterator.h"
#include "math/ProjectingTensorIteratorTarget.h"
#include "math/ReorderingTensorIteratorTarget.h"
#include "math/TensorIterator.h"

#include "TestUtils.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <sstream>
#include <utility>
#include <vector>

using namespace vostrine;
using vostrine::testing::expectAssertion;
using vostrine::testing::messageOf;

namespace {

using Calls = std::vector<std::pair<int, int>>;

/// Records every index change it is told of.
class RecordingTarget : public TensorIteratorTarget
{
public:
  void set(int dim, int value) override { calls.emplace_back(dim, value); }
  Calls calls;
};

/// The (multi-index, position) pairs of a whole scan.
std::vector<std::pair<std::vector<int>, int>> scan(TensorIterator& it)
{
  // The current element is recorded before the first next, so a scan can start from any position.
  // The shape must have at least one element, otherwise a visit would still be recorded.
  std::vector<std::pair<std::vector<int>, int>> visited;
  do
    visited.emplace_back(it.getIndexes(), it.getPos());
  while (it.next());
  return visited;
}

} // namespace

TEST(TensorIteratorTest, EmptyShapeHasOneElementAndNoScan)
{
  // An empty product is 1, so the size is 1, yet there is no index to advance and next fails
  // immediately.
  TensorIterator it({}, true);
  EXPECT_EQ(it.size(), 1);
  EXPECT_EQ(it.getPos(), 0);
  EXPECT_FALSE(it.next());
  EXPECT_EQ(it.getPos(), 0);
}

TEST(TensorIteratorTest, ScansInFirstAndLastOrder)
{
  using Visit = std::pair<std::vector<int>, int>;
  // With the first order, dimension 0 runs fastest and the position is i + 2 * j; with the last
  // order, dimension 1 does and the position is 3 * i + j.
  const std::vector<Visit> first = {{{0, 0}, 0}, {{1, 0}, 1}, {{0, 1}, 2},
                                    {{1, 1}, 3}, {{0, 2}, 4}, {{1, 2}, 5}};
  const std::vector<Visit> last = {{{0, 0}, 0}, {{0, 1}, 1}, {{0, 2}, 2},
                                   {{1, 0}, 3}, {{1, 1}, 4}, {{1, 2}, 5}};
  for (const auto& [firstOrder, expected] : {std::pair{true, first}, std::pair{false, last}}) {
    TensorIterator it({2, 3}, firstOrder);
    EXPECT_EQ(it.size(), 6);
    EXPECT_EQ(scan(it), expected) << firstOrder;
    // The failing next leaves the iterator at the start, ready for a second scan.
    EXPECT_EQ(it.getIndexes(), (std::vector<int>{0, 0}));
    EXPECT_EQ(it.getPos(), 0);
    EXPECT_EQ(scan(it), expected) << firstOrder;
  }
  // A step is the product of the sizes of all faster dimensions. For {2, 3, 4} in first order that
  // gives 1, 2 and 2 * 3 = 6; in last order 3 * 4 = 12, 4 and 1.
  EXPECT_EQ(TensorIterator({2, 3, 4}, true).getDimSteps(), (std::vector<int>{1, 2, 6}));
  EXPECT_EQ(TensorIterator({2, 3, 4}, false).getDimSteps(), (std::vector<int>{12, 4, 1}));
}

TEST(TensorIteratorTest, ChainedIteratorFollowsIndexByIndex)
{
  TensorIterator logical({2, 3}, false);
  TensorIterator storage({2, 3}, true);
  // The link carries indexes, not positions, so the two iterators may number the same element
  // differently. After one step both stand at (0, 1), which is position 1 here and 2 in storage.
  logical.setTarget(storage);
  ASSERT_TRUE(logical.next());
  EXPECT_EQ(logical.getPos(), 1);
  EXPECT_EQ(storage.getPos(), 2);
  do {
    const int i = logical.getIndex(0);
    const int j = logical.getIndex(1);
    EXPECT_EQ(logical.getPos(), 3 * i + j);
    EXPECT_EQ(storage.getPos(), i + 2 * j);
  } while (logical.next());
  // The failing next wraps every index to 0 and passes this on, so the chained iterator is back at
  // its start too.
  EXPECT_EQ(storage.getPos(), 0);
}

TEST(TensorIteratorTest, SizeOneDimensionsAreNeverAdvanced)
{
  TensorIterator it({2, 1, 2}, true);
  // A size-one dimension has nowhere to go, so nextDim reports a wrap without moving.
  EXPECT_FALSE(it.nextDim(1));
  EXPECT_EQ(it.getIndex(1), 0);
  int visits = 0;
  do {
    EXPECT_EQ(it.getIndex(1), 0);
    ++visits;
  } while (it.next());
  EXPECT_EQ(visits, 4);
}

TEST(TensorIteratorTest, NextDimWrapsAndTellsTheTarget)
{
  TensorIterator it({2, 3}, true);
  RecordingTarget target;
  it.setTarget(target);
  // setTarget has already reported both indexes; clearing leaves just the calls made by nextDim.
  target.calls.clear();
  EXPECT_TRUE(it.nextDim(1));
  EXPECT_TRUE(it.nextDim(1));
  EXPECT_EQ(it.getPos(), 4);
  // The third step goes past index 2, so it wraps to 0 and returns false, and the target hears of
  // the wrap as well. Dimension 0 is not carried into.
  EXPECT_FALSE(it.nextDim(1));
  EXPECT_EQ(it.getPos(), 0);
  EXPECT_EQ(target.calls, (Calls{{1, 1}, {1, 2}, {1, 0}}));
}

TEST(TensorIteratorTest, SetPosDecomposesAndTellsEveryIndex)
{
  TensorIterator first({2, 3}, true);
  TensorIterator last({2, 3}, false);
  RecordingTarget firstTarget, lastTarget;
  first.setTarget(firstTarget);
  last.setTarget(lastTarget);
  firstTarget.calls.clear();
  lastTarget.calls.clear();

  // Position 4 is 0 + 2 * 2 in first order, giving (0, 2), and 3 * 1 + 1 in last order, giving (1,
  // 1). The target calls start from the fastest dimension in both cases.
  first.setPos(4);
  last.setPos(4);
  EXPECT_EQ(first.getIndexes(), (std::vector<int>{0, 2}));
  EXPECT_EQ(last.getIndexes(), (std::vector<int>{1, 1}));
  EXPECT_EQ(first.getPos(), 4);
  // Unchanged indexes are told too, in the order of the decomposition.
  EXPECT_EQ(firstTarget.calls, (Calls{{0, 0}, {1, 2}}));
  EXPECT_EQ(lastTarget.calls, (Calls{{1, 1}, {0, 1}}));
}

TEST(TensorIteratorTest, SetPosOutsideTheShapeIsRefused)
{
  TensorIterator it({2, 3}, true);
  for (int pos : {-1, 6, 100})
    EXPECT_THROW(it.setPos(pos), std::out_of_range) << pos;
  EXPECT_EQ(it.getPos(), 0);
  // No position exists in an empty shape; refused instead of dividing by zero.
  TensorIterator empty({2, 0}, true);
  EXPECT_THROW(empty.setPos(0), std::out_of_range);
}

TEST(TensorIteratorTest, NextFromDimLeavesFasterDimensionsAlone)
{
  TensorIterator it({2, 3}, true);
  it.set(0, 1);
  // Starting at dimension 1 keeps index 0 at 1: (1, 0) becomes (1, 1), at position 1 + 2 * 1 = 3.
  EXPECT_TRUE(it.nextFromDim(1));
  EXPECT_EQ(it.getIndexes(), (std::vector<int>{1, 1}));
  EXPECT_EQ(it.getPos(), 3);
  it.set(1, 2);
  // Dimension 1 is the slowest here, so there is nothing to carry into: it wraps to 0, the call
  // returns false and index 0 is still 1.
  EXPECT_FALSE(it.nextFromDim(1));
  EXPECT_EQ(it.getIndexes(), (std::vector<int>{1, 0}));
  EXPECT_EQ(it.getPos(), 1);

  TensorIterator last({2, 3}, false);
  last.set(1, 2);
  // In last order dimension 0 is the slowest, so index 1 is the one left alone, at 2.
  EXPECT_TRUE(last.nextFromDim(0));
  EXPECT_EQ(last.getIndexes(), (std::vector<int>{1, 2}));
}

TEST(TensorIteratorTest, SetIsSilentForTheCurrentValueAndResetTellsOnlyChanges)
{
  TensorIterator it({2, 3}, true);
  RecordingTarget target;
  it.setTarget(target);
  // Attaching brings the target up to date by reporting each index, even though none has changed.
  EXPECT_EQ(target.calls, (Calls{{0, 0}, {1, 0}}));
  target.calls.clear();

  it.set(1, 0);
  EXPECT_TRUE(target.calls.empty());
  it.set(1, 2);
  EXPECT_EQ(it.getPos(), 4);
  // updateTarget repeats the current value on request, whereas set stays silent when nothing
  // changes.
  it.updateTarget(1);
  EXPECT_EQ(target.calls, (Calls{{1, 2}, {1, 2}}));
  target.calls.clear();

  it.reset();
  // Index 0 was already 0, so reset reports just dimension 1.
  EXPECT_EQ(target.calls, (Calls{{1, 0}}));
  EXPECT_EQ(it.getPos(), 0);
}

TEST(TensorIteratorTest, ClampRestrictsTheScan)
{
  TensorIterator it({2, 3}, true);
  // Clamping also moves the index to the given value. The scan then varies dimension 0 alone and
  // visits 2 of the 6 elements, and its wrap returns to (0, 2) rather than to the origin.
  it.clamp(1, 2);
  EXPECT_EQ(scan(it), (std::vector<std::pair<std::vector<int>, int>>{{{0, 2}, 4}, {{1, 2}, 5}}));
  EXPECT_EQ(it.getIndexes(), (std::vector<int>{0, 2}));
  EXPECT_FALSE(it.nextDim(1));

  it.clamp(1, 2); // same value: accepted
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { it.clamp(1, 0); }),
            "Can't clamp dim 1 to 0, it is already clamped to a different value 2");
  EXPECT_EQ(messageOf<std::runtime_error>([&] { it.set(1, 1); }),
            "Cannot set value to clamped dim 1");
  // A flat position fixes every index and could contradict the clamp, so setPos is refused
  // altogether until reset.
  EXPECT_EQ(messageOf<std::runtime_error>([&] { it.setPos(1); }),
            "Setting flat index to a clamped iterator not supported");
  EXPECT_EQ(it.getPos(), 4);

  // Reset lifts the clamps as well as zeroing the indexes, so setPos works again.
  it.reset();
  EXPECT_EQ(it.getPos(), 0);
  it.setPos(5);
  EXPECT_EQ(scan(it).size(), 1u); // from the last element the scan wraps at once
}

TEST(TensorIteratorTest, ClampOfAMissingDimensionStillCreatesTheFlags)
{
  TensorIterator it({2, 3}, true);
  EXPECT_THROW(it.clamp(2, 0), std::out_of_range);
  // The refused clamp named no existing dimension, yet setPos is rejected from then on until
  // reset.
  EXPECT_THROW(it.setPos(1), std::runtime_error);
  it.reset();
  it.setPos(1);
  EXPECT_EQ(it.getIndexes(), (std::vector<int>{1, 0}));
}

TEST(TensorIteratorTest, ZeroSizeShapeHasNoElements)
{
  TensorIterator it({0}, true);
  EXPECT_EQ(it.size(), 0);
  EXPECT_EQ(it.getPos(), 0);
  EXPECT_FALSE(it.next());

  TensorIterator wide({2, 0, 3}, false);
  EXPECT_EQ(wide.size(), 0);
  EXPECT_FALSE(wide.nextDim(1));    // an empty dimension never moves
  EXPECT_TRUE(wide.nextFromDim(1)); // skips the empty dimension, advances dim 0
  // In last order the step of dimension 0 is 0 * 3 = 0, so the position stays 0 although index 0
  // has moved to 1.
  EXPECT_EQ(wide.getPos(), 0);
  EXPECT_EQ(wide.getIndexes(), (std::vector<int>{1, 0, 0}));
}

TEST(TensorIteratorTest, RefusesShapesItCannotIndex)
{
  EXPECT_THROW(TensorIterator({2, -1}, true), std::invalid_argument);
  // 65536 * 65536 is 2^32 and overflows an int, while INT_MAX in the next check is the largest
  // size that still fits.
  EXPECT_THROW(TensorIterator({65536, 65536}, true), std::overflow_error);
  EXPECT_NO_THROW(TensorIterator({INT_MAX}, false));
}

TEST(TensorIteratorTest, CopiesNotifyTheSameTarget)
{
  TensorIterator it({3}, true);
  RecordingTarget target;
  it.setTarget(target);
  // The copy has its own indexes but refers to the same target, so advancing it is reported there
  // while the original stays at 0.
  TensorIterator copy = it;
  target.calls.clear();
  copy.next();
  EXPECT_EQ(target.calls, (Calls{{0, 1}}));
  EXPECT_EQ(it.getPos(), 0);
}

TEST(TensorIteratorTest, DebugPrint)
{
  TensorIterator it({2, 3}, true);
  it.set(1, 1);
  std::ostringstream plain;
  plain << it;
  EXPECT_EQ(plain.str(), "TensorIterator for [2, 3]\n\tCurrent indices: [0, 1]\n\tPos: 2");

  // The clamp moves index 0 to 1, which changes the position from 2 to 3, and it adds the flags
  // line that the first output lacks.
  it.clamp(0, 1);
  std::ostringstream clamped;
  clamped << it;
  EXPECT_EQ(clamped.str(),
            "TensorIterator for [2, 3]\n\tCurrent indices: [1, 1]\n\tPos: 3\n\tClamped: true "
            "false");

  PermissiveTensorIterator permissive({3}, true);
  std::ostringstream valid;
  valid << permissive;
  EXPECT_EQ(valid.str(), "[Permissive]TensorIterator for [3]\n\tCurrent indices: [0]\n\tPos: 0");
  // 3 is one past the last index, so the iterator turns invalid; the printed index and position
  // remain the last valid ones.
  permissive.set(0, 3);
  std::ostringstream invalid;
  invalid << permissive;
  EXPECT_EQ(invalid.str(),
            "[Permissive]TensorIterator for [3]\n\tCurrent indices: [0]\n\tPos: 0\tINVALID\n");
}

TEST(PermissiveTensorIteratorTest, OutOfRangeValuesMakeItInvalidWithoutMoving)
{
  PermissiveTensorIterator it({3}, true);
  it.set(0, 2);
  RecordingTarget target;
  it.setTarget(target);
  target.calls.clear();

  // The values lie beyond, exactly at and below the bounds. Index, position and target all keep
  // the last valid state.
  for (int value : {5, 3, -1}) {
    it.set(0, value);
    EXPECT_FALSE(it.isValid()) << value;
    EXPECT_EQ(it.getIndex(0), 2);
    EXPECT_EQ(it.getPos(), 2);
  }
  EXPECT_TRUE(target.calls.empty());
  // Stepping from an invalid state would continue from a stale index, so both ways of advancing
  // assert.
  expectAssertion([&] { it.next(); }, "math/TensorIterator.cpp", "next", "isValid()");
  expectAssertion([&] { it.nextFromDim(0); }, "math/TensorIterator.cpp", "nextFromDim",
                  "isValid()");

  // A value within range makes the iterator valid again. The target gets a single call, since the
  // rejected values were never passed on.
  it.set(0, 1);
  EXPECT_TRUE(it.isValid());
  EXPECT_EQ(it.getPos(), 1);
  EXPECT_EQ(target.calls, (Calls{{0, 1}}));
}

TEST(PermissiveTensorIteratorTest, CountsInvalidDimensions)
{
  PermissiveTensorIterator it({2, 3}, false);
  it.set(0, 2);
  it.set(1, 7);
  // Both dimensions were out of range and this repairs just one, so validity has to be tracked per
  // dimension. Once dimension 1 is set to 2, the position is 3 * 1 + 2 = 5.
  it.set(0, 1);
  EXPECT_FALSE(it.isValid());
  it.set(1, 2);
  EXPECT_TRUE(it.isValid());
  EXPECT_EQ(it.getPos(), 5);
  it.set(1, 9);
  it.reset(); // every index back to 0 makes it valid again
  EXPECT_TRUE(it.isValid());
  EXPECT_EQ(it.getPos(), 0);
}

TEST(PermissiveTensorIteratorTest, ClampedDimensionRefusesChange)
{
  PermissiveTensorIterator it({2, 3}, true);
  it.clamp(1, 1);
  // Setting the clamped value again is accepted; just a different one is refused.
  it.set(1, 1);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { it.set(1, 2); }), "Trying to change clamped dim 1");
  EXPECT_THROW(it.set(2, 0), std::out_of_range);
  EXPECT_EQ(it.getIndexes(), (std::vector<int>{0, 1}));
}

// Targets

TEST(TensorIteratorTargetTest, ProjectingKeepsBroadcastDimensionsAtZero)
{
  TensorIterator driver({4, 3}, true);
  TensorIterator operand({1, 3}, true);
  // Dimension 0 of the operand has size 1 while the driver runs it up to 3. Those values must not
  // be passed on, so all four driver rows read the same operand element.
  ProjectingTensorIteratorTarget projecting(operand);
  driver.setTarget(projecting);
  do {
    EXPECT_EQ(operand.getIndex(0), 0);
    EXPECT_EQ(operand.getIndex(1), driver.getIndex(1));
    EXPECT_EQ(operand.getPos(), driver.getIndex(1));
  } while (driver.next());
}

TEST(TensorIteratorTargetTest, OffsettingAddsTheOffsetToOneDimension)
{
  TensorIterator driver({2, 2}, true);
  TensorIterator wrapped({2, 5}, true);
  // Arguments are the wrapped iterator, the shifted dimension 1, the offset 2 and whether to wrap
  // around. Attaching replays (0, 0), so the wrapped iterator starts at (0, 2) before anything
  // moves.
  OffsettingTensorIteratorTarget offsetting(wrapped, 1, 2, false);
  driver.setTarget(offsetting);
  EXPECT_EQ(wrapped.getIndexes(), (std::vector<int>{0, 2}));
  driver.set(0, 1);
  EXPECT_EQ(wrapped.getIndexes(), (std::vector<int>{1, 2}));
  driver.set(1, 1);
  EXPECT_EQ(wrapped.getIndexes(), (std::vector<int>{1, 3}));
}

TEST(TensorIteratorTargetTest, CyclicOffsettingWrapsEveryDimension)
{
  TensorIterator wrapped({2, 5}, true);
  struct Case
  {
    int offset, dim, value;
    std::vector<int> expected;
  };
  // The offset always belongs to dimension 1. For the last case 1 - 2 is -1, which a plain C++
  // remainder would leave negative; it has to become 4.
  const Case cases[] = {
      {3, 1, 4, {0, 2}},  // 4 + 3 mod 5
      {3, 0, 2, {0, 0}},  // the dimension without offset wraps too
      {-2, 1, 1, {0, 4}}, // a negative offset wraps to a valid index
  };
  for (const Case& c : cases) {
    // A target call sets one index only, so the index left by the previous case has to be cleared.
    wrapped.reset();
    OffsettingTensorIteratorTarget offsetting(wrapped, 1, c.offset, true);
    offsetting.set(c.dim, c.value);
    EXPECT_EQ(wrapped.getIndexes(), c.expected) << c.offset << " " << c.dim << " " << c.value;
  }
  TensorIterator empty({2, 0}, true);
  // Wrapping takes a remainder by the dimension size, so a size of 0 is refused in the
  // constructor. Without wrapping the same shape is accepted.
  EXPECT_THROW(OffsettingTensorIteratorTarget(empty, 0, 1, true), std::invalid_argument);
  EXPECT_NO_THROW(OffsettingTensorIteratorTarget(empty, 0, 1, false));
}

TEST(TensorIteratorTargetTest, MultiDimOffsettingCopiesABlock)
{
  TensorIterator source({4, 5, 2}, true);
  TensorIterator block({2, 3, 2}, true);
  // Dimension 0 is shifted by 1 and dimension 1 by 2. Dimension 2 is not listed and passes through
  // unchanged.
  MultiDimOffsettingTensorIteratorTarget offsetting(source, {0, 1, 1}, {1, 3, 2}, false);
  block.setTarget(offsetting);
  EXPECT_EQ(source.getIndexes(), (std::vector<int>{1, 2, 0})); // dim 1 listed twice: last wins
  do
    EXPECT_EQ(source.getIndexes(),
              (std::vector<int>{block.getIndex(0) + 1, block.getIndex(1) + 2, block.getIndex(2)}));
  while (block.next());
  EXPECT_THROW(offsetting.set(3, 0), std::out_of_range);

  MultiDimOffsettingTensorIteratorTarget cyclic(source, {1}, {4}, true);
  cyclic.set(1, 2);
  // 2 + 4 is 6, which wraps to 1 in a dimension of size 5.
  EXPECT_EQ(source.getIndex(1), 1);
}

TEST(TensorIteratorTargetTest, MultiDimOffsettingChecksItsLists)
{
  TensorIterator source({4, 5}, true);
  struct Case
  {
    std::vector<int> dims, offsets;
    std::string condition;
  };
  // Each row breaks one condition, and the text must match the asserted expression itself. An
  // offset of 5 in a dimension of size 5 is already too large, as offsets have to be valid
  // indexes.
  const Case cases[] = {
      {{0, 1}, {1}, "offsettedDims.size() == _offsets.size()"},
      {{}, {}, "!offsettedDims.empty()"},
      {{-1}, {0}, "dim >= 0"},
      {{2}, {0}, "dim < extents.size()"},
      {{0}, {-1}, "offset >= 0"},
      {{1}, {5}, "offset < extents.at(dim)"},
  };
  for (const Case& c : cases)
    expectAssertion(
        [&] { MultiDimOffsettingTensorIteratorTarget(source, c.dims, c.offsets, false); },
        "math/TensorIteratorTarget.cpp", "MultiDimOffsettingTensorIteratorTarget", c.condition);
}

TEST(TensorIteratorTargetTest, ReorderingTransposes)
{
  TensorIterator old({2, 3, 4}, true);
  // The sizes have to follow the map: new dimension 0 has size 4 because it moves old dimension 2,
  // and the others take sizes 2 and 3 from old dimensions 0 and 1.
  TensorIterator permuted({4, 2, 3}, true);
  ReorderingTensorIteratorTarget reordering(old);
  reordering.setDimMap({2, 0, 1}); // new dim i moves old dim dimOrder[i]
  permuted.setTarget(reordering);
  do
    EXPECT_EQ(old.getIndexes(),
              (std::vector<int>{permuted.getIndex(1), permuted.getIndex(2), permuted.getIndex(0)}));
  while (permuted.next());
}

TEST(TensorIteratorTargetTest, SetDimOrderBuildsTheInverse)
{
  TensorIterator two({2, 3}, true);
  TensorIterator three({2, 3, 4}, true);
  ReorderingTensorIteratorTarget reorderTwo(two);
  ReorderingTensorIteratorTarget reorderThree(three);
  reorderTwo.setDimOrder({1, 0});
  EXPECT_EQ(reorderTwo.getDimMap(), (std::vector<int>{1, 0}));
  // The order {2, 0, 1} sends 0 to 2, 1 to 0 and 2 to 1, so the inverse map reads {1, 2, 0}.
  // Swapping two dimensions is its own inverse, so only the three-dimensional case can tell a map
  // from its inverse.
  reorderThree.setDimOrder({2, 0, 1});
  EXPECT_EQ(reorderThree.getDimMap(), (std::vector<int>{1, 2, 0}));

  expectAssertion(
      [&] {
        // Dimension 0 is listed twice and 2 not at all, so one entry of the inverse stays unset
        // and the assertion fires.
        reorderThree.setDimOrder({0, 0, 1});
      },
      "math/TensorIteratorTarget.cpp", "setDimOrder", "dimMap[i] >= 0");
  EXPECT_EQ(reorderThree.getDimMap(), (std::vector<int>{1, 2, 0})); // unchanged on failure
  EXPECT_THROW(reorderThree.setDimOrder({0, 3, 1}), std::out_of_range);
}

TEST(TensorIteratorTargetTest, GeneralRemapDecomposesInMixedRadix)
{
  TensorIterator wrapped({2, 3, 4}, true);
  // Each group lists the wrapped dimensions that one source index is spread over, so a source of
  // shape {6, 4} drives the shape {2, 3, 4}.
  GeneralRemapIteratorTarget remap(wrapped, {{0, 1}, {2}});
  remap.validate({6, 4});
  // Within a group the last dimension runs fastest: 5 is 1 * 3 + 2, so dimensions 0 and 1 become 1
  // and 2.
  remap.set(0, 5);
  EXPECT_EQ(wrapped.getIndexes(), (std::vector<int>{1, 2, 0}));
  remap.set(1, 3);
  EXPECT_EQ(wrapped.getIndexes(), (std::vector<int>{1, 2, 3}));
  EXPECT_THROW(remap.set(2, 0), std::out_of_range);

  // A driving iterator over [6,4] visits every wrapped element once.
  TensorIterator driver({6, 4}, false);
  TensorIterator target({2, 3, 4}, false);
  GeneralRemapIteratorTarget chained(target, {{0, 1}, {2}});
  driver.setTarget(chained);
  do
    EXPECT_EQ(target.getPos(), driver.getPos());
  while (driver.next());

  GeneralRemapIteratorTarget withEmptyGroup(wrapped, {{}, {2}});
  // A source index with an empty group moves nothing, so the indexes set earlier remain.
  withEmptyGroup.set(0, 1);
  EXPECT_EQ(wrapped.getIndexes(), (std::vector<int>{1, 2, 3}));
}

TEST(TensorIteratorTargetTest, GeneralRemapRefusesBadGroups)
{
  TensorIterator wrapped({2, 3, 4}, true);
  EXPECT_EQ(messageOf<std::invalid_argument>([&] {
              GeneralRemapIteratorTarget(wrapped, {{0}, {0}});
            }),
            "Map  contains a duplicate target dimension 0");
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { GeneralRemapIteratorTarget(wrapped, {{3}}); }),
            "dimMap contains invalid dim 3 for target size 3");
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { GeneralRemapIteratorTarget(wrapped, {{-1}}); }),
            "dimMap contains invalid dim -1 for target size 3");
  TensorIterator empty({2, 0}, true);
  // Decomposing an index divides by the dimension sizes, so a group containing a size of 0 is
  // refused up front.
  EXPECT_THROW(GeneralRemapIteratorTarget(empty, {{0, 1}}), std::invalid_argument);
}

TEST(TensorIteratorTargetTest, GeneralRemapValidate)
{
  TensorIterator wrapped({2, 3, 4}, true);
  GeneralRemapIteratorTarget remap(wrapped, {{0, 1}, {2}});
  // The checks run from coarse to fine. {24} has the right element count but too few dimensions,
  // {6, 5} has 30 elements instead of 24, and {4, 6} has 24 but does not fit the groups, which
  // hold 6 and 4.
  const std::pair<std::vector<int>, std::string> cases[] = {
      {{24}, "Mapping dim has 2 dimensions, source shape has 1 dimensions"},
      {{6, 5}, "Trying to map a tensor with 30 elements to a tensor with 24 elements"},
      {{4, 6},
       "Input dim 0 has size 4, and is mapped to dimensions [0,1] having a total size of 6"},
  };
  for (const auto& [shape, message] : cases)
    EXPECT_EQ(messageOf<std::runtime_error>([&, &shape = shape] { remap.validate(shape); }),
              message);
}

TEST(TensorIteratorTargetTest, MultipleTargetTellsEachInOrder)
{
  MultipleTensorIteratorTarget none;
  // With no targets added, the call simply does nothing.
  none.set(0, 1);

  RecordingTarget first, second;
  MultipleTensorIteratorTarget fanOut;
  fanOut.addTarget(first);
  fanOut.addTarget(second);
  // Adding a target twice is allowed and makes it hear each change twice.
  fanOut.addTarget(first);
  TensorIterator driver({2}, true);
  driver.setTarget(fanOut);
  driver.next();
  // Attaching replays index 0 and next reports index 1; the target added twice records each of
  // them in a pair.
  EXPECT_EQ(first.calls, (Calls{{0, 0}, {0, 0}, {0, 1}, {0, 1}}));
  EXPECT_EQ(second.calls, (Calls{{0, 0}, {0, 1}}));
}
