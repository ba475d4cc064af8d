#ifndef VOSTRINE_MATH_TILETENSOR_TILETENSOR_H
#define VOSTRINE_MATH_TILETENSOR_TILETENSOR_H

#include "hebase/DeviceType.h"
#include "hebase/utils/Saveable.h"
#include "math/impl/TileArray.h"
#include "math/shape/TTShape.h"
#include "math/tiletensor/LazyMode.h"

#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace vostrine {

class HeContext;
class Tile;
class CTileTensor;
class PTileTensor;
class TensorIterator;

/// The common base of CTileTensor and PTileTensor: a tensor of any order laid
/// out by a TTShape over a grid of tiles (flat tile indices count column-major
/// over the shape's external sizes, the first dimension fastest).
///
/// It holds the context, the shape, whether the tiles hold content, and the
/// lazy state. In LAZY_LOADING a sleeping tensor keeps its tiles in its lazy
/// load file. A tensor writes that file only while no copy of it refers to the
/// same file; otherwise sleeping picks a fresh file under the temporary
/// directory, which is removed when the last tensor referring to it goes.
/// Files named by the caller (setLazyLoadFile) are never removed here.
class TileTensor : public Saveable
{
public:
  /// The longest lazy load file name a record may hold (stored length).
  static constexpr int MAX_LAZY_LOAD_FILE_LENGTH = 10240;
  /// The most tiles a loaded record may describe.
  static constexpr int MAX_LOADED_TILES = 1 << 20;

  /// Why tiles laid out by shape cannot be tiles of a context of slotCount
  /// slots (they hold another number of slots); empty when they can. Encoding
  /// and every load of a tile tensor refuse such a shape alike.
  static std::string describeTileSlotMismatch(const TTShape& shape, int slotCount);
  /// Why no context can hold a tile tensor of this loaded shape: more than
  /// MAX_LOADED_TILES tiles, or tiles of more slots than a loaded context may
  /// have; empty when some context can. A shape without dimensions fits.
  static std::string describeLoadedShapeExcess(const TTShape& shape);
  /// describeLoadedShapeExcess, then describeTileSlotMismatch against he.
  static std::string describeLoadedShapeMisfit(const HeContext& he, const TTShape& shape);

  ~TileTensor() override;

  // ----- Saved record -----

  /// Shape, packed flag, lazy mode, lazy chain index, lazy load file.
  void saveImpl(std::ostream& out) const override;
  /// Reads and checks the base record; a refused record changes nothing.
  void loadImpl(std::istream& in) override;
  /// An uninitialised context has no slots to check a record against: it
  /// is refused before the header is read.
  void validateLoadTarget() const override;

  // ----- Tile access -----

  virtual std::vector<size_t> getTileStrides() const = 0;
  virtual Tile& getTileByFlatIndexImpl(int i) = 0;
  virtual Tile& getTileAt(const std::vector<int>& inds) = 0;
  virtual const Tile& getTileByFlatIndex(int i) const = 0;
  /// A new tile for flat index i, owned by the caller, for tensors whose
  /// tiles are produced on demand.
  virtual std::unique_ptr<Tile> getTileByFlatIndexLazy(int i,
                                                       const std::vector<int>& mask) const = 0;

  // ----- Operations with a ciphertext tensor -----
  // In a PTileTensor this tensor is the plain operand and the argument the
  // encrypted one.

  virtual CTileTensor getMultiply(const CTileTensor& other) const = 0;
  virtual CTileTensor getMultiplyRaw(const CTileTensor& other) const = 0;
  virtual CTileTensor getAdd(const CTileTensor& other) const = 0;
  /// other := other + this
  virtual void addTo(CTileTensor& other) const = 0;
  virtual void addToRaw(CTileTensor& other) const = 0;
  /// other := other - this
  virtual void subFrom(CTileTensor& other) const = 0;
  virtual void subFromRaw(CTileTensor& other) const = 0;
  /// other := other * this
  virtual void multiplyTo(CTileTensor& other) const = 0;
  virtual void multiplyToRaw(CTileTensor& other) const = 0;
  virtual CTileTensor getAddRaw(const CTileTensor& other) const = 0;
  virtual double assertIntegrity(double epsilon) const = 0;
  virtual CTileTensor getMultiplyAndSum(const CTileTensor& other, int dim) const = 0;
  virtual void multiplyAndSumTo(CTileTensor& other, int dim) const = 0;

  // ----- Chain index, device, lazy cycle -----

  /// The lazy chain index of a sleeping lazy tensor, otherwise that of the
  /// tiles (tile 0).
  virtual int getChainIndex() const = 0;
  /// Moves every used tile; a tensor in lazy mode NONE must be packed.
  virtual void toDevice(DeviceType type, int deviceId);
  /// The device of tile 0; the tensor must be packed.
  virtual Device getCurrentDevice() const;
  virtual void wakeup() = 0;
  virtual void sleep(bool save) = 0;
  virtual bool isEncrypted() const = 0;

  // ----- Queries -----

  const HeContext& getHeContext() const { return *he; }
  const TTShape& getShape() const { return shape; }
  bool getIsPacked() const { return isPacked; }
  LazyMode getLazyMode() const { return lazyMode; }
  int getLazyChainIndex() const { return lazyChainIndex; }
  const std::string& getLazyLoadFile() const { return lazyLoadFile; }
  /// In a lazy mode and without tiles.
  bool isSleeping() const { return lazyMode != NONE && !isPacked; }

  /// std::runtime_error "This tile tensor has not been packed" unless packed;
  /// then validates the shape.
  void validatePacked() const;
  /// The shape's tile count; in lazy mode NONE the tensor must be packed.
  int getNumUsedTiles() const;
  /// An iterator over the external sizes, first dimension fastest.
  TensorIterator getExternalIterator() const;
  /// -1 when not packed or when the tiles cannot tell.
  int64_t getEstimatedMemoryUsageBytes() const;

  // ----- Lazy settings (no checks) -----

  void setLazyMode(LazyMode mode) { lazyMode = mode; }
  void setLazyChainIndex(int chainIndex) { lazyChainIndex = chainIndex; }
  /// The file this tensor writes when it sleeps.
  void setLazyLoadFile(const std::string& fileName);

  // ----- Shape metadata -----

  /// Reads the same tiles as a dimension of another original size.
  void reinterpretOriginalSize(int dim, int newOriginalSize);
  void setDimUnknown(int dim);
  /// The flat index of tile indices; missing trailing indices are allowed for
  /// dimensions of external size 1.
  int64_t tileIndsToFlatInd(const std::vector<int>& inds) const;

  // ----- Printing -----

  /// One line: kind, lazy state, shape, tiles, chain index, memory, device.
  void printInfo(const std::string& title = "", std::ostream& out = std::cout) const;
  static void printTtInfo(const std::shared_ptr<const TileTensor>& tensor,
                          const std::string& title = "",
                          std::ostream& out = std::cout);

protected:
  /// The file guard shared by copies that refer to one lazy load file.
  struct LazyFileGuard;

  const HeContext* he;
  bool isPacked = false;
  TTShape shape;
  LazyMode lazyMode = NONE;
  int lazyChainIndex = -1;
  std::string lazyLoadFile;
  /// Shared by this tensor and its copies; null for a name read from a record.
  std::shared_ptr<LazyFileGuard> lazyFileGuard;

  explicit TileTensor(const HeContext& he);
  TileTensor(const HeContext& he, const TTShape& shape);
  TileTensor(const TileTensor& src) = default;
  TileTensor(TileTensor&& src) = default;
  TileTensor& operator=(const TileTensor& src) = default;
  TileTensor& operator=(TileTensor&& src) = default;

  /// The base record, read and checked (its shape against this tensor's
  /// context too) before anything is changed.
  struct BaseRecord
  {
    TTShape shape;
    bool isPacked = false;
    LazyMode lazyMode = NONE;
    int lazyChainIndex = -1;
    std::string lazyLoadFile;
  };
  BaseRecord readBaseRecord(std::istream& in) const;
  /// Refuses a record: std::runtime_error "Input stream is corrupt: " + what.
  [[noreturn]] static void corrupt(const std::string& what);
  /// Takes the record's fields; the name read from a record is not this
  /// tensor's own to write.
  void applyBaseRecord(BaseRecord&& record);

  /// The file a sleep with save writes: the current one when this tensor may
  /// write it, else a fresh file under the temporary directory (then guard
  /// receives its new guard). The current name must not be empty.
  std::string lazyFileToWrite(std::shared_ptr<LazyFileGuard>& guard) const;

  /// The simulated save and load of a sleeping tensor on a data-less context:
  /// only the operation counts change (and the packed flag).
  void fakeSaveToFile();
  void fakeLoadFromFile();

  /// The head line of debugPrint: kind, title, shape and lazy state.
  void printHead(std::ostream& out, const std::string& kind, const std::string& title) const;
  /// Each tile's indices and its debugPrint (VERBOSITY_EXTRA_DETAILED passes
  /// on to the tiles, any other verbosity becomes VERBOSITY_REGULAR).
  void printTiles(Verbosity verbosity, std::ostream& out) const;
};

/// The tile grid of CTileTensor (Derived, with TileT = CTile) and of
/// PTileTensor (TileT = PTile): construction and copies, tile access, the
/// saved tiles and the sleep of a lazily loaded tensor.
template <typename Derived, typename TileT>
class TileTensorOf : public TileTensor
{
public:
  using TileType = TileT;

  ~TileTensorOf() override;

  // Tile access (no packed check; indices are checked against the tiles held)
  std::vector<size_t> getTileStrides() const override;
  TileT& getTileByFlatIndexImpl(int i) override;
  const TileT& getTileByFlatIndex(int i) const override;
  TileT& getTileAt(const std::vector<int>& inds) override;
  const TileT& getTileAt(const std::vector<int>& inds) const;
  /// The number of tiles held.
  int getNumTilesHeld() const { return tiles.size(); }

  /// The lazy chain index of a sleeping lazy tensor, otherwise that of tile 0.
  int getChainIndex() const override;

protected:
  TileArray<TileT> tiles;

  explicit TileTensorOf(const HeContext& he);
  /// One empty tile per cell of the shape's external sizes.
  TileTensorOf(const HeContext& he, const TTShape& shape);
  /// Copies every tile (in parallel).
  TileTensorOf(const TileTensorOf& src);
  /// Takes the tiles and the lazy load file; the source keeps its other
  /// fields and holds no tiles.
  TileTensorOf(TileTensorOf&& src);
  /// Copies the tiles before anything changes.
  TileTensorOf& operator=(const TileTensorOf& src);
  TileTensorOf& operator=(TileTensorOf&& src);

  /// A copy of src's tiles, made in parallel.
  static TileArray<TileT> copyTiles(const HeContext& he, const TileArray<TileT>& src);
  /// A packed tensor of a complete shape from its tiles in flat order.
  static Derived createFromTiles(const HeContext& he,
                                 const TTShape& shape,
                                 const std::vector<TileT>& tiles);

  /// The tiles in flat order, when packed.
  void saveTiles(std::ostream& out) const;
  /// The tiles of a packed record of the given shape; a ciphertext tile that
  /// holds no values is refused.
  TileArray<TileT> loadTiles(std::istream& in, const TTShape& shape) const;

  /// A copy of tile i moved to the GPU; masks must be empty.
  std::unique_ptr<Tile> gpuCopyOfTile(int i, const std::vector<int>& masks) const;

  /// Puts a packed tensor to sleep, reporting chainIndex: with save, first
  /// writes the tiles to the lazy load file (a data-less context only
  /// simulates the write and keeps them); then drops the tiles.
  void sleepAt(int chainIndex, bool save);
};

} // namespace vostrine

#endif
