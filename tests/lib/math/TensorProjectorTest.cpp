/*
 * Compares the two flat indexes a projector writes for a position of the full shape with indexes
 * worked out separately from the iterator's coordinates. A small helper does that second
 * calculation, so the projector's arithmetic is not checked against itself. The remaining tests
 * pin single positions, the shape with no dimensions, and the exceptions and messages for shapes
 * that do not fit.
 */
#include "math/TensorIterator.h"
#include "math/TensorProjector.h"

#include "TestUtils.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

using namespace vostrine;
using vostrine::testing::messageOf;

namespace {

/// The first-order flat index of the coordinates in the shape, each coordinate
/// of a size-1 dimension counting as 0.
int broadcastIndex(const std::vector<int>& coordinates, const std::vector<int>& shape)
{
  int index = 0;
  int step = 1;
  for (size_t i = 0; i < shape.size(); ++i) {
    // A size-1 dimension adds nothing whatever the coordinate is: coordinates {1, 2} give 1 in
    // shape {2, 1} and 2 in shape {1, 3}.
    if (shape[i] != 1)
      index += coordinates[i] * step;
    step *= shape[i];
  }
  return index;
}

} // namespace

TEST(TensorProjectorTest, ProjectsEveryIndexOntoBothOperands)
{
  struct Case
  {
    std::vector<int> full, shape1, shape2;
  };
  const Case cases[] = {
      {{2, 3}, {2, 3}, {2, 3}},
      {{2, 3}, {2, 1}, {1, 3}},
      {{4}, {1}, {4}},
      {{3, 1, 4, 2}, {1, 1, 4, 2}, {3, 1, 1, 2}},
      {{2, 3, 4}, {1, 1, 1}, {2, 3, 4}},
  };
  for (const Case& c : cases) {
    const TensorProjector projector(c.full, c.shape1, c.shape2);
    TensorIterator it(c.full, true);
    // The body runs before next(), so the starting position is checked as well.
    do {
      int index1 = -1;
      int index2 = -1;
      projector.project(it.getPos(), index1, index2);
      EXPECT_EQ(index1, broadcastIndex(it.getIndexes(), c.shape1)) << it;
      EXPECT_EQ(index2, broadcastIndex(it.getIndexes(), c.shape2)) << it;
    } while (it.next());
  }
}

TEST(TensorProjectorTest, DocumentedExamples)
{
  const TensorProjector projector({2, 3}, {2, 1}, {1, 3});
  int index1 = -1;
  int index2 = -1;
  // The first dimension runs fastest, so 5 = 1 + 2 * 2 stands for coordinates (1, 2).
  projector.project(5, index1, index2);
  EXPECT_EQ(index1, 1);
  EXPECT_EQ(index2, 2);
  projector.project(0, index1, index2);
  EXPECT_EQ(index1, 0);
  EXPECT_EQ(index2, 0);

  const TensorProjector empty({}, {}, {});
  // Back to -1, so that the zeros expected next must be written by this call and cannot be left
  // over from the previous one.
  index1 = index2 = -1;
  empty.project(0, index1, index2);
  EXPECT_EQ(index1, 0);
  EXPECT_EQ(index2, 0);
}

TEST(TensorProjectorTest, RefusesIncompatibleShapes)
{
  const std::string incompatible =
      "Internal error: projected tensors are incompatible with src tensor";
  struct Case
  {
    std::vector<int> full, shape1, shape2;
    std::string message;
  };
  const Case cases[] = {
      {{2, 3}, {3, 3}, {2, 3}, incompatible},
      {{2, 3}, {2, 3}, {2, 2}, incompatible},
      {{2, 0}, {2, 1}, {2, 1}, incompatible}, // an empty full size cannot be divided by
      {{2, 3}, {2, 3, 1}, {2, 3}, "Internal error: mismatching sizes"},
      {{2, 3}, {2, 3}, {2}, "Internal error: mismatching sizes"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(
        messageOf<std::invalid_argument>([&] { TensorProjector(c.full, c.shape1, c.shape2); }),
        c.message);
}
