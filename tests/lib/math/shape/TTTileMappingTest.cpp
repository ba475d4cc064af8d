/*
 * Checks the table that maps a tile's slots to tensor elements, and the repository that shares
 * such tables. A TTTileMapping is built from a shape; getSlotToTensorIndex gives a tile's row,
 * with -1 for a slot without an element, and fillTile copies a tensor's values into a tile, with
 * zero in the unused slots. TTTileMappingRepository is one object for the process: it keeps a
 * mapping per shape text and counts the tensors served, so its tests clear it before and after.
 * debugPrint turns those counts into the text that the repository tests compare.
 */
#include "math/ComplexTensor.h"
#include "math/DoubleTensor.h"
#include "math/impl/TTTileMapping.h"
#include "math/impl/TTTileMappingRepository.h"
#include "math/shape/TTShape.h"

#include "TestUtils.h"

#include <gtest/gtest.h>

#include <complex>
#include <latch>
#include <memory>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace vostrine;
using vostrine::testing::expectAssertion;

namespace {

using Complex = std::complex<double>;

TTShape shapeOf(const std::vector<TTDim>& dims, bool diagonalized = false)
{
  TTShape shape;
  for (const TTDim& dim : dims)
    shape.addDim(dim);
  if (diagonalized)
    shape.setDiagonalized(true);
  return shape;
}

TTDim interleaved(int originalSize, int tileSize)
{
  return TTDim(originalSize, tileSize, 1, false, true);
}

/// A tensor of the shape's original sizes holding 1, 2, 3, ... in storage order.
DoubleTensor countingTensor(const TTShape& shape)
{
  // Element i holds i + 1, so a zero in a filled tile can mean an unused slot and nothing else.
  DoubleTensor tensor(shape.getOriginalSizes());
  for (int i = 0; i < tensor.size(); ++i)
    tensor.at(i) = i + 1;
  return tensor;
}

std::string reportOf(Verbosity verbosity, const std::string& title = "")
{
  std::ostringstream out;
  TTTileMappingRepository::get().debugPrint(title, verbosity, out);
  return out.str();
}

/// Starts and ends with an empty repository.
class TTTileMappingRepositoryTest : public ::testing::Test
{
protected:
  // The repository is shared by the whole process, so mappings or counts left by another test
  // would change the numbers expected here.
  void SetUp() override { TTTileMappingRepository::get().clear(); }
  void TearDown() override { TTTileMappingRepository::get().clear(); }
};

} // namespace

TEST(TTTileMappingTest, PartialTile)
{
  const TTTileMapping mapping(shapeOf({TTDim(3, 4)}));
  EXPECT_EQ(mapping.getSlotToTensorIndex(0), (std::vector<int>{0, 1, 2, -1}));
  // One tile of 4 slots at 4 bytes an entry.
  EXPECT_EQ(mapping.getMemoryUsage(), 16);
  EXPECT_EQ(mapping.getNumTileTensors(), 1);

  DoubleTensor vals({3});
  vals.init(std::vector<double>{5, 6, 7}, true);
  // Longer than a tile and full of nines: fillTile has to shrink the vector to 4 values and
  // overwrite them. The complex case below starts from an empty vector instead.
  std::vector<double> out{9, 9, 9, 9, 9, 9};
  mapping.fillTile(out, vals, 0);
  EXPECT_EQ(out, (std::vector<double>{5, 6, 7, 0}));

  ComplexTensor complexVals({3});
  complexVals.init(std::vector<Complex>{{5, -1}, {6, -2}, {7, -3}}, true);
  std::vector<Complex> complexOut;
  mapping.fillTile(complexOut, complexVals, 0);
  EXPECT_EQ(complexOut, (std::vector<Complex>{{5, -1}, {6, -2}, {7, -3}, {0, 0}}));
}

TEST(TTTileMappingTest, RowsFollowTheTileOrder)
{
  // [3/2, 5/4]: tile 1 is rows 2-3 (row 3 beyond the data), columns 0-3;
  // tile 3 is rows 2-3, columns 4-7.
  const TTTileMapping mapping(shapeOf({TTDim(3, 2), TTDim(5, 4)}));
  // Elements are numbered column-major, so (2, j) is 2 + 3j: 2, 5, 8, 11 for columns 0 to 3, and
  // 14 for column 4. Slots run along the last dimension first, so row 2 fills slots 0 to 3 and the
  // missing row 3 gives the four -1 entries after them.
  EXPECT_EQ(mapping.getSlotToTensorIndex(1), (std::vector<int>{2, 5, 8, 11, -1, -1, -1, -1}));
  EXPECT_EQ(mapping.getSlotToTensorIndex(3), (std::vector<int>{14, -1, -1, -1, -1, -1, -1, -1}));
  EXPECT_EQ(mapping.getMemoryUsage(), 4 * 8 * 4);
}

// Without duplication every element lands in exactly one slot, and filling all
// tiles and reading them back through the mapping gives the tensor again.
TEST(TTTileMappingTest, EveryElementPlacedOnce)
{
  const std::vector<TTShape> shapes = {
      shapeOf({TTDim(10, 4)}),
      shapeOf({TTDim(3, 2), TTDim(5, 4)}),
      shapeOf({interleaved(10, 4), TTDim(3, 2, 1, true)}),
      shapeOf({TTDim(10, 2), TTDim(6, 4)}, true),
      shapeOf({TTDim(5, 2), TTDim(4, 2), TTDim(3, 2)}, true),
      shapeOf({TTDim(3, 2), TTDim(2, 1), interleaved(5, 2), TTDim(2, 2)}),
  };
  for (const TTShape& shape : shapes) {
    SCOPED_TRACE(shape.toString());
    const TTTileMapping mapping(shape);
    const DoubleTensor vals = countingTensor(shape);
    std::vector<int> seen(vals.size(), 0);
    std::vector<double> tile;
    for (int t = 0; t < shape.getNumUsedTiles(); ++t) {
      mapping.fillTile(tile, vals, t);
      // The loop below indexes row by the slots of tile, so a wrong size has to stop the test
      // here.
      ASSERT_EQ(tile.size(), static_cast<size_t>(shape.getNumSlotsInTile()));
      const std::vector<int>& row = mapping.getSlotToTensorIndex(t);
      for (size_t slot = 0; slot < tile.size(); ++slot) {
        EXPECT_EQ(tile[slot], row[slot] < 0 ? 0 : row[slot] + 1);
        // A value v came from element v - 1; zero marks an unused slot and counts for no element.
        if (tile[slot] != 0)
          ++seen[static_cast<int>(tile[slot]) - 1];
      }
    }
    EXPECT_EQ(seen, std::vector<int>(vals.size(), 1));
  }
}

TEST(TTTileMappingTest, DuplicatedAndComplexPackedShapes)
{
  // [*4/8, 2/1]: the first four slots of tile d repeat element d.
  const TTTileMapping duplicated(shapeOf({TTDim(1, 8, 4), TTDim(2, 1)}));
  EXPECT_EQ(duplicated.getSlotToTensorIndex(1), (std::vector<int>{1, 1, 1, 1, -1, -1, -1, -1}));

  // [8(c)/4]: the table holds the real element of each slot.
  const TTTileMapping packed(shapeOf({TTDim(8, 4, 1, false, false, true)}));
  EXPECT_EQ(packed.getSlotToTensorIndex(0), (std::vector<int>{0, 2, 4, 6}));
}

TEST(TTTileMappingTest, Refusals)
{
  const TTShape shape = shapeOf({TTDim(3, 2), TTDim(5, 4)});
  const TTTileMapping mapping(shape);
  const DoubleTensor vals = countingTensor(shape);
  // Two values, fewer than a tile's 8, so a refused call that resized or wrote the vector would
  // show in the comparison below.
  std::vector<double> out{1, 2};
  EXPECT_THROW(mapping.fillTile(out, vals, 4), std::out_of_range);
  EXPECT_THROW(mapping.fillTile(out, vals, -1), std::out_of_range);

  // A tensor of another size would make the table read beyond it.
  for (const std::vector<int>& sizes :
       {std::vector<int>{3, 4}, std::vector<int>{2, 5}, std::vector<int>{15, 2}}) {
    // The sizes hold 12, 10 and 30 elements against the shape's 15, so both too few and too many
    // are refused.
    EXPECT_THROW(mapping.fillTile(out, DoubleTensor(sizes), 0), std::invalid_argument);
    EXPECT_THROW(
        {
          std::vector<Complex> complexOut;
          mapping.fillTile(complexOut, ComplexTensor(sizes), 0);
        },
        std::invalid_argument);
  }
  EXPECT_EQ(out, (std::vector<double>{1, 2}));
  EXPECT_THROW(mapping.fillTile(out, DoubleTensor(), 0), std::invalid_argument);

  // The same element count in other sizes is the caller's to rule out.
  EXPECT_NO_THROW(mapping.fillTile(out, DoubleTensor({5, 3}), 0));

  const TTShape incomplete({2, 4});
  // The condition is checked by the TTIterator that the mapping's construction uses, so the
  // assertion names that file and not the mapping's.
  expectAssertion([&] { TTTileMapping m(incomplete); }, "math/TTIterator.cpp", "TTIterator",
                  "!shape.isIncomplete()");
}

TEST_F(TTTileMappingRepositoryTest, SharesOneMappingPerShapeText)
{
  TTTileMappingRepository& repository = TTTileMappingRepository::get();
  EXPECT_EQ(&repository, &TTTileMappingRepository::get());

  // 8 x 8 tiles of 64 x 64 slots: a table of 2^20 bytes.
  const TTShape shape = shapeOf({TTDim(512, 64), TTDim(512, 64)});
  // A second object with equal dimensions: the hit must come from the shape's text, not from the
  // object's address.
  const TTShape equal = shapeOf({TTDim(512, 64), TTDim(512, 64)});
  const auto first = repository.getTileMapping(shape);
  EXPECT_EQ(first->getMemoryUsage(), 1 << 20);
  EXPECT_EQ(first->getNumTileTensors(), 1);
  const auto second = repository.getTileMapping(equal);
  EXPECT_EQ(second, first);
  EXPECT_EQ(first->getNumTileTensors(), 2);
  EXPECT_EQ(repository.getNumTileTensors(), 2);

  // Two tensors with a table each would need 2 x 1 MB; sharing one table uses 1 MB, a reduction of
  // 50 percent.
  EXPECT_EQ(reportOf(VERBOSITY_REGULAR), "Serving a total of 2 tensors.\n"
                                         "1 unique shapes.\n"
                                         "1 MB used instead of 2 MB ( 50 reduction).\n");
  EXPECT_EQ(reportOf(VERBOSITY_LOW, "Tile mappings"),
            "Tile mappings " + reportOf(VERBOSITY_REGULAR));
  EXPECT_EQ(reportOf(VERBOSITY_NONE, "Tile mappings"), "");

  // Another text is another mapping, even when the table would be the same.
  const TTShape small = shapeOf({TTDim(3, 4)});
  const TTShape smallUnknown = shapeOf({TTDim(3, 4, 1, true)});
  EXPECT_NE(repository.getTileMapping(smallUnknown), repository.getTileMapping(small));
  // The two requests for the first shape plus one for each of the small ones.
  EXPECT_EQ(repository.getNumTileTensors(), 4);
  EXPECT_TRUE(reportOf(VERBOSITY_REGULAR).find("\n3 unique shapes.\n") != std::string::npos);

  repository.clear();
  EXPECT_EQ(repository.getNumTileTensors(), 0);
  // Held mappings outlive the cache.
  EXPECT_EQ(first->getSlotToTensorIndex(63).size(), 4096u);
  const auto rebuilt = repository.getTileMapping(shape);
  // Comparing the pointers is meaningful because first still keeps the old mapping alive, so its
  // address cannot be reused.
  EXPECT_NE(rebuilt, first);
  EXPECT_EQ(rebuilt->getNumTileTensors(), 1);
  EXPECT_EQ(repository.getNumTileTensors(), 1);
}

TEST_F(TTTileMappingRepositoryTest, EmptyReport)
{
  // With nothing served the reduction is 0 divided by 0, hence the nan.
  EXPECT_EQ(reportOf(VERBOSITY_REGULAR), "Serving a total of 0 tensors.\n"
                                         "0 unique shapes.\n"
                                         "0 MB used instead of 0 MB ( nan reduction).\n");
}

TEST_F(TTTileMappingRepositoryTest, FailedBuildCachesNothing)
{
  const TTShape incomplete({2, 4});
  EXPECT_THROW(TTTileMappingRepository::get().getTileMapping(incomplete), assert_error);
  // The two lines are 30 and 17 characters long; the cut leaves out the memory line.
  EXPECT_EQ(reportOf(VERBOSITY_REGULAR).substr(0, 47),
            "Serving a total of 0 tensors.\n0 unique shapes.\n");
}

TEST_F(TTTileMappingRepositoryTest, ConcurrentRequestsBuildOneMapping)
{
  constexpr int numThreads = 8;
  // Sized before the threads start and written by each thread at its own index, so the vector
  // needs no lock.
  std::vector<std::shared_ptr<const TTTileMapping>> results(numThreads);
  std::latch start(numThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < numThreads; ++i)
    threads.emplace_back([&, i] {
      const TTShape shape = shapeOf({TTDim(300, 16), TTDim(200, 32), TTDim(3, 2)});
      // Holds the threads until the eighth arrives, so that their requests overlap and compete to
      // build the mapping.
      start.arrive_and_wait();
      results[i] = TTTileMappingRepository::get().getTileMapping(shape);
    });
  for (std::thread& thread : threads)
    thread.join();

  for (const auto& result : results)
    EXPECT_EQ(result, results[0]);
  // An update of the count lost between concurrent requests would leave it below 8.
  EXPECT_EQ(results[0]->getNumTileTensors(), numThreads);
  EXPECT_EQ(TTTileMappingRepository::get().getNumTileTensors(), numThreads);
  EXPECT_TRUE(reportOf(VERBOSITY_REGULAR).find("\n1 unique shapes.\n") != std::string::npos);
}
