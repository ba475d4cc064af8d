#ifndef VOSTRINE_MATH_TILETENSOR_CTILETENSOR_H
#define VOSTRINE_MATH_TILETENSOR_CTILETENSOR_H

#include "hebase/CTile.h"
#include "math/impl/TileArray.h"
#include "math/tiletensor/TTEncoder.h"
#include "math/tiletensor/TileTensor.h"

#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace vostrine {

class BitwiseEvaluator;
class CTileTensor;
class PTileTensor;
class TTDim;

extern template class TileTensorOf<CTileTensor, CTile>;

/// The encrypted tile tensor: one CTile per cell of the tile grid. Every
/// tensor-level homomorphic operation works on it. Operations change the
/// tensor in place; the const forms named get... return a changed copy, and
/// the forms named ...To apply the operation to their argument with this
/// tensor as the operand. The element-wise operations (and those tile by
/// tile) build their result's tiles aside, each written once from the
/// operands' tiles by the thread that computes it, never copied first: the
/// in-place form takes them when all are done, the get... form returns them
/// without copying this tensor first. A failed operation changes nothing.
///
/// Tile loops run in parallel over the OpenMP threads when shouldParallelize()
/// holds; the copies of a tensor always do. An error inside a tile loop
/// reaches the caller after the loop.
class CTileTensor : public TileTensorOf<CTileTensor, CTile>
{
public:
  /// The tile operation of the element-wise engine, as a CTile member...
  using TileMethod = void (CTile::*)(const Tile&);
  /// ...or as a function of the tile to change and the operand's tile.
  using TileFunction = std::function<void(CTile&, const Tile&)>;
  /// A tile operation's out-of-place form: the result tile of this tensor's
  /// tile and the operand's tile.
  using TileResult = CTile (CTile::*)(const Tile&) const;
  /// A binary member of a BitwiseEvaluator applied to tile pairs.
  using BitwiseMethod = CTile (BitwiseEvaluator::*)(const CTile&, const CTile&) const;

  // ===== Construction, record, lazy loading =====

  /// Unpacked, empty shape, no tiles.
  explicit CTileTensor(const HeContext& he);
  /// Unpacked; one empty tile per cell of the shape's external sizes (the
  /// shape must be complete).
  CTileTensor(const HeContext& he, const TTShape& shape);
  /// Copies every tile (in parallel).
  CTileTensor(const CTileTensor& src);
  /// Takes the tiles and the lazy load file; the source keeps its other
  /// fields and holds no tiles.
  CTileTensor(CTileTensor&& src);
  CTileTensor& operator=(const CTileTensor& src);
  CTileTensor& operator=(CTileTensor&& src);
  ~CTileTensor() override;

  /// Checks that the shape describes one tile without duplicated slots and
  /// completes incomplete dimensions to their tile size.
  static void verifyAndCompleteTileShape(TTShape& shape);
  /// A packed one-tile tensor of a copy of the shape, completed.
  static CTileTensor createSingleTile(const HeContext& he, const TTShape& shape, const CTile& tile);
  /// A packed tensor of a complete shape from its tiles in flat order.
  static CTileTensor internalCreateFromCTileVector(const HeContext& he,
                                                   const TTShape& shape,
                                                   const std::vector<CTile>& tiles);
  /// Marks a tensor whose tiles an operation has filled as packed; it must
  /// not be packed yet.
  void internalSetPacked();

  // Saveable
  int getContextId() const override;
  std::string getClassNameImpl() const override { return "CTileTensor"; }
  void saveImpl(std::ostream& out) const override;
  /// A refused or failed record leaves the tensor as it was.
  void loadImpl(std::istream& in) override;

  /// A copy of tile i moved to the GPU; needs the lazyGpu internal flag and
  /// no masks.
  std::unique_ptr<Tile> getTileByFlatIndexLazy(int i, const std::vector<int>& masks) const override;

  bool isEncrypted() const override { return true; }

  /// LAZY_LOADING only: with save, writes the tiles to the lazy load file (or
  /// simulates it on a data-less context); then drops them.
  void sleep(bool save) override;
  /// LAZY_LOADING only: reads the tiles back from the lazy load file.
  void wakeup() override;

  // ===== Printing and integrity =====

  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;
  /// 1.0 when not packed; otherwise the largest difference of the decrypted
  /// slots from what the shape says they hold.
  double assertIntegrity(double epsilon) const override;

  // ===== Element-wise binary operations =====

  /// Refuses an unpacked receiver, an operand neither packed nor lazy, and
  /// incompatible shapes (naming both shapes, the first dimension that does
  /// not fit and why).
  void validateActionValidity(const TileTensor& other, ActionType action) const;
  /// Whether tile loops run in parallel: not on the GPU, and at least two
  /// tiles held. The tensor must be packed.
  bool shouldParallelize() const;
  bool shouldBootstrap() const;
  void handleAutomaticBs();
  /// Empty, or a bootstrapped copy of other to use in its place.
  std::shared_ptr<CTileTensor> handleAutomaticBs(const CTileTensor& other);

  void add(const CTileTensor& other);
  void addRaw(const CTileTensor& other);
  void sub(const CTileTensor& other);
  void subTileTensor(const TileTensor& other);
  void subRaw(const CTileTensor& other);
  void multiply(const CTileTensor& other);
  void multiplyRaw(const CTileTensor& other);
  void addPlain(const PTileTensor& other);
  void addPlainRaw(const PTileTensor& other);
  void subPlain(const PTileTensor& other);
  void subPlainRaw(const PTileTensor& other);
  void multiplyPlain(const PTileTensor& other);
  void multiplyPlainRaw(const PTileTensor& other);

  CTileTensor getMultiply(const CTileTensor& other) const override;
  CTileTensor getMultiplyRaw(const CTileTensor& other) const override;
  CTileTensor getAdd(const CTileTensor& other) const override;
  void addTo(CTileTensor& other) const override;
  void addToRaw(CTileTensor& other) const override;
  void subFrom(CTileTensor& other) const override;
  void subFromRaw(CTileTensor& other) const override;
  void multiplyTo(CTileTensor& other) const override;
  void multiplyToRaw(CTileTensor& other) const override;
  CTileTensor getAddRaw(const CTileTensor& other) const override;

  // ===== Multiply and sum over a dimension =====

  void multiplyAndSum(const CTileTensor& other, int dim);
  void multiplyPlainAndSum(const PTileTensor& other, int dim);
  CTileTensor getMultiplyAndSum(const CTileTensor& other, int dim) const override;
  void multiplyAndSumTo(CTileTensor& other, int dim) const override;
  virtual CTileTensor getMultiplyPlainAndSum(const PTileTensor& other, int dim) const;

  // ===== Scalar and unary operations =====

  void conjugate();
  void multiplyScalarRaw(double value);
  void multiplyScalar(int value);
  void multiplyScalar(double value);
  void addScalar(double value, bool mask);
  void square();
  void squareRaw();
  void negate();
  void relinearize();
  void rescale();
  void relinearizeAndRescale();
  /// This tensor's layout and chain index, value in the used slots, 0 in the
  /// unused ones.
  PTileTensor getPlainScalarMask(double value) const;
  /// The tile spread over this tensor's layout, masked by its used slots.
  CTileTensor duplicateAndMaskTile(const CTile& tile) const;

  // ===== Chain index, re-encryption, bootstrapping =====

  void reduceChainIndex();
  void setChainIndex(int chainIndex);
  void setChainIndex(const CTileTensor& other);
  void adjustChainIndex(int chainIndex);
  void fakeBootstrap();
  void alignChainIndexes();
  double getScale() const;
  int getSize() const;
  void reEncrypt();
  void bootstrap();
  /// Refuses, with std::invalid_argument, an operation whose products need
  /// this tensor at chain index needed or above when it is lower: checked
  /// before any tile changes, in place of the backend's failure deep inside
  /// the tile loop. The message names both chain indexes.
  void validateChainIndexAtLeast(int needed, const std::string& operation) const;

  // ===== Copying forms, convolution, slicing =====

  CTileTensor getSub(const CTileTensor& other) const;
  CTileTensor getSubTileTensor(const TileTensor& other) const;
  CTileTensor getSubRaw(const CTileTensor& other) const;
  CTileTensor getAddPlain(const PTileTensor& other) const;
  CTileTensor getAddPlainRaw(const PTileTensor& other) const;
  CTileTensor getSubPlain(const PTileTensor& other) const;
  CTileTensor getSubPlainRaw(const PTileTensor& other) const;
  CTileTensor getMultiplyPlain(const PTileTensor& other) const;
  CTileTensor getMultiplyPlainRaw(const PTileTensor& other) const;
  CTileTensor getAddScalar(double value) const;
  CTileTensor getMultiplyScalar(double value) const;
  CTileTensor getSquare() const;
  CTileTensor getSquareRaw() const;
  CTileTensor getRelinearize() const;
  CTileTensor getRescale() const;
  CTileTensor getConjugate() const;
  CTileTensor getSumOverDim(int dim) const;
  CTileTensor getSumTilesOverDim(int dim) const;
  CTileTensor getSumInTilesOverDim(int dim) const;
  CTileTensor getMultiplyImaginaryUnit() const;
  CTileTensor getDuplicateOverDim(int dim) const;
  CTileTensor getFlatten(int startDim, int endDim) const;
  CTileTensor getClearUnknowns() const;
  CTileTensor getReduceChainIndex() const;
  CTileTensor getSetChainIndex(const CTileTensor& other) const;
  CTileTensor getSetChainIndex(int chainIndex) const;

  /// biases may be null.
  CTileTensor getConvolution(const CTileTensor& filters,
                             const CTileTensor* biases,
                             int strideRows,
                             int strideCols) const;

  /// Whether the unused slots of dim hold unknown values after the slice
  /// [startIndex, startIndex + sliceDepth) is cut from it.
  static bool computeUnknownFlagAfterSlice(int startIndex, int sliceDepth, const TTDim& dim);
  /// Elements startIndex .. startIndex + sliceDepth - 1 of dim (negative dim
  /// counts from the end), by moving and rotating whole tiles.
  CTileTensor getSlice(int dim, int startIndex, int sliceDepth) const;

  // ===== Reductions and duplication over a dimension =====

  void sumOverDim(int dim);
  void sumTilesOverDim(int dim);
  void sumInTilesOverDim(int dim);
  void sumOrDuplicateOverDim(int dim, int origSize, bool duplicate);
  void multiplyOverDim(int dim);
  void multiplyTilesOverDim(int dim);
  void multiplyImaginaryUnit();
  void duplicateOverDim(int dim);

  // ===== Reshaping of the layout =====

  void clearUnknowns();
  /// A shape with the same number of used tiles; tiles keep their flat index.
  void internalChangeMetadata(const TTShape& newShape);
  void flatten(int startDim, int endDim);
  void flattenFullDims(int startDim, int endDim);
  void reorderDims(const std::vector<int>& dimOrder);
  /// -1 appends.
  void addDim(int index);
  void removeDim(int index);
  void setDimInterleaved(int dim, bool interleaved);
  void resizeOriginalDim(int dim, int newSize);

  // ===== Combining =====

  static CTileTensor combineAlongDim(const std::vector<CTileTensor>& tensors, int dim);
  static CTileTensor combine(std::vector<std::vector<std::vector<CTileTensor>>> cts);

  // ===== Rotations along a dimension =====

  bool isRealRotate(int dim) const;
  void rotateTilesAlongDim(int dim, int k);
  void prepareRotateOffsets(TileArray<int>& tileOffsets,
                            TileArray<int>& rotOffsets,
                            int dim,
                            int rot);
  void doRotations(const TileArray<int>& tileOffsets, const TileArray<int>& rotOffsets);
  void pseudoRotateAlongInterleavedDim(int dim, int rot, bool isReal);
  void pseudoRotateAlongDim(int dim, int rot, bool isReal);
  CTileTensor getPseudoRotateAlongDim(int dim, int rot, bool isReal) const;
  void rotateAlongDim(int dim, int rot);

  // ===== Matrix multiplication, bitwise methods =====

  CTileTensor getMatrixMultiplication(const TileTensor& other, int sumDim) const;
  void applyBitwiseMethod(const CTileTensor& other,
                          const BitwiseEvaluator& evaluator,
                          BitwiseMethod method,
                          ActionType actionType);

protected:
  /// Applies exactly one of method and func to every result tile paired
  /// with the operand's tile, broadcasting dimensions of external size 1.
  void binaryOperation(const TileTensor& other,
                       ActionType action,
                       TileMethod method,
                       const TileFunction& func);
  /// binaryOperation followed by the sum of the result tiles along dim.
  void binaryOperationAndSum(const TileTensor& other,
                             ActionType action,
                             TileMethod method,
                             const TileFunction& func,
                             int dim);

private:
  // ----- Rotations -----

  /// pseudoRotateAlongDim. Where values move into unused slots that the shape
  /// holds zero, markFilledSlots flags dims unknown to cover them (or refuses
  /// the move when no flag can); false leaves the shape as it is, for callers
  /// that clear those slots afterwards themselves (the sort along a dim).
  void pseudoRotate(int dim, int rot, bool isReal, bool markFilledSlots);
  /// pseudoRotateAlongInterleavedDim, with markFilledSlots as above.
  void moveAlongDim(int dim, int rot, bool isReal, bool markFilledSlots);
  /// The tile moves of that rotation alone.
  void moveTilesAlongDim(int dim, int rot);
  /// Where moveTilesAlongDim takes every tile, and the slots it rotates it
  /// by, as prepareRotateOffsets gives them.
  void tileMovesAlongDim(TileArray<int>& tileOffsets, TileArray<int>& rotOffsets, int dim, int rot);

  // ----- Results built aside: in-place forms take them, get... forms return them -----

  /// The shape and the tiles of an operation's result.
  struct Result
  {
    TTShape shape;
    TileArray<CTile> tiles;
  };

  /// A tensor of this one's fields with the result's shape and tiles.
  CTileTensor withTiles(Result&& result) const;
  /// Takes the shape and the tiles of a result computed from this tensor.
  void takeResult(Result&& result);
  /// Counts the copy of this tensor's tiles that a get... form made before
  /// its in-place form changed it (see AbstractCiphertext::countCopy).
  void countCopyOfTiles() const;
  /// The result of the element-wise engine with a tile operation's
  /// out-of-place form (see binaryOperation).
  Result elementwiseResult(const TileTensor& other, ActionType action, TileResult result) const;
  /// A ciphertext operation in place, and the one that takes it back.
  using CipherOp = void (AbstractCiphertext::*)(const AbstractCiphertext&);
  /// this op= other, in place: written into this tensor's own tiles when
  /// every tile pair is sure to succeed (AbstractCiphertext::addsInPlaceSafely),
  /// otherwise with the tiles of result built aside and taken once all are
  /// done.
  void addInPlace(const CTileTensor& other, CipherOp op, CipherOp inverse, TileResult result);
  /// The in-place path of addInPlace, for a result of the given tile
  /// extents; false, with this tensor as it was, where it does not apply.
  bool addedIntoOwnTiles(const CTileTensor& other,
                         const std::vector<int>& extents,
                         CipherOp op,
                         CipherOp inverse);
  /// The shape of an element-wise result with other, which is checked.
  TTShape elementwiseShape(const TileTensor& other, ActionType action) const;
  /// The element-wise product with a ciphertext or plaintext tensor,
  /// automatic bootstrapping included.
  Result productResult(const CTileTensor& other, TileResult result) const;
  Result plainProductResult(const PTileTensor& other, TileResult result) const;
  /// The product with other summed over dim, as multiplyPlainAndSum leaves
  /// it in this tensor.
  Result plainProductSumResult(const PTileTensor& other, int dim) const;
  /// The product with other summed over dim, as multiplyAndSum leaves it in
  /// this tensor.
  Result productSumResult(const CTileTensor& other, int dim) const;
  /// result(tile) of each tile, with the given shape; the tensor must be
  /// packed.
  Result tileByTileResult(const TTShape& resultShape,
                          const std::function<CTile(const CTile&)>& result) const;
  /// Each tile squared (raw: without relinearising and rescaling),
  /// automatic bootstrapping included.
  Result squareResult(bool raw) const;
  /// getPlainScalarMask, its tiles of equal slots holding their plaintext as
  /// equalTiles says (SHARED: a mask only to be read).
  PTileTensor scalarMask(double value, TTEncoder::EqualTiles equalTiles) const;
  /// multiplyScalar(double) and addScalar(double, bool).
  Result scalarProductResult(double value) const;
  Result scalarSumResult(double value, bool mask) const;

  /// Classes that build or rearrange tile grids directly.
  friend class TTEncoder;
  friend class TTConvolution;
  friend class TTPermutator;
  friend class TTRemapOps;
  friend class TTFunctionEvaluator;
  friend class MinMaxEvaluator;
};

} // namespace vostrine

#endif
