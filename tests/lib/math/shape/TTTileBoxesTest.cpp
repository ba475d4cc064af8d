/*
 * Compares TTTileBoxes::gather and scatter with a slot-by-slot TTIterator walk, which serves as
 * the reference. Both parameterized tests build boxes from a shape and a tensor layout's strides,
 * pass one tile at a time through them, and redo the copy with elementIndex and the iterator's
 * internal position. The parameter is a stride function, so the same shapes run with column-major,
 * row-major and zero strides. Two plain tests cover shapes that hold no boxes and tile indices
 * outside the grid.
 */
#include "math/impl/StridedCopy.h"
#include "math/impl/TTTileBoxes.h"
#include "math/shape/TTIterator.h"
#include "math/shape/TTShape.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

using namespace vostrine;

namespace {

TTShape shapeOf(const std::vector<TTDim>& dims)
{
  TTShape shape;
  for (const TTDim& dim : dims)
    shape.addDim(dim);
  return shape;
}

TTDim interleaved(int originalSize, int tileSize)
{
  return TTDim(originalSize, tileSize, 1, false, true);
}

// The original size is 1: numDuplicated slots of the dimension refer to that one element, so a
// scatter writes it several times in a tile.
TTDim duplicated(int tileSize, int numDuplicated)
{
  return TTDim(1, tileSize, numDuplicated);
}

// Shapes whose tiles hold boxes: partial tiles, interleaved, duplicated,
// unknown unused slots, dimensions of one element and tiles of one slot.
std::vector<TTShape> boxShapes()
{
  return {
      shapeOf({TTDim(10, 4)}),
      shapeOf({TTDim(3, 2), TTDim(5, 4)}),
      shapeOf({TTDim(67, 16), TTDim(131, 32)}),
      shapeOf({interleaved(10, 4), TTDim(3, 2, 1, true)}),
      shapeOf({TTDim(3, 2), TTDim(2, 1), interleaved(5, 2), TTDim(2, 2)}),
      shapeOf({duplicated(8, 4), TTDim(2, 1)}),
      shapeOf({TTDim(5, 2), duplicated(4, 4), TTDim(3, 4)}),
      shapeOf({TTDim(3, 4), duplicated(8, 6)}),
      shapeOf({TTDim(1, 4), TTDim(6, 2)}),
      shapeOf({TTDim(7, 1), TTDim(1, 1), TTDim(9, 4)}),
  };
}

/// The element index of the current slot in a tensor of the given strides,
/// read off the iterator's original position (column-major).
std::ptrdiff_t elementIndex(const TTIterator& it,
                            const std::vector<int>& sizes,
                            const std::vector<std::ptrdiff_t>& strides)
{
  std::ptrdiff_t index = 0;
  // Splits the position into one coordinate per dimension, first dimension fastest. For sizes {3,
  // 5} and position 5 the coordinates are 5 % 3 = 2 and 1, so strides {1, 3} give 2 + 3 = 5 and
  // strides {5, 1} give 10 + 1 = 11.
  int rest = it.getOriginalPos();
  for (size_t d = 0; d < sizes.size(); ++d) {
    index += (rest % sizes[d]) * strides[d];
    rest /= sizes[d];
  }
  return index;
}

using Strides = std::vector<std::ptrdiff_t> (*)(const std::vector<int>&);

/// A tensor of one element, which every position holds.
std::vector<std::ptrdiff_t> oneElementStrides(const std::vector<int>& sizes)
{
  return std::vector<std::ptrdiff_t>(sizes.size(), 0);
}

// The indices follow the order of the functions in ::testing::Values below; reordering them there
// would mislabel the tests.
std::string layoutName(size_t index)
{
  return index == 0 ? "ColumnMajor" : index == 1 ? "RowMajor" : "OneElement";
}

class TTTileBoxesTest : public ::testing::TestWithParam<Strides>
{};

} // namespace

// Each slot holds what a walk of the shape puts there: the element of its
// position, or zero.
TEST_P(TTTileBoxesTest, GatherHoldsWhatTheWalkPutsInEachSlot)
{
  for (const TTShape& shape : boxShapes()) {
    SCOPED_TRACE(shape.toString());
    const std::vector<int> sizes = shape.getOriginalSizes();
    const std::vector<std::ptrdiff_t> strides = GetParam()(sizes);
    ASSERT_TRUE(TTTileBoxes::holdBoxes(shape));
    const TTTileBoxes boxes(shape, strides);
    std::vector<double> tensor(shape.getNumOriginalSlots());
    // Counting from 1 keeps every element different from the zero expected in an unused slot.
    std::iota(tensor.begin(), tensor.end(), 1.0);
    std::vector<double> slots(shape.getNumSlotsInTile());
    for (int t = 0; t < shape.getNumUsedTiles(); ++t) {
      // The -1 would survive in a slot that gather skips, so unused slots must be written as zero
      // and not left alone.
      std::fill(slots.begin(), slots.end(), -1.0);
      boxes.gather(tensor.data(), slots.data(), t);
      std::vector<double> walked(slots.size(), 0.0);
      TTIterator it(shape);
      it.setTile(t);
      do {
        if (it.isUsed())
          walked[it.getInternalPos()] = tensor[elementIndex(it, sizes, strides)];
      } while (it.nextInTile());
      EXPECT_EQ(slots, walked) << "tile " << t;
    }
  }
}

// Each element a tile holds takes the value of the last slot, in slot order,
// that holds it; elements the tile does not hold keep theirs.
TEST_P(TTTileBoxesTest, ScatterWritesWhatTheWalkWritesLast)
{
  for (const TTShape& shape : boxShapes()) {
    SCOPED_TRACE(shape.toString());
    const std::vector<int> sizes = shape.getOriginalSizes();
    const std::vector<std::ptrdiff_t> strides = GetParam()(sizes);
    const TTTileBoxes boxes(shape, strides);
    std::vector<double> slots(shape.getNumSlotsInTile());
    for (int t = 0; t < shape.getNumUsedTiles(); ++t) {
      // Slots get distinct values, 1000, 1001, ... in tile 0, so when duplicated slots share an
      // element the result shows which one was written last.
      std::iota(slots.begin(), slots.end(), 1000.0 * (t + 1));
      std::vector<double> tensor(shape.getNumOriginalSlots(), -1.0);
      boxes.scatter(slots.data(), tensor.data(), t);
      std::vector<double> walked(tensor.size(), -1.0);
      TTIterator it(shape);
      it.setTile(t);
      // Later slots overwrite earlier ones here, which makes the last slot in walk order the
      // expected winner.
      do {
        if (it.isUsed())
          walked[elementIndex(it, sizes, strides)] = slots[it.getInternalPos()];
      } while (it.nextInTile());
      EXPECT_EQ(tensor, walked) << "tile " << t;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts,
                         TTTileBoxesTest,
                         ::testing::Values(&columnMajorStrides, &rowMajorStrides,
                                           &oneElementStrides),
                         [](const auto& info) { return layoutName(info.index); });

TEST(TTTileBoxesShapesTest, DiagonalizedAndComplexPackedShapesHoldNoBoxes)
{
  TTShape diagonal = shapeOf({TTDim(4, 4), TTDim(4, 4)});
  diagonal.setDiagonalized(true);
  EXPECT_FALSE(TTTileBoxes::holdBoxes(diagonal));
  EXPECT_FALSE(TTTileBoxes::holdBoxes(shapeOf({TTDim(8, 4, 1, false, false, true)})));
  EXPECT_FALSE(TTTileBoxes::holdBoxes(TTShape({2, 4})));
}

TEST(TTTileBoxesShapesTest, TileOutsideTheGridIsRefused)
{
  // ceil(3/2) x ceil(5/4) = 2 x 2 tiles, so the valid indices are 0 to 3 and 4 is the first one
  // past the end.
  const TTShape shape = shapeOf({TTDim(3, 2), TTDim(5, 4)});
  const TTTileBoxes boxes(shape, columnMajorStrides(shape.getOriginalSizes()));
  std::vector<double> tensor(15, 1.0);
  std::vector<double> slots(8, 2.0);
  EXPECT_THROW(boxes.gather(tensor.data(), slots.data(), 4), std::out_of_range);
  EXPECT_THROW(boxes.scatter(slots.data(), tensor.data(), -1), std::out_of_range);
  // The refused scatter must not have written its 2.0 values before throwing.
  EXPECT_EQ(tensor, std::vector<double>(15, 1.0));
}
