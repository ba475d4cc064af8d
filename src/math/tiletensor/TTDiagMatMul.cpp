/*
 * Multiplies a matrix tile tensor, stored by diagonals, by an encrypted vector tile tensor.
 * computeMatrixVectorMultiplication validates the operands, derives the result's shape, adds up
 * products of rotated vector tiles and diagonal tiles, then relinearizes, rescales and sums inside
 * the tiles. getTerms lists those products and runOnEngine hands them to LinearTransform, with
 * DiagonalProductOperands giving access to the tiles, once for the whole vector or once per slice
 * of its first dim. computeMatVecBabySteps instead adds one giant step's products from baby steps
 * given by its caller.
 */
#include "math/tiletensor/TTDiagMatMul.h"

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/utils/InternalFlags.h"
#include "hebase/utils/TimerSection.h"
#include "hebase/utils/parallel/ParallelUtils.h"
#include "math/TensorIterator.h"
#include "math/linear/LinearOperands.h"
#include "math/linear/LinearSchedule.h"
#include "math/linear/LinearTransform.h"
#include "math/linear/RotationKeySwitches.h"
#include "math/tiletensor/CTileTensor.h"

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace vostrine {

using std::to_string;

namespace {

const std::string PREFIX =
    "Attempting to perform matrix-vector multiplication using diagonal packing: ";

/// The flat index (first dim fastest) in a grid of the given sizes of the
/// coordinates, taken as 0 where the grid has size 1.
int projectedFlat(const std::vector<int>& coords, const std::vector<int>& sizes)
{
  int flat = 0;
  int stride = 1;
  for (size_t d = 0; d < sizes.size(); ++d) {
    // A dim of size 1 serves every coordinate, which is how one tile is shared across a batch.
    // Coordinates (2,1,3) in a grid of (4,1,5) give 2 + 3 * 4 = 14.
    if (sizes[d] > 1)
      flat += coords[d] * stride;
    stride *= sizes[d];
  }
  return flat;
}

/// A matrix tile, made on demand when lazy and released with this object.
class MatrixTile
{
public:
  // A lazy tile is owned here; otherwise tile points into the matrix, which must then outlive this
  // object.
  MatrixTile(const TileTensor& matrix, int index, bool lazy)
  {
    if (lazy) {
      owned = matrix.getTileByFlatIndexLazy(index, {});
      tile = owned.get();
    } else
      tile = &matrix.getTileByFlatIndex(index);
  }
  const Tile& get() const { return *tile; }

private:
  std::unique_ptr<Tile> owned;
  const Tile* tile;
};

bool isLazyUnpacked(const TileTensor& t) { return t.getLazyMode() != NONE && !t.getIsPacked(); }

/// target := target + t, or t when target is empty.
void accumulate(CTile& target, CTile&& t)
{
  if (target.isEmpty())
    target = std::move(t);
  else
    target.add(t);
}

/// The product as a linear transform: the vector's tiles are the sources,
/// the result's tiles the destinations, and the matrix's diagonal tiles the
/// masks, stored shifted for the baby steps of stride B * R.
class DiagonalProductOperands : public LinearOperands
{
public:
  DiagonalProductOperands(const CTileTensor& vector,
                          const TileTensor& matrix,
                          CTileTensor& result,
                          bool lazy)
      : vector(vector), matrix(matrix), result(result), lazy(lazy),
        locks(result.getShape().getNumUsedTiles())
  {}

  const CTile& source(int index) const override { return vector.getTileByFlatIndex(index); }

  // The diagonals are stored shifted for their giant step already.
  void multiply(CTile& tile, int mask, int) const override
  {
    const MatrixTile m(matrix, mask, lazy);
    tile.multiplyTileRaw(m.get());
  }

  // An encrypted matrix has no plain mask. A tile the matrix holds is passed by reference, while
  // one made on demand is handed over together with its ownership.
  std::optional<LinearMask> plainMask(int mask, int, int) const override
  {
    if (matrix.isEncrypted())
      return std::nullopt;
    if (!lazy) {
      const auto* kept = dynamic_cast<const PTile*>(&matrix.getTileByFlatIndex(mask));
      return kept ? std::optional<LinearMask>(LinearMask(*kept)) : std::nullopt;
    }
    std::unique_ptr<Tile> made = matrix.getTileByFlatIndexLazy(mask, {});
    if (dynamic_cast<PTile*>(made.get()) == nullptr)
      return std::nullopt;
    return LinearMask(std::unique_ptr<const PTile>(static_cast<PTile*>(made.release())));
  }

  void deliver(int destination, CTile&& contribution, bool) override
  {
    // One lock per result tile: contributions to the same tile take turns, those to different
    // tiles do not wait for each other.
    std::lock_guard<std::mutex> lock(locks.at(destination));
    accumulate(result.getTileByFlatIndexImpl(destination), std::move(contribution));
  }

  bool productsAreRaw() const override { return matrix.isEncrypted(); }

  // Tiles encoded on demand are made one at a time.
  bool concurrent() const override { return !lazy; }

private:
  const CTileTensor& vector;
  const TileTensor& matrix;
  CTileTensor& result;
  bool lazy;
  std::vector<std::mutex> locks;
};

} // namespace

TTDiagMatMul::TTDiagMatMul(const TTShape& matrixShape) : diag(matrixShape) {}

void TTDiagMatMul::validate(const TileTensor& matrix, const CTileTensor& vector) const
{
  vector.validatePacked();
  vector.getHeContext().validateSameContext(matrix.getHeContext());
  const TTShape& m = matrix.getShape();
  const TTShape& v = vector.getShape();
  if (m != diag.getShape())
    throw std::runtime_error("Internal error: TTDiagUtils should be initialized with the matrix's "
                             "shape. It was initialized with shape " +
                             diag.getShape().toString() + " and the matrix has shape " +
                             m.toString());
  // Tiles are read from a packed matrix or encoded on demand from a lazy plaintext.
  if (!(matrix.getLazyMode() == LAZY_ENCODING && !matrix.isEncrypted()))
    matrix.validatePacked();
  if (v.isDiagonalized())
    v.reportError(PREFIX + "Vector is expected to be not diagonalized", -1);
  const int n = m.getNumDims();
  if (v.getNumDims() != n - 1)
    v.reportError(PREFIX + "Vector's shape is expected to have one less dimensions than the "
                           "matrix. Expecting " +
                      to_string(n - 1) + " dims.",
                  -1);
  const int blockSize = diag.getTileSize0() * diag.getTileSize1();
  if (v.getDim(0).getTileSize() != blockSize)
    v.reportError(PREFIX + "Tile size of vector's first dimension is expected to be matrix "
                           "tileSize[0]*tileSize[1], " +
                      to_string(blockSize),
                  0);
  // Matrix dim 0 is the one summed over, so it must match the vector's dim 0; matrix dim 1 remains
  // as a dim of the result.
  if (v.getDim(0).getOriginalSize() != m.getDim(0).getOriginalSize())
    v.reportError(PREFIX + "Original size vector's first dimension is expected to match "
                           "matrice's first dimension original size: " +
                      to_string(m.getDim(0).getOriginalSize()),
                  0);
  const int p = v.getComplexPackedDim();
  const int q = m.getComplexPackedDim();
  // Packed in dim 0 in both, a slot holds a + ib and c + id, whose product
  // has the real part ac - bd. The sum of ac + bd is the real part of
  // z = sum conj(v) m, and (z + conj(z)) / 2 needs a scalar product: one
  // chain index more than every other layout.
  if (p == 0 && q == 0)
    v.reportError(PREFIX + "Complex packing of dimension 0 in both matrix and vector is not "
                           "supported: it would cost one more chain index than the other "
                           "layouts",
                  -1);
  // At most one operand may be complex packed, and not in the summed dim. A slot then multiplies a
  // + ib by a real c, giving ac + ibc, so the two parts stay apart through the sum.
  const bool complexOk = (p == -1 && q == -1) || (p >= 1 && q == -1) || (p == -1 && q >= 1);
  if (!complexOk)
    v.reportError(PREFIX + "Mismatched complex packing in matrix " + m.toString() +
                      " and vector. We allow to complex pack dimension 0 in both, or any other "
                      "dimension in one of them",
                  -1);
  if (n > 2)
    m.getSubShape(2, n).assertCompatible(v.getSubShape(1, n - 1), MULTIPLICATIVE_ACTION_TYPE,
                                         "Dimension 2..end of matrix vs. dimensions 1..end of "
                                         "vector");
}

// Starts from the matrix's shape, so complex packing of the matrix carries over. Dim l >= 1 of the
// vector corresponds to dim l + 1 here, because the vector has no counterpart of matrix dim 1.
TTShape TTDiagMatMul::getResultShape(const TileTensor& matrix, const CTileTensor& vector) const
{
  const TTShape& v = vector.getShape();
  const int p = v.getComplexPackedDim();
  TTShape s = matrix.getShape();
  s.setDiagonalized(false);
  if (p > 0)
    s.getDim(p + 1).setIsComplexPacked(true);
  // Dim 0 shrinks to a single tile, as the products of all vector tiles along it are added
  // together; sumInTilesOverDim(0) later sums the entries left inside that tile.
  s.getDim(0).setOriginalSize(s.getDim(0).getTileSize(), false);
  for (int l = 1; l < v.getNumDims(); ++l)
    s.getDim(l + 1).applyCompatibilityAdjustments(v.getDim(l), MULTIPLICATIVE_ACTION_TYPE);
  return s;
}

// Works in a separate tensor and moves it into result last, so a throw leaves result unchanged,
// and result may be the same object as vector.
void TTDiagMatMul::computeMatrixVectorMultiplication(CTileTensor& result,
                                                     const TileTensor& matrix,
                                                     const CTileTensor& vector) const
{
  TimerSection timer("TTDiagMatMul::computeMatrixVectorMultiplication");
  validate(matrix, vector);
  CTileTensor res(vector.getHeContext(), getResultShape(matrix, vector));
  if (vostrineInternalFlags().diagMatVecGpuOptimized)
    computeMatrixVectorMultiplicationGpuOptimized(res, matrix, vector);
  else
    computeByVectorTiles(res, matrix, vector);
  res.internalSetPacked();
  // Runs on the finished sums rather than on each product: 4 vector tiles along dim 0 with 16
  // diagonals each mean 64 products in a result tile but one rescale here. It precedes the sum
  // over dim 0, whose rotations work on relinearized ciphertexts.
  res.relinearizeAndRescale();
  res.sumInTilesOverDim(0);
  result = std::move(res);
}

// A negative slice takes every vector tile, otherwise just those at that index of dim 0.
std::vector<LinearTerm> TTDiagMatMul::getTerms(const TileTensor& matrix,
                                               const CTileTensor& vector,
                                               const TTShape& resultShape,
                                               int slice) const
{
  const int b = diag.getNumTilesInBlock();
  const int rot = vector.getShape().getRotateOffsetOfDim(0);
  const std::vector<int> vExt = vector.getShape().getExternalSizes();
  const std::vector<int> mExt = matrix.getShape().getExternalSizes();
  const std::vector<int> sExt = resultShape.getExternalSizes();
  std::vector<LinearTerm> terms;
  TensorIterator vIt(vExt, true);
  if (slice >= 0)
    vIt.clamp(0, slice);
  do {
    const std::vector<int> u = vIt.getIndexes();
    const int i = u[0];
    // The result coordinate is pinned to the vector's where both grids have several tiles; where
    // the vector has one tile, it contributes to every coordinate.
    TensorIterator rIt(sExt, true);
    for (size_t l = 1; l < vExt.size(); ++l)
      if (vExt[l] >= 2 && sExt[l + 1] >= 2)
        rIt.clamp(static_cast<int>(l + 1), u[l]);
    do {
      // Each index i of vector dim 0 owns b consecutive matrix tiles along the fastest dim. With b
      // = 4 and i = 2 the diagonals lie 8 to 11 past the projected position and pair with
      // rotations 0, rot, 2 * rot and 3 * rot.
      const int matrixTile = projectedFlat(rIt.getIndexes(), mExt) + b * i;
      // Diagonal d is the vector rotated by d * R times matrix tile d.
      for (int d = 0; d < b; ++d)
        terms.push_back({vIt.getPos(), d * rot, rIt.getPos(), matrixTile + d});
    } while (rIt.next());
  } while (vIt.next());
  return terms;
}

void TTDiagMatMul::runOnEngine(CTileTensor& result,
                               const TileTensor& matrix,
                               const CTileTensor& vector,
                               int slice,
                               bool lazy) const
{
  const HeContext& he = vector.getHeContext();
  // The stride must equal the one the diagonal tiles were shifted for when stored. With 4 baby
  // steps and a rotate offset of 8 it is 32, so diagonal 6, rotated by 48, splits into a giant
  // step of 32 and a baby step of 16.
  const int stride = diag.getNumBabySteps() * vector.getShape().getRotateOffsetOfDim(0);
  const RotationKeySwitches keys(he);
  const LinearSchedule schedule(getTerms(matrix, vector, result.getShape(), slice),
                                he.slotCount(), keys, maxTeamSize(), stride);
  DiagonalProductOperands operands(vector, matrix, result, lazy);
  LinearTransform::run(schedule, operands);
}

void TTDiagMatMul::computeByVectorTiles(CTileTensor& result,
                                        const TileTensor& matrix,
                                        const CTileTensor& vector) const
{
  // Slice -1 puts all vector tiles in one schedule. With lazyGpu even a packed plaintext matrix is
  // read through copies, which PTileTensor moves to the GPU.
  runOnEngine(result, matrix, vector, -1, isLazyUnpacked(matrix) || vostrineInternalFlags().lazyGpu);
}

void TTDiagMatMul::computeMatrixVectorMultiplicationGpuOptimized(CTileTensor& result,
                                                                 const TileTensor& matrix,
                                                                 const CTileTensor& vector) const
{
  // A dim-0 slice of the vector at a time, its tiles' baby steps made once
  // for every matrix position.
  const bool lazy = isLazyUnpacked(matrix) ||
                    (!matrix.isEncrypted() && vostrineInternalFlags().lazyGpu);
  // Each run adds to the tiles left by the earlier ones, because deliver accumulates into result.
  const int e0 = vector.getShape().getExternalSizes()[0];
  for (int i = 0; i < e0; ++i)
    runOnEngine(result, matrix, vector, i, lazy);
}

// Adds to partial the products of one giant step for one index of vector dim 0. babySteps is
// indexed by batch tile, then by baby step. The giant step's rotation is not applied here, so
// products of different giant steps must not share a partial.
void TTDiagMatMul::computeMatVecBabySteps(int giantStep,
                                          int vecTile,
                                          const TensorIterator& matrixIt,
                                          const TileTensor& matrix,
                                          const TileTensor& vector,
                                          const std::vector<std::vector<CTile>>& babySteps,
                                          CTileTensor& partial) const
{
  const int b = diag.getNumTilesInBlock();
  const int numBabySteps = diag.getNumBabySteps();
  const std::vector<int>& m = matrixIt.getIndexes();
  const std::vector<int> mExt = matrix.getShape().getExternalSizes();
  const std::vector<int> sExt = partial.getShape().getExternalSizes();
  // Dims 0 and 1 of the slice are the matrix dims; the rest are the vector's batch dims.
  std::vector<int> sliceExt = vector.getShape().getExternalSizes();
  // A vector grid of (3,5) becomes (1,1,5): dim 0 is fixed by the slice and the inserted 1 lines
  // up with a matrix dim the vector lacks, so result coordinates can index babySteps.
  sliceExt[0] = 1;
  sliceExt.insert(sliceExt.begin(), 1);
  const bool lazy = isLazyUnpacked(matrix) ||
                    (!matrix.isEncrypted() && vostrineInternalFlags().lazyGpu);

  for (int k = 0; k < numBabySteps; ++k) {
    // The last giant step may be partly filled: with b = 10 and 4 baby steps, giant step 2 covers
    // diagonals 8 and 9 and skips 10 and 11.
    const int delta = numBabySteps * giantStep + k;
    if (delta >= b)
      continue;
    // matrixIt gives the position in the other dims and must stand at index 0 of dim 0, since the
    // offset along that dim is added here.
    const MatrixTile tile(matrix, delta + b * vecTile + matrixIt.getPos(), lazy);
    TensorIterator rIt(sExt, true);
    for (size_t l = 0; l < sExt.size(); ++l)
      if (mExt[l] >= 2 && sExt[l] > 1)
        rIt.clamp(static_cast<int>(l), m[l]);
    do {
      // A copy, because the multiplication works in place and the same baby step may serve other
      // products.
      CTile t = babySteps[projectedFlat(rIt.getIndexes(), sliceExt)][k];
      t.multiplyTileRaw(tile.get());
      accumulate(partial.getTileByFlatIndexImpl(rIt.getPos()), std::move(t));
    } while (rIt.next());
  }
}

} // namespace vostrine
