/*
 * Prints a plaintext tile tensor for debugging and checks that its slots agree with its shape.
 * debugPrint writes a heading and, for a packed tensor, goes on to the decoded logical content and
 * the tiles as the verbosity grows. Tiles are drawn as a grid of boxes if that fits, otherwise one
 * after another, boxed or as flat arrays. assertIntegrity decodes the tensor as a whole, then
 * decodes tile by tile and compares the slots with those values.
 */
#include "math/tiletensor/PTileTensor.h"

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/PrintOptions.h"
#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/TextBox.h"
#include "math/ComplexTensor.h"
#include "math/DoubleTensor.h"
#include "math/MathUtils.h"
#include "math/TensorIterator.h"
#include "math/impl/TTComplexPackUtils.h"
#include "math/shape/TTIterator.h"
#include "math/tiletensor/TTEncoder.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <sstream>
#include <stdexcept>

namespace vostrine {

using std::to_string;

namespace {

// The limit applies to each tile dimension on its own and is inclusive: a size of 80 may be boxed,
// 81 is not.
constexpr int MAX_BOXED_TILE_SIZE = 80;
constexpr int MAX_BOXED_ROW_WIDTH = 150;

/// Reports a slot beyond epsilon on standard output and throws.
template <typename T>
[[noreturn]] void reportIntegrityFailure(const TTIterator& it,
                                         const T& actual,
                                         const T& expected,
                                         double diff,
                                         double epsilon)
{
  std::cout << "Tile tensor integrity check failed." << std::endl;
  if (!it.isUsed())
    std::cout << "At an unused slot location" << std::endl;
  std::cout << "Tile tensor iterator at current position:" << std::endl;
  std::cout << it << std::endl;
  std::cout << "Actual value: " << actual << std::endl;
  std::cout << "Expected value: " << expected << std::endl;
  std::cout << "Diff: " << diff << std::endl;
  std::cout << "Epsilon: " << epsilon << std::endl;
  throw std::runtime_error("Tile tensor integrity check failed.");
}

} // namespace

void PTileTensor::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  printHead(out, "PTileTensor", title);
  out << " packed=" << (isPacked ? 1 : 0);
  if (!isPacked)
    return;
  if (verbosity >= VERBOSITY_REGULAR) {
    out << std::endl;
    debugPrintContent(out);
  }
  if (verbosity >= VERBOSITY_DETAILED)
    printTiles(verbosity, out);
}

void PTileTensor::debugPrintContent(std::ostream& out) const
{
  out << std::endl << "Tile tensor logical content:" << std::endl;
  TTEncoder(*he, NONE).decodeDouble(*this).nicePrint(out, true);
  out << std::endl;
  // debugPrintTileArray writes nothing when it returns false, so the listing below replaces the
  // grid and no tile is shown twice.
  if (!getPrintOptions().ttDemoTiles || debugPrintTileArray(out))
    return;
  out << "Tiles:" << std::endl;
  const bool boxed = printTilesAsBoxed();
  TTIterator it(shape);
  do {
    out << std::endl;
    out << "Tile" << PrintUtils::vectorToString(it.getExternalIterator().getIndexes())
        << std::endl;
    const int tile = it.getExternalPos();
    if (boxed)
      out << getTileAsBox(tile);
    else
      PrintUtils::printDoubleArray(out, Encoder(*he).decodeDouble(getTileByFlatIndex(tile)),
                                   false);
  } while (it.nextTile());
}

bool PTileTensor::printTilesAsBoxed() const
{
  const std::vector<int> tileSizes = shape.getTileSizes();
  for (int size : tileSizes)
    if (size > MAX_BOXED_TILE_SIZE)
      return false;
  return !DoubleTensor::getDimsFor2dArrayPrint(tileSizes).empty();
}

TextBox PTileTensor::getTileAsBox(int flatIndex) const
{
  DoubleTensor values;
  values.init(shape.getTileSizes(), Encoder(*he).decodeDouble(getTileByFlatIndex(flatIndex)),
              false);
  std::ostringstream text;
  values.nicePrint(text, false);
  TextBox box(text.str());
  box.addBorder();
  return box;
}

bool PTileTensor::debugPrintTileArray(std::ostream& out) const
{
  if (!printTilesAsBoxed())
    return false;
  const std::vector<int> tileSizes = shape.getTileSizes();
  const std::vector<int> external = shape.getExternalSizes();
  const std::vector<int> tileDims = DoubleTensor::getDimsFor2dArrayPrint(tileSizes);
  const std::vector<int> externalDims = DoubleTensor::getDimsFor2dArrayPrint(external);
  if (externalDims.empty())
    return false;
  const int lastExternalDim = externalDims.back();
  // An estimate: the slots across a row of boxes plus room for two more tiles. Four tiles of 8
  // slots give (4 + 2) * 8 = 48 and are drawn; four tiles of 32 give 192, above 150, and are left
  // to the tile by tile listing.
  const int width = (external[lastExternalDim] + 2) * tileSizes[tileDims.back()];
  if (width > MAX_BOXED_ROW_WIDTH)
    return false;
  out << "Tile array:" << std::endl;
  // rows walks the grid in printing order and flat follows it to give the flat index of the same
  // tile. In a 2x3 grid the first printed row is (0,0), (0,1), (0,2), which are tiles 0, 2 and 4.
  TensorIterator rows(external, false);
  TensorIterator flat(external, true);
  rows.setTarget(flat);
  always_assert(lastExternalDim >= 0);
  std::vector<TextBox> boxes;
  std::vector<std::string> titles;
  do {
    boxes.push_back(getTileAsBox(flat.getPos()));
    titles.push_back("Tile" + PrintUtils::vectorToString(rows.getIndexes()));
    // The row is complete at the last index of this dim. Both lists are emptied together so that
    // titles stay paired with their boxes.
    if (rows.getIndex(lastExternalDim) == external[lastExternalDim] - 1) {
      TextBox::printRow(out, titles, boxes, 2);
      out << std::endl;
      boxes.clear();
      titles.clear();
    }
  } while (rows.next());
  return true;
}

// The expected values are decoded from the tensor itself, so this finds slots that disagree with
// each other or with the zero padding; it does not compare with the values the tensor was built
// from.
double PTileTensor::assertIntegrity(double epsilon) const
{
  if (!isPacked)
    return 0;
  shape.validate();
  TTEncoder decoder(*he, NONE);
  decoder.getEncoder().setDecryptAddedNoiseEnabled(false);
  const DoubleTensor expectedValues = decoder.decodeDouble(*this);
  Encoder tileEncoder(*he);
  // Added noise would count as a difference, so it is off in both decoders.
  tileEncoder.setDecryptAddedNoiseEnabled(false);

  double maxDiff = 0;
  const int cdim = shape.getComplexPackedDim();
  if (cdim < 0) {
    TTIterator it(shape);
    do {
      const std::vector<double> values =
          tileEncoder.decodeDouble(getTileByFlatIndex(it.getExternalPos()));
      do {
        // An unused slot with unknown content has no expected value. Here continue jumps to the
        // loop condition, so nextInTile still advances the iterator.
        if (!it.isUsed() && it.isUnknown())
          continue;
        const double expected = it.isUsed() ? expectedValues.at(it.getOriginalPos()) : 0.0;
        const double actual = values.at(it.getInternalPos());
        const double diff = std::abs(actual - expected);
        // Written so that a NaN fails.
        if (!(diff <= epsilon))
          reportIntegrityFailure(it, actual, expected, diff, epsilon);
        maxDiff = std::max(maxDiff, diff);
      } while (it.nextInTile());
    } while (it.nextTile());
    return maxDiff;
  }

  // With complex packing a slot holds two logical values, so the expected values are packed the
  // same way, and the walk uses the preprocessed shape, whose original positions index the packed
  // tensor.
  const ComplexTensor packed = ComplexTensor::createPacked(
      expectedValues, cdim, TTComplexPackUtils::getComplexPackingChunkSize(shape));
  const TTShape walked = TTComplexPackUtils::createPreprocessedShapeForComplexPacking(shape);
  TTIterator it(walked);
  do {
    const std::vector<std::complex<double>> values =
        tileEncoder.decodeComplex(getTileByFlatIndex(it.getExternalPos()));
    do {
      if (!it.isUsed() && it.isUnknown())
        continue;
      const std::complex<double> expected =
          it.isUsed() ? packed.at(it.getOriginalPos()) : std::complex<double>(0, 0);
      const std::complex<double> actual = values.at(it.getInternalPos());
      // Both parts count in one distance: errors of 0.003 and 0.004 give 0.005.
      const double diff = std::hypot(actual.real() - expected.real(), actual.imag() - expected.imag());
      if (!(diff <= epsilon))
        reportIntegrityFailure(it, actual, expected, diff, epsilon);
      maxDiff = std::max(maxDiff, diff);
    } while (it.nextInTile());
  } while (it.nextTile());
  return maxDiff;
}

} // namespace vostrine
