/*
 * Changes the logical shape or the interleaved packing of a packed tile tensor by relocating its
 * elements. Reshape and the interleaving change both describe the result in two parts: a
 * destination shape that keeps the tile size of each dimension, and a map from original
 * coordinates in the result to those in the input. Both parts go to permute together with the
 * scalar factor, and the input itself is taken as const. Flatten only works out two sizes and then
 * runs as a reshape.
 */
#include "math/layout/TTRemapOps.h"

#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/TimerSection.h"
#include "math/MathUtils.h"
#include "math/TensorIterator.h"
#include "math/tiletensor/CTileTensor.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>

namespace vostrine {

using std::to_string;

namespace {

std::string listOf(const std::vector<int>& v) { return PrintUtils::vectorToString(v, false, true); }

bool hasRepeats(const std::vector<int>& v)
{
  return std::set<int>(v.begin(), v.end()).size() != v.size();
}

} // namespace

// srcDims[i] names the packed dimension that holds original dimension i of the input, and
// dstDims[k] the one that will hold newShape[k]. The number of packed dimensions stays n, and
// those not named in dstDims end up with original size 1. The checks come first because the
// coordinate loops further down index by these lists directly.
CTileTensor TTRemapOps::getReshape(const CTileTensor& ctt,
                                   const std::vector<int>& newShape,
                                   const std::vector<int>& srcDims,
                                   const std::vector<int>& dstDims,
                                   bool columnMajor,
                                   double factor)
{
  TimerSection timer("TTRemapOps::getReshape");
  ctt.validatePacked();
  const TTShape& shape = ctt.getShape();
  const int n = shape.getNumDims();
  if (shape.isDiagonalized())
    shape.reportError("Currently reshape is not supported for diagonalized shapes", -1);
  if (shape.getNumComplexPackedDims() > 0)
    shape.reportError("Currently reshape is not supported for shapes with complex-packed dimensions",
                      -1);
  // Each new original dimension needs a packed dimension of its own, so newShape may be shorter
  // than n but not longer.
  if (static_cast<int>(newShape.size()) > n)
    shape.reportError("Cannot reshape into original shape of " + listOf(newShape) +
                          ", not enough dimensions in packed tile tensor",
                      -1);
  for (int size : newShape)
    if (size < 1)
      throw std::runtime_error(
          "Cannot reshape into non-positive dimension size, the destination original shape "
          "provided is " +
          listOf(newShape));
  // Every size is at least 1: once past the count the product only grows, so
  // stopping there keeps it from overflowing.
  const long long count = shape.getNumOriginalSlots();
  // For example, with a count of 12 and newShape {5, 5, 5} the product goes 1, 5, 25 and then
  // stays at 25, which differs from 12 and is reported.
  long long newCount = 1;
  for (int size : newShape)
    if (newCount <= count)
      newCount *= size;
  if (newCount != count)
    shape.reportError("Reshape must keep the same number of original slots, the destination "
                      "original shape provided is " +
                          listOf(newShape),
                      -1);
  // With all unmapped dimensions of size 1, the product of the mapped sizes equals the slot count
  // compared above. The two walks at the end rely on this to have equal length.
  for (int i = 0; i < n; ++i)
    if (std::find(srcDims.begin(), srcDims.end(), i) == srcDims.end() &&
        shape.getDim(i).getOriginalSize() != 1)
      shape.reportError("Illegal reshape source dimensions mapping " + listOf(srcDims) +
                            ", all dimensions that are not mapped from an original dimension "
                            "must have original size of 1",
                        i);
  if (dstDims.size() != newShape.size())
    throw std::runtime_error("Illegal reshape destination dimensions mapping " + listOf(dstDims) +
                             ", order does not equal the order of the destination shape " +
                             listOf(newShape));
  for (int d : srcDims)
    shape.validateDimExists(d);
  // Two entries for one dim would make colliding coordinates.
  if (hasRepeats(srcDims))
    shape.reportError("Illegal reshape source dimensions mapping " + listOf(srcDims) +
                          ", a dimension appears more than once",
                      -1);
  // The size lookup below would keep just the last of two sizes given for one dimension, and
  // different elements would get the same target coordinates.
  if (hasRepeats(dstDims))
    shape.reportError("Illegal reshape destination dimensions mapping " + listOf(dstDims) +
                          ", a dimension appears more than once",
                      -1);
  for (int d : dstDims)
    if (d < 0 || d >= n)
      throw std::out_of_range("Illegal reshape destination dimension " + to_string(d));

  std::vector<int> srcSizes;
  for (int d : srcDims)
    srcSizes.push_back(shape.getDim(d).getOriginalSize());
  // Same sizes in the same dimensions leave every element where it is, so a copy replaces the
  // permutation and is scaled only if the factor differs from 1.
  if (srcSizes == newShape && srcDims == dstDims) {
    CTileTensor res(ctt);
    if (!MathUtils::isEqual(factor, 1, 1e-10))
      res.multiplyScalar(factor);
    return res;
  }

  TTShape dest;
  for (int i = 0; i < n; ++i) {
    const TTDim& old = shape.getDim(i);
    int size = 1;
    for (size_t k = 0; k < dstDims.size(); ++k)
      if (dstDims[k] == i)
        size = newShape[k];
    // Keeping the old tile size leaves the slot layout inside a tile as it was; only the original
    // size changes.
    TTDim dim(size, old.getTileSize());
    if (old.isInterleaved()) {
      dim.setInterleaved(true, 1);
      // The old external size is carried over only for an unchanged original size, since it was
      // set for that size.
      if (size == old.getOriginalSize())
        dim.setInterleavedExternalSize(old.getExternalSize());
    }
    dest.insertDimAt(dim, i);
  }

  // Keys are coordinates in the result, values the coordinates in the input that they are read
  // from.
  CoordinatePermutation map;
  // An empty size list walks one element.
  TensorIterator srcIt(srcSizes.empty() ? std::vector<int>{1} : srcSizes, columnMajor);
  TensorIterator dstIt(newShape.empty() ? std::vector<int>{1} : newShape, columnMajor);
  // Both iterators advance in step and use the same columnMajor order, so the k-th element of one
  // walk is paired with the k-th of the other. Sizes {4, 3} and {2, 6} both give 12 pairs.
  // Coordinates have n entries with 0 in the unmapped dimensions: with srcDims {0, 2} and n = 3,
  // index (1, 2) becomes {1, 0, 2}.
  do {
    std::vector<int> source(n, 0);
    for (size_t i = 0; i < srcDims.size(); ++i)
      source[srcDims[i]] = srcIt.getIndex(static_cast<int>(i));
    std::vector<int> target(n, 0);
    for (size_t k = 0; k < dstDims.size(); ++k)
      target.at(dstDims[k]) = dstIt.getIndex(static_cast<int>(k));
    map.emplace(std::move(target), std::move(source));
  } while (srcIt.next() && dstIt.next());
  return permute(ctt, map, dest, factor);
}

// Axis splits the original dimensions into those before it and the rest, and each part collapses
// into one size. As the new shape has two sizes, getReshape accepts only a dstDims of two entries.
CTileTensor TTRemapOps::getFlatten(const CTileTensor& ctt,
                                   int axis,
                                   const std::vector<int>& srcDims,
                                   const std::vector<int>& dstDims,
                                   bool columnMajor,
                                   double factor)
{
  TimerSection timer("TTRemapOps::getFlatten");
  ctt.validatePacked();
  if (axis < 0)
    throw std::runtime_error("Illegal flatten axis " + to_string(axis) +
                             ", axis cannot be negative");
  if (axis > static_cast<int>(srcDims.size()))
    throw std::runtime_error("Illegal flatten axis " + to_string(axis) +
                             ", axis cannot be greater than the order of the original shape, "
                             "defined by the source dimensions mapping to be " +
                             to_string(srcDims.size()));
  // An empty part keeps the product 1. Sizes {2, 3, 4} give {2, 12} for axis 1, {1, 24} for axis 0
  // and {24, 1} for axis 3.
  long long first = 1;
  long long second = 1;
  for (size_t i = 0; i < srcDims.size(); ++i) {
    ctt.getShape().validateDimExists(srcDims[i]);
    (static_cast<int>(i) < axis ? first : second) *=
        ctt.getShape().getDim(srcDims[i]).getOriginalSize();
  }
  return getReshape(ctt, {static_cast<int>(first), static_cast<int>(second)}, srcDims, dstDims,
                    columnMajor, factor);
}

// Takes one external size per packed dimension, where -1 leaves that dimension's packing as it is.
CTileTensor TTRemapOps::getModifyInterleavedDims(const CTileTensor& ctt,
                                                 const std::vector<int>& externalSizes,
                                                 double factor)
{
  TimerSection timer("TTRemapOps::getModifyInterleavedDims");
  ctt.validatePacked();
  const TTShape& shape = ctt.getShape();
  if (shape.isDiagonalized())
    shape.reportError("Currently modify interleaved dims is not supported for diagonalized shapes",
                      -1);
  if (static_cast<int>(externalSizes.size()) != shape.getNumDims())
    shape.reportError("Interleaved external sizes info should be of the same order as the "
                      "current shape",
                      -1);
  TTShape dest = shape;
  dest.clearUnknowns();
  for (int i = 0; i < dest.getNumDims(); ++i) {
    if (externalSizes[i] == -1)
      continue;
    dest.getDim(i).setInterleaved(true, 1);
    dest.getDim(i).setInterleavedExternalSize(externalSizes[i]);
  }
  // The identity map keeps the original coordinates of each element, so the move between tiles and
  // slots comes solely from the difference between the two shapes.
  return permute(ctt, PermutationUtils::getIdentityPermutation(shape.getOriginalSizes()), dest,
                 factor);
}

} // namespace vostrine
