#ifndef VOSTRINE_MATH_TILETENSOR_PTILETENSOR_H
#define VOSTRINE_MATH_TILETENSOR_PTILETENSOR_H

#include "hebase/PTile.h"
#include "math/impl/TileArray.h"
#include "math/tiletensor/TileTensor.h"

#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace vostrine {

class ComplexTensor;
class DoubleTensor;
class PTileTensor;
class TextBox;
class TTTileMapping;

extern template class TileTensorOf<PTileTensor, PTile>;

/// The plaintext tile tensor: one PTile per cell of the tile grid. Besides
/// encoded tiles it may keep the raw values it was built from and encode its
/// tiles only when needed (LAZY_ENCODING), or keep its tiles in a file while
/// asleep (LAZY_LOADING). It is the plain operand of the ciphertext-by-
/// plaintext operations of CTileTensor.
class PTileTensor : public TileTensorOf<PTileTensor, PTile>
{
public:
  /// Unpacked, empty shape, no tiles.
  explicit PTileTensor(const HeContext& he);
  /// Unpacked; one empty tile per cell of the shape's external sizes (the
  /// shape must be complete).
  PTileTensor(const HeContext& he, const TTShape& shape);
  /// Copies the tiles (in parallel) and the kept raw values.
  PTileTensor(const PTileTensor& src);
  /// Takes the tiles, raw values and lazy load file; the source keeps its
  /// other fields.
  PTileTensor(PTileTensor&& src);
  PTileTensor& operator=(const PTileTensor& src);
  PTileTensor& operator=(PTileTensor&& src);
  ~PTileTensor() override;

  /// A packed tensor of a complete shape from its tiles in flat order.
  static PTileTensor internalCreateFromPTileVector(const HeContext& he,
                                                   const TTShape& shape,
                                                   const std::vector<PTile>& tiles);

  // Saveable
  int getContextId() const override;
  std::string getClassNameImpl() const override { return "PTileTensor"; }
  void saveImpl(std::ostream& out) const override;
  /// A refused or failed record leaves the tensor as it was.
  void loadImpl(std::istream& in) override;

  /// Packed: a copy of tile i moved to the GPU (needs the lazyGpu internal
  /// flag, no masks). Lazily encoded and unpacked: tile i encoded from the
  /// kept raw values, each slot multiplied by its mask entry.
  std::unique_ptr<Tile> getTileByFlatIndexLazy(int i, const std::vector<int>& mask) const override;

  // Operations with a ciphertext tensor: this tensor is the plain operand.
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
  CTileTensor getMultiplyAndSum(const CTileTensor& other, int dim) const override;
  void multiplyAndSumTo(CTileTensor& other, int dim) const override;

  // Raw data kept for lazy encoding
  /// Refuses real data while complex data is kept.
  void setRawData(const DoubleTensor& values);
  /// Refuses complex data while real data is kept.
  void setRawDataComplex(const ComplexTensor& values);
  /// Drops both kinds; keeps the preprocessed shape and the tile mapping.
  void clearRawData();
  const DoubleTensor* getRawData() const { return rawData.get(); }
  const ComplexTensor* getRawDataComplex() const { return rawDataComplex.get(); }
  const TTShape& getPreprocessedShape() const { return preprocessedShape; }
  bool getIsComplex() const { return isComplex; }
  int getValsId() const { return valsId; }
  const std::shared_ptr<const TTTileMapping>& getTileMapping() const { return tileMapping; }

  // Chain index
  /// A lazy tensor records the chain index for its next wake-up; a packed
  /// tensor also sets it on every tile.
  void setChainIndex(int chainIndex);
  void setChainIndex(const PTileTensor& other);
  void reduceChainIndex();
  PTileTensor getReduceChainIndex() const;
  PTileTensor getSetChainIndex(int chainIndex) const;
  PTileTensor getSetChainIndex(const PTileTensor& other) const;

  bool isEncrypted() const override { return false; }

  // Lazy cycle
  void wakeup() override;
  void sleep(bool save) override;

  // Layout
  /// Elements startIndex .. startIndex + sliceDepth - 1 of dim (negative dim
  /// counts from the end) by selecting whole tiles; the tensor must be packed.
  PTileTensor getSlice(int dim, int startIndex, int sliceDepth) const;

  // Printing and integrity
  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;
  /// The decoded logical content, and on request the tiles.
  void debugPrintContent(std::ostream& out) const;
  bool printTilesAsBoxed() const;
  TextBox getTileAsBox(int flatIndex) const;
  /// Whether it printed the tile grid as rows of boxes.
  bool debugPrintTileArray(std::ostream& out) const;
  /// 0 when not packed; otherwise the largest difference of the slots from
  /// what the shape says they hold (std::runtime_error beyond epsilon).
  double assertIntegrity(double epsilon) const override;

private:
  friend class TTEncoder;

  std::unique_ptr<DoubleTensor> rawData;
  std::unique_ptr<ComplexTensor> rawDataComplex;
  TTShape preprocessedShape;
  bool isComplex = false;
  int valsId = -1;
  std::shared_ptr<const TTTileMapping> tileMapping;

  /// Every field but the base ones, from src.
  void copyOwnFields(const PTileTensor& src);
  /// The id a circuit-recording context gives new raw data.
  void takeValsIdFromCircuit();
};

} // namespace vostrine

#endif
