/*
 * Implements the plaintext tile tensor: its copies, saved record, lazy states, chain index and
 * slicing. A lazily encoded tensor keeps real or complex raw values, from which wakeup() encodes
 * all tiles and getTileByFlatIndexLazy() encodes one; a lazily loaded tensor reads its tiles back
 * from a file. At most one kind of raw values may be set, and isComplex decides which kind and
 * which shape the encoding uses. Arithmetic with a ciphertext tensor is forwarded to that tensor.
 */
#include "math/tiletensor/PTileTensor.h"

#include "circuit/TensorRepository.h"
#include "hebase/mockup/CircuitContext.h"

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/InternalFlags.h"
#include "hebase/utils/TimerSection.h"
#include "hebase/utils/parallel/ParallelUtils.h"
#include "math/ComplexTensor.h"
#include "math/DoubleTensor.h"
#include "math/PermissiveTensorIterator.h"
#include "math/ReorderingTensorIteratorTarget.h"
#include "math/TensorIterator.h"
#include "math/impl/TTComplexPackUtils.h"
#include "math/impl/TTTileMapping.h"
#include "math/impl/TTTileMappingRepository.h"
#include "math/shape/TTIterator.h"
#include "math/tiletensor/CTileTensor.h"
#include "math/tiletensor/TTEncoder.h"

#include <algorithm>
#include <complex>
#include <stdexcept>
#include <utility>

namespace vostrine {

using std::to_string;

namespace {

// Initialising this constant registers the loader during static initialisation. The header has
// already been read when the loader runs, so it starts from an empty tensor and reads only what
// follows.
const bool registered = Saveable::internalRegisterSaveable(
    "PTileTensor",
    [](const HeContext& he, const SaveableHeader& header, std::istream& in)
        -> std::shared_ptr<Saveable> {
      auto tensor = std::make_shared<PTileTensor>(he);
      tensor->loadAfterLoadingHeader(in, header);
      return tensor;
    });

// Clones the value rather than sharing it; a null pointer stays null.
template <typename T>
std::unique_ptr<T> copyOf(const std::unique_ptr<T>& src)
{
  return src == nullptr ? nullptr : std::make_unique<T>(*src);
}

} // namespace

// ----- Construction -----

PTileTensor::PTileTensor(const HeContext& he) : TileTensorOf(he) {}

PTileTensor::PTileTensor(const HeContext& he, const TTShape& shape) : TileTensorOf(he, shape) {}

PTileTensor::PTileTensor(const PTileTensor& src) : TileTensorOf(src) { copyOwnFields(src); }

// The base constructor takes only the base part of src, so the fields declared in this class can
// still be read from src afterwards.
PTileTensor::PTileTensor(PTileTensor&& src)
    : TileTensorOf(std::move(src)),
      rawData(std::move(src.rawData)),
      rawDataComplex(std::move(src.rawDataComplex)),
      preprocessedShape(src.preprocessedShape),
      isComplex(src.isComplex),
      valsId(src.valsId),
      tileMapping(src.tileMapping)
{
  // The raw value pointers of src are now null, so its flag and id return to the values
  // clearRawData() gives them.
  src.isComplex = false;
  src.valsId = -1;
}

PTileTensor& PTileTensor::operator=(const PTileTensor& src)
{
  if (this == &src)
    return *this;
  // All copying happens before this tensor is touched, so a failed copy leaves it unchanged.
  PTileTensor copy(src);
  *this = std::move(copy);
  return *this;
}

PTileTensor& PTileTensor::operator=(PTileTensor&& src)
{
  // Without this test, moving a tensor onto itself would end by resetting its own isComplex and
  // valsId.
  if (this == &src)
    return *this;
  TileTensorOf::operator=(std::move(src));
  rawData = std::move(src.rawData);
  rawDataComplex = std::move(src.rawDataComplex);
  preprocessedShape = src.preprocessedShape;
  isComplex = src.isComplex;
  valsId = src.valsId;
  tileMapping = src.tileMapping;
  src.isComplex = false;
  src.valsId = -1;
  return *this;
}

PTileTensor::~PTileTensor() = default;

// A field added to this class must be handled here and also in the move constructor and the move
// assignment.
void PTileTensor::copyOwnFields(const PTileTensor& src)
{
  rawData = copyOf(src.rawData);
  rawDataComplex = copyOf(src.rawDataComplex);
  preprocessedShape = src.preprocessedShape;
  isComplex = src.isComplex;
  valsId = src.valsId;
  tileMapping = src.tileMapping;
}

PTileTensor PTileTensor::internalCreateFromPTileVector(const HeContext& he,
                                                       const TTShape& shape,
                                                       const std::vector<PTile>& tiles)
{
  return createFromTiles(he, shape, tiles);
}

// ----- Saved record -----

int PTileTensor::getContextId() const { return he->getContextId(); }

void PTileTensor::saveImpl(std::ostream& out) const
{
  // The order of the record is fixed by loadImpl: base record, then for lazy encoding the form
  // flag and raw values, then the tiles.
  TileTensor::saveImpl(out);
  if (lazyMode == LAZY_ENCODING) {
    always_assert(rawData || rawDataComplex);
    // The form is taken from which pointer is set. Only the complex form stores a preprocessed
    // shape, and the loader uses the flag to know whether to expect one.
    const bool complexForm = rawData == nullptr;
    BinIoUtils::writeBool(out, complexForm);
    if (!complexForm) {
      rawData->save(out);
    } else {
      preprocessedShape.save(out);
      rawDataComplex->save(out);
    }
  }
  saveTiles(out);
}

void PTileTensor::loadImpl(std::istream& in)
{
  // Everything is read and checked in local variables first, so a record refused along the way
  // leaves this tensor as it was.
  BaseRecord record = readBaseRecord(in);
  const TTShape& loadedShape = record.shape;
  // Lazy values need a complete shape, since their sizes are compared with it below.
  const bool completeShape = loadedShape.getNumDims() > 0 && !loadedShape.isIncomplete();

  bool loadedIsComplex = false;
  std::unique_ptr<DoubleTensor> loadedRaw;
  std::unique_ptr<ComplexTensor> loadedRawComplex;
  // Starts from the current value, so loading a record without complex values leaves this member
  // unchanged.
  TTShape loadedPreprocessed = preprocessedShape;
  std::shared_ptr<const TTTileMapping> loadedMapping;
  if (record.lazyMode == LAZY_ENCODING) {
    if (!completeShape)
      corrupt("lazily encoded values of the incomplete shape " + loadedShape.toString());
    loadedIsComplex = BinIoUtils::readBool(in);
    if (loadedIsComplex) {
      if (loadedShape.getNumComplexPackedDims() != 1)
        corrupt("complex raw values of a shape without one complex-packed dimension");
      loadedPreprocessed.load(in);
      // The preprocessed shape can be derived from the loaded shape, so the stored one must match
      // it exactly. The size check of the complex values below then rests on a shape that agrees
      // with the tensor's own.
      if (loadedPreprocessed !=
          TTComplexPackUtils::createPreprocessedShapeForComplexPacking(loadedShape))
        corrupt("the preprocessed shape " + loadedPreprocessed.toString() +
                " does not belong to " + loadedShape.toString());
      loadedRawComplex = std::make_unique<ComplexTensor>();
      loadedRawComplex->load(in);
      if (loadedRawComplex->getShape() != loadedPreprocessed.getOriginalSizes(false))
        corrupt("complex raw values of the wrong sizes for " + loadedPreprocessed.toString());
    } else {
      loadedRaw = std::make_unique<DoubleTensor>();
      loadedRaw->load(in);
      if (loadedRaw->getShape() != loadedShape.getOriginalSizes(false))
        corrupt("raw values of the wrong sizes for " + loadedShape.toString());
    }
    if (vostrineInternalFlags().useTileMappings) {
      // The mapping must belong to the shape the values are encoded with, which for complex values
      // is the preprocessed one.
      const TTShape& mapped = loadedIsComplex ? loadedPreprocessed : loadedShape;
      TTTileMappingRepository::checkLoadedShapes({&mapped});
      loadedMapping = TTTileMappingRepository::get().getTileMapping(mapped);
    }
  }

  // An unpacked record holds no tiles, so it gets no grid: a few bytes may
  // describe a shape of up to MAX_LOADED_TILES tiles.
  TileArray<PTile> loadedTiles;
  if (record.isPacked)
    loadedTiles = loadTiles(in, loadedShape);

  // loadedShape refers into the record, so it must not be used once the record has been moved
  // from.
  applyBaseRecord(std::move(record));
  tiles.swap(loadedTiles);
  rawData = std::move(loadedRaw);
  rawDataComplex = std::move(loadedRawComplex);
  preprocessedShape = loadedPreprocessed;
  isComplex = loadedIsComplex;
  valsId = -1;
  tileMapping = std::move(loadedMapping);
}

// ----- Tile access -----

std::unique_ptr<Tile> PTileTensor::getTileByFlatIndexLazy(int i, const std::vector<int>& mask) const
{
  // When the tiles are held, a copy of one is returned. Otherwise the tile is encoded on request
  // and given to the caller, and the tensor stays asleep. A sleeping lazily loaded tensor has no
  // values to encode and fails the assertion below.
  if (lazyMode == NONE || isPacked) {
    always_assert(vostrineInternalFlags().lazyGpu);
    return gpuCopyOfTile(i, mask);
  }
  always_assert(lazyMode == LAZY_ENCODING);
  // No tiles are held here, so the limit comes from the shape: with 6 used tiles, indices 0 to 5
  // are valid.
  if (i < 0 || i >= shape.getNumUsedTiles())
    shape.reportError("Accessing tensor by an illegal flat index " + to_string(i), -1);
  auto tile = std::make_unique<PTile>(*he);
  // In this kind of context an empty list of values is encoded at the right chain index, and the
  // raw values are not consulted.
  if (he->getTraits().getIsDebugEmpty()) {
    Encoder(*he).encode(*tile, std::vector<double>{}, lazyChainIndex);
    return tile;
  }
  const TTEncoder encoder(*he, NONE);
  if (isComplex) {
    always_assert(rawDataComplex);
    encoder.encodeOneTile(*tile, preprocessedShape, *rawDataComplex, valsId, i, mask,
                          lazyChainIndex, tileMapping);
  } else {
    always_assert(rawData);
    encoder.encodeOneTile(*tile, shape, *rawData, valsId, i, mask, lazyChainIndex, tileMapping);
  }
  return tile;
}

// ----- Operations with a ciphertext tensor -----

CTileTensor PTileTensor::getMultiply(const CTileTensor& other) const
{
  return other.getMultiplyPlain(*this);
}

CTileTensor PTileTensor::getMultiplyRaw(const CTileTensor& other) const
{
  return other.getMultiplyPlainRaw(*this);
}

CTileTensor PTileTensor::getAdd(const CTileTensor& other) const
{
  return other.getAddPlain(*this);
}

// The ciphertext tensor is the receiver and is changed in place; this tensor is only read. The
// same holds for the other methods that take a non-const tensor.
void PTileTensor::addTo(CTileTensor& other) const { other.addPlain(*this); }

void PTileTensor::addToRaw(CTileTensor& other) const { other.addPlainRaw(*this); }

void PTileTensor::subFrom(CTileTensor& other) const { other.subPlain(*this); }

void PTileTensor::subFromRaw(CTileTensor& other) const { other.subPlainRaw(*this); }

void PTileTensor::multiplyTo(CTileTensor& other) const { other.multiplyPlain(*this); }

void PTileTensor::multiplyToRaw(CTileTensor& other) const { other.multiplyPlainRaw(*this); }

CTileTensor PTileTensor::getAddRaw(const CTileTensor& other) const
{
  return other.getAddPlainRaw(*this);
}

CTileTensor PTileTensor::getMultiplyAndSum(const CTileTensor& other, int dim) const
{
  return other.getMultiplyPlainAndSum(*this, dim);
}

void PTileTensor::multiplyAndSumTo(CTileTensor& other, int dim) const
{
  other.multiplyPlainAndSum(*this, dim);
}

// ----- Raw data -----

void PTileTensor::takeValsIdFromCircuit()
{
  // Each call in a circuit context takes another id, so newly set values do not keep the id of the
  // old ones. In other contexts valsId stays as it is.
  if (he->getTraits().getIsCircuit())
    valsId = dynamic_cast<const CircuitContext&>(*he).getCircuit().getTensorRepository()->takeTensorId();
}

void PTileTensor::setRawData(const DoubleTensor& values)
{
  // Setting real values again replaces them, but changing from complex to real needs
  // clearRawData() first. The test comes before an id is taken, so a refused call uses none up.
  if (rawDataComplex != nullptr)
    throw std::runtime_error("Can not set non-complex raw data when complex raw data is set");
  takeValsIdFromCircuit();
  rawData = std::make_unique<DoubleTensor>(values);
}

void PTileTensor::setRawDataComplex(const ComplexTensor& values)
{
  if (rawData != nullptr)
    throw std::runtime_error("Can not set complex raw data when non-complex raw data is set");
  takeValsIdFromCircuit();
  // Stores a copy of the values only. isComplex and preprocessedShape, which wakeup() relies on to
  // encode them, are not set here.
  rawDataComplex = std::make_unique<ComplexTensor>(values);
}

void PTileTensor::clearRawData()
{
  // After this, either setter is accepted again. A lazily encoded tensor that is asleep cannot
  // wake up until it is given new values.
  rawData.reset();
  rawDataComplex.reset();
  isComplex = false;
  valsId = -1;
}

// ----- Chain index -----

void PTileTensor::setChainIndex(int chainIndex)
{
  TimerSection timer("PTileTensor::setChainIndex");
  // A sleeping tensor has no tiles to change, so only the index is recorded; for lazy encoding,
  // wakeup() later encodes the tiles at it.
  if (isSleeping()) {
    setLazyChainIndex(chainIndex);
    return;
  }
  validatePacked();
  // Changed on copies, so that a failing tile leaves the tensor as it was.
  TileArray<PTile> changed = tiles;
  for (int i = 0; i < changed.size(); ++i)
    changed[i].setChainIndex(chainIndex);
  tiles.swap(changed);
  // An awake lazy tensor has both tiles and a recorded index, and the two must agree.
  if (lazyMode != NONE)
    setLazyChainIndex(chainIndex);
}

void PTileTensor::setChainIndex(const PTileTensor& other) { setChainIndex(other.getChainIndex()); }

void PTileTensor::reduceChainIndex()
{
  TimerSection timer("PTileTensor::reduceChainIndex");
  setChainIndex(getChainIndex() - 1);
}

PTileTensor PTileTensor::getReduceChainIndex() const
{
  // Working on a copy leaves this tensor unchanged; the two methods below do the same.
  PTileTensor res(*this);
  res.reduceChainIndex();
  return res;
}

PTileTensor PTileTensor::getSetChainIndex(int chainIndex) const
{
  PTileTensor res(*this);
  res.setChainIndex(chainIndex);
  return res;
}

PTileTensor PTileTensor::getSetChainIndex(const PTileTensor& other) const
{
  PTileTensor res(*this);
  res.setChainIndex(other);
  return res;
}

// ----- Lazy cycle -----

void PTileTensor::wakeup()
{
  // Waking a tensor that already holds its tiles does nothing, so repeated calls are harmless.
  if (lazyMode == NONE || isPacked)
    return;
  if (lazyMode == LAZY_LOADING) {
    always_assert(!lazyLoadFile.empty());
    if (he->getTraits().getIsDebugEmpty()) {
      fakeLoadFromFile();
      return;
    }
    // The file is read into a separate tensor, and its tiles are taken over only if its shape and
    // chain index still match what this tensor reports.
    PTileTensor tmp(*he);
    tmp.loadFromFile(lazyLoadFile);
    always_assert(tmp.getShape() == shape);
    always_assert(tmp.getChainIndex() == getChainIndex());
    tiles.swap(tmp.tiles);
    isPacked = true;
    return;
  }
  // Encoding also goes into a separate tensor, so a failure leaves this one asleep with its raw
  // values in place.
  PTileTensor encoded(*he, shape);
  if (isComplex) {
    always_assert(!rawData);
    always_assert(rawDataComplex);
    const Encoder encoder(*he);
    // Refused on the calling thread, before any tile is encoded.
    encoder.validateChainIndex(lazyChainIndex);
    TTComplexPackUtils::encodeComplex(encoded, preprocessedShape, encoder, *rawDataComplex,
                                      lazyChainIndex, tileMapping,
                                      !he->getTraits().getIsDebugEmpty());
  } else {
    always_assert(rawData);
    always_assert(!rawDataComplex);
    TTEncoder(*he, NONE).encode(encoded, shape, *rawData, lazyChainIndex);
  }
  // Only the tiles are taken over. The raw values are kept, so the tensor can be encoded again
  // after another sleep.
  tiles.swap(encoded.tiles);
  isPacked = true;
}

void PTileTensor::sleep(bool save)
{
  if (lazyMode == NONE || !isPacked)
    return;
  // Asleep, the tensor reports the chain index its tiles had.
  const int chainIndex = getTileByFlatIndex(0).getChainIndex();
  // Saving makes sense only for lazy loading, which needs a file name; a lazily encoded tensor
  // gets its tiles back from the raw values.
  if (save) {
    always_assert(lazyMode == LAZY_LOADING);
    always_assert(!lazyLoadFile.empty());
  }
  sleepAt(chainIndex, save);
}

// ----- Layout -----

PTileTensor PTileTensor::getSlice(int dim, int startIndex, int sliceDepth) const
{
  validatePacked();
  const int numDims = shape.getNumDims();
  // Negative dimensions count from the end: with 3 dimensions, -1 becomes 2.
  if (dim < 0)
    dim += numDims;
  if (dim < 0 || dim >= numDims)
    throw std::invalid_argument("Invalid dim");
  shape.allowDimPacking(dim, {BASIC_TILING, INTERLEAVED_TILING}, {UNKNOWN_UNUSED_SLOTS},
                        "getSlice");
  const TTDim& source = shape.getDim(dim);
  const int o = source.getOriginalSize();
  const int t = source.getTileSize();
  const int e = source.getExternalSize();
  const bool interleaved = source.isInterleaved();
  if (startIndex < 0 || startIndex >= o)
    throw std::invalid_argument("Invalid startIndex");
  // With 10 elements and a start of 8, the depth may be 1 or 2.
  if (sliceDepth < 1 || startIndex + sliceDepth > o)
    throw std::invalid_argument("Invalid sliceDepth");
  if (t >= 2) {
    // The slice copies whole tiles and never moves elements within one, so it must begin on a tile
    // boundary. With tile size 4, a start of 8 is allowed and 6 is not.
    if (startIndex % t != 0)
      throw std::invalid_argument("StartIndex must be a multiple of dim tile size");
    if (interleaved && startIndex != 0)
      throw std::invalid_argument("StartIndex must be a 0 for interleaved dim");
  }
  // With tile size 1, each tile holds one element along this dimension, so an interleaved
  // dimension can be sliced like a basic one.
  const bool keep = interleaved && t >= 2;

  TTShape resultShape = shape;
  TTDim& sliced = resultShape.getDim(dim);
  sliced.setAreUnusedSlotsUnknown(false);
  sliced.setOriginalSize(sliceDepth, keep);
  // The flag is worked out from source, which refers to this tensor's own shape and so still has
  // the sizes from before the slice.
  sliced.setAreUnusedSlotsUnknown(
      CTileTensor::computeUnknownFlagAfterSlice(startIndex, sliceDepth, source));

  PTileTensor res(*he, resultShape);
  res.isPacked = true;
  // Basic tiling with tile size 4, start 8 and depth 6 gives first = 2 and count = (6 + 3) / 4 =
  // 2, so tiles 2 and 3 are taken. Interleaved over 3 tiles, depth 2 takes tiles 0 and 1, and
  // depth 7 takes all 3.
  const int first = startIndex / t;
  const int count = keep ? std::min(e, sliceDepth) : (sliceDepth + t - 1) / t;
  TensorIterator it = getExternalIterator();
  // Chosen tiles are stored one after another in the order they are visited, which relies on the
  // result numbering its tiles in that same order.
  int next = 0;
  do {
    const int index = it.getIndex(dim);
    if (index >= first && index < first + count)
      res.tiles.at(next++) = tiles.at(it.getPos());
  } while (it.next());
  // Confirms that the number of tiles chosen by first and count is the number the sliced shape
  // calls for.
  always_assert(next == res.tiles.size());
  return res;
}

} // namespace vostrine
