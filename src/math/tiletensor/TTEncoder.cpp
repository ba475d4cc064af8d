/*
 * Turns dense tensors into tiles of plaintext slots and back, and wraps that path with encryption
 * and decryption. Encoding first checks context and shape, then computes the slot values of a tile
 * through a cached mapping, through boxes or by walking the shape, and hands them to the backend
 * encoder on the team. Decoding runs the same layouts in reverse. Results are built in a local
 * tensor and moved into the caller's at the end, so a failure on the way leaves the old result in
 * place. The lazy mode decides whether encoding stops at the raw values or writes the finished
 * tiles out before the move.
 */
#include "math/tiletensor/TTEncoder.h"

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/CircuitContext.h"
#include "hebase/mockup/CircuitEncoder.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/InternalFlags.h"
#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/TimerSection.h"
#include "hebase/utils/parallel/ParallelUtils.h"
#include "math/ComplexTensor.h"
#include "math/DoubleTensor.h"
#include "math/TensorUtils.h"
#include "math/impl/StridedCopy.h"
#include "math/impl/TTComplexPackUtils.h"
#include "math/impl/TTSlotStates.h"
#include "math/impl/TTTileBoxes.h"
#include "math/impl/TTTileMapping.h"
#include "math/impl/TTTileMappingRepository.h"
#include "math/shape/GenericPackingUtils.h"
#include "math/shape/TTIterator.h"
#include "math/shape/TTShape.h"
#include "math/tiletensor/CTileTensor.h"
#include "math/tiletensor/PTileTensor.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace vostrine {

using std::to_string;

namespace {

using Complex = std::complex<double>;

/// On a circuit-recording context with its flag set, an unmasked tile of a
/// tensor with an id is recorded as an extraction from the circuit's tensor
/// repository instead of by its values.
template <typename Tensor>
bool encodedThroughCircuit(const HeContext& he,
                           PTile& res,
                           const TTShape& shape,
                           const Tensor& vals,
                           int valsId,
                           int tileIndex,
                           const std::vector<int>& mask,
                           int chainIndex)
{
  if (!he.getTraits().getIsCircuit() || !vostrineInternalFlags().encodeThroughCircuit ||
      valsId < 0 || !mask.empty())
    return false;
  // The cast is by reference, so a context that reports itself as a circuit without being a
  // CircuitContext throws std::bad_cast here instead of being dereferenced as the wrong type.
  const auto& ctx = dynamic_cast<const CircuitContext&>(he);
  CircuitEncoder(ctx).encodeWithMTile(*res.getImpl(), valsId, vals, shape, tileIndex, chainIndex);
  return true;
}

/// The cached mapping of a shape when mappings are switched on and the
/// context holds data.
std::shared_ptr<const TTTileMapping> mappingFor(const TTShape& shape, bool dataLess)
{
  // Null is a normal answer: callers then compute the slots by boxes or by walking the shape.
  if (!vostrineInternalFlags().useTileMappings || dataLess)
    return nullptr;
  return TTTileMappingRepository::get().getTileMapping(shape);
}

/// The slots of one tile by a walk of the shape's iterator.
template <typename T, typename Tensor>
void gatherTile(std::vector<T>& out, const Tensor& vals, const TTShape& shape, int tileIndex)
{
  // Slots the iterator reports as unused keep the zero from assign, so padding is encoded as
  // zeros. The body runs before the first advance because setTile already stands on a slot of the
  // tile.
  TTIterator it(shape);
  it.setTile(tileIndex);
  out.assign(shape.getNumSlotsInTile(), T(0));
  do {
    if (it.isUsed())
      out[it.getInternalPos()] = vals.at(it.getOriginalPos());
  } while (it.nextInTile());
}

/// Writes the values of tile t (indexed by slot) into the elements its used
/// slots hold.
template <typename T, typename Tensor>
void scatterTile(Tensor& dst, const std::vector<T>& values, const TTShape& shape, int t)
{
  // Elements that no used slot of this tile holds are left untouched, so tiles can be scattered
  // one after another into the same tensor. The checked access to values throws when a tile
  // decoded into fewer slots than the walk asks for.
  TTIterator it(shape);
  it.setTile(t);
  if (!shape.isDiagonalized() && !it.isUsed()) {
    // The used walk must start on a used slot: walk every slot instead.
    do {
      if (it.isUsed())
        dst.at(it.getOriginalPos()) = values.at(it.getInternalPos());
    } while (it.nextInTile());
    return;
  }
  do {
    if (it.isUsed())
      dst.at(it.getOriginalPos()) = values.at(it.getInternalPos());
  } while (it.nextUsedInTile());
}

/// Refuses vals of other sizes than the shape's, even of the same element
/// count: its tiles would read vals's storage in the shape's layout.
void checkSizesOf(const DoubleTensor& vals, const TTShape& shape)
{
  // For example, sizes 2x3 and 3x2 both hold six elements, but element (0,1) lies at column-major
  // position 2 in the first and 3 in the second, so a check of the count alone would let values be
  // read from the wrong places.
  const std::vector<int> sizes = shape.getOriginalSizes(false);
  if (vals.getShape() != sizes)
    throw std::invalid_argument("Values of shape " + vals.getShapeAsString() +
                                " for a tile tensor shape of sizes " +
                                TensorUtils::shapeToString(sizes, -1));
}

/// The boxes of the shape's tiles in the storage of vals (of the shape's
/// sizes), when its tiles are boxes.
std::optional<TTTileBoxes> storageBoxes(const TTShape& shape)
{
  // The strides must describe how vals is stored, which is column-major here; the decoder that
  // writes to a caller's buffer builds its boxes with row-major strides instead. No boxes means
  // that the caller walks the shape.
  if (!TTTileBoxes::holdBoxes(shape))
    return std::nullopt;
  return TTTileBoxes(shape, columnMajorStrides(shape.getOriginalSizes(false)));
}

/// The slots of tile t: through the mapping when there is one, else through
/// the boxes when the tiles are boxes, else by a walk of the shape.
void tileValues(std::vector<double>& out,
                const DoubleTensor& vals,
                const TTShape& shape,
                int t,
                const TTTileMapping* mapping,
                const std::optional<TTTileBoxes>& boxes)
{
  // The buffer may still hold the previous tile. Clearing it first makes the later resize set all
  // slots to zero, so nothing carries over into slots that the gather doesn't write.
  out.clear();
  if (mapping != nullptr) {
    mapping->fillTile(out, vals, t);
  } else if (boxes) {
    out.resize(boxes->getNumSlotsInTile());
    boxes->gather(vals.data(), out.data(), t);
  } else {
    gatherTile(out, vals, shape, t);
  }
}

/// The decoded slots of a tile, checked to cover the tile.
const std::vector<double>& slotsOfTile(const std::vector<double>& values, int numSlots)
{
  // The box scatter takes a bare pointer and cannot see how many values lie behind it, so the
  // length is checked before the pointer is handed over. Extra values are accepted.
  if (values.size() < static_cast<size_t>(numSlots))
    throw std::out_of_range("A tile decoded into " + to_string(values.size()) +
                            " values, its shape has " + to_string(numSlots) + " slots");
  return values;
}

/// The slots of the tiles of a tensor that holds the same elements across
/// every dimension but one, laid out by a complete shape: the elements are a
/// column along that dimension (a single value: one element everywhere).
template <typename T>
class ColumnTiles
{
public:
  using Element = T;

  ColumnTiles(const TTShape& shape, std::vector<T> column, int dim)
      : shape(shape),
        column(std::move(column)),
        stride(dim < 0 ? 1 : columnMajorStrides(shape.getOriginalSizes(false)).at(dim))
  {
    // The constructor parameter named column has already been moved from, so the checks must go
    // through this->column. A negative dim stands for a single value; otherwise the column needs
    // one element per index of that dimension.
    always_assert(dim < 0 ? this->column.size() == 1
                          : this->column.size() ==
                                static_cast<size_t>(shape.getDim(dim).getOriginalSize()));
    // One element everywhere: a tensor of zero strides over it, when the tiles are boxes.
    if constexpr (std::is_same_v<T, double>)
      if (this->column.size() == 1 && TTTileBoxes::holdBoxes(shape))
        boxes.emplace(shape, std::vector<std::ptrdiff_t>(shape.getNumDims(), 0));
  }

  void fill(std::vector<T>& out, int tile) const
  {
    if constexpr (std::is_same_v<T, double>) {
      if (boxes) {
        out.resize(boxes->getNumSlotsInTile());
        boxes->gather(column.data(), out.data(), tile);
        return;
      }
    }
    // This object stands in for the full tensor: gatherTile only needs at(), which computes an
    // element from its position, so the tensor itself is never built.
    gatherTile(out, *this, shape, tile);
  }

  /// The element at a column-major position of the tensor.
  T at(int pos) const { return column[(pos / stride) % column.size()]; }

private:
  // Kept by reference, so the shape must outlive this object; a temporary shape would leave it
  // dangling.
  const TTShape& shape;
  std::vector<T> column;
  // Number of positions between neighbours along the column's dimension. With sizes 2x3x4 and the
  // column along dimension 1 it is 2: element (1,2,3) is at position 1 + 2*2 + 3*6 = 23, and (23 /
  // 2) % 3 = 2 gives back its index in that dimension.
  std::ptrdiff_t stride;
  std::optional<TTTileBoxes> boxes;
};

/// Tile contents told apart by their bytes, in order of first appearance.
template <typename T>
class DistinctContents
{
public:
  /// The index of the content equal to slots, added when new.
  int indexOf(const std::vector<T>& slots)
  {
    // A tile mostly holds what the tile before it held: its bytes alone are
    // compared first, the hash only when they differ.
    if (last >= 0 && sameBytes(contents[last], slots))
      return last;
    // The hash just skips most byte comparisons. Two contents count as equal after their bytes
    // match, so a collision costs time and cannot merge different tiles.
    const uint64_t hash = hashOf(slots);
    for (size_t k = 0; k < contents.size(); ++k)
      if (hashes[k] == hash && sameBytes(contents[k], slots))
        return last = static_cast<int>(k);
    contents.push_back(slots);
    hashes.push_back(hash);
    return last = static_cast<int>(contents.size()) - 1;
  }

  const std::vector<std::vector<T>>& get() const { return contents; }

private:
  // Runs in step with hashes: entry k of both belongs to the same content. Entries are appended
  // and never moved, so an index handed out by indexOf stays valid.
  std::vector<std::vector<T>> contents;
  std::vector<uint64_t> hashes;
  int last = -1;

  // Comparing bytes is stricter than comparing numbers: 0.0 and -0.0 count as different, which
  // costs one more encoding, while NaNs with the same bits count as equal, which operator== would
  // deny.
  static bool sameBytes(const std::vector<T>& a, const std::vector<T>& b)
  {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
  }

  /// Four independent FNV-1a lanes over the 64-bit words, for speed.
  static uint64_t hashOf(const std::vector<T>& slots)
  {
    static_assert(sizeof(T) % sizeof(uint64_t) == 0);
    const size_t words = slots.size() * (sizeof(T) / sizeof(uint64_t));
    const auto* bytes = reinterpret_cast<const unsigned char*>(slots.data());
    constexpr uint64_t prime = 0x100000001b3ULL;
    uint64_t lanes[4] = {0xcbf29ce484222325ULL, 1, 2, 3};
    for (size_t i = 0; i < words; ++i) {
      // Copying into a local word reads the value without breaking the aliasing rules. Words 0, 4,
      // 8 and so on go to lane 0, words 1, 5, 9 to lane 1, and the lanes are then folded in a
      // fixed order.
      uint64_t word = 0;
      std::memcpy(&word, bytes + i * sizeof(uint64_t), sizeof(word));
      lanes[i % 4] = (lanes[i % 4] ^ word) * prime;
    }
    return ((lanes[0] * prime ^ lanes[1]) * prime ^ lanes[2]) * prime ^ lanes[3];
  }
};

} // namespace

// Puts the freshly built tensor out to sleep while res may still share its file guard. The
// reference in res is dropped before the write, so that it no longer counts as a holder of the
// file; if the write throws, res gets the guard back and stays usable, and the exception goes on
// to the caller.
template <typename Tensor>
void TTEncoder::sleepInPlaceOf(Tensor& out, Tensor& res)
{
  res.lazyFileGuard.reset();
  try {
    out.sleep(true);
  } catch (...) {
    // out keeps its guard unless the write succeeded.
    res.lazyFileGuard = out.lazyFileGuard;
    throw;
  }
}

namespace {

// Holding more tiles than needed is accepted; the decoding loops index up to the needed count, so
// fewer would read past the end.
void checkTilesHeld(int held, int needed)
{
  if (held < needed)
    throw std::invalid_argument("The tile tensor holds " + to_string(held) +
                                " tiles, its shape uses " + to_string(needed));
}

} // namespace

TTEncoder::TTEncoder(const HeContext& he, LazyMode lazyMode)
    : TTEncoder(he, std::make_shared<Encoder>(he), lazyMode)
{}

// The context is kept as a plain pointer and must outlive this object. The encoder is shared,
// which lets encodeEncrypt build a second TTEncoder of another lazy mode around the same one.
TTEncoder::TTEncoder(const HeContext& he, std::shared_ptr<Encoder> encoder, LazyMode lazyMode)
    : he(&he), encoder(std::move(encoder)), lazyMode(lazyMode)
{}

void TTEncoder::validateOwnContext(const HeContext& other) const
{
  // Every operation starts here: an uninitialised context has no slot count to lay tiles out by.
  he->validateInit();
  he->validateSameContext(other);
}

// ----- Encoding -----

void TTEncoder::validateEncodable(const TTShape& s, int valuesOrder) const
{
  // The shape without dimensions is refused first, before the checks that look at slots. Callers
  // that fill a shape without a tensor of values pass the shape's own number of dimensions, which
  // makes the order check pass. Complex packing needs support by the context and is limited to one
  // dimension.
  if (s.getNumDims() == 0)
    throw std::invalid_argument("Tile Tensor shape must be populated with at least one dimension");
  const std::string slotMismatch = TileTensor::describeTileSlotMismatch(s, he->slotCount());
  if (!slotMismatch.empty())
    throw std::invalid_argument(slotMismatch);
  if (s.containsUnknownUnusedSlots())
    throw std::invalid_argument("Tile Tensor shape defines unknown unused slots");
  if (valuesOrder != s.getNumDims())
    throw std::invalid_argument("Values are of mismatched shape: received " +
                                to_string(valuesOrder) + " dimensions, expecting " +
                                to_string(s.getNumDims()) + " dimensions");
  if (s.getNumComplexPackedDims() > 0) {
    if (!he->getTraits().getSupportsComplexNumbers())
      s.reportError("Cannot perform complex packing: complex numbers not supported by HE context",
                    -1);
    if (s.getNumComplexPackedDims() >= 2)
      s.reportError("Cannot encode with more than one complex packed dim", -1);
  }
}

// Starts a result that is to replace res: it takes over the load file and a share of its guard,
// but no tiles. Since res isn't changed here, it remains whole until the caller moves the finished
// result into it.
PTileTensor TTEncoder::resultInPlaceOf(const PTileTensor& res, const TTShape& shape) const
{
  PTileTensor out(*he);
  out.shape = shape;
  out.lazyLoadFile = res.lazyLoadFile;
  out.lazyFileGuard = res.lazyFileGuard;
  return out;
}

template <typename T, typename Fill>
void TTEncoder::encodeEachTile(PTileTensor& out,
                               int numTiles,
                               int chainIndex,
                               const Fill& fill) const
{
  // The values vector is local to the iteration because iterations may run at the same time. For
  // the same reason fill must not write to state shared between tiles.
  parallelFor(numTiles, [&](int t) {
    std::vector<T> values;
    fill(values, t);
    encoder->encode(out.tiles[t], values, chainIndex);
  });
}

// Encodes equal tiles once. The fills run one after another, since DistinctContents changes with
// each lookup; the encodings, one per distinct content, run on the team. Six tiles with contents A
// A B A A B give the indices 0 0 1 0 0 1 and two encodings. The slots of each distinct content
// stay in memory until the end, so this pays off when tiles repeat.
template <typename T, typename Fill>
void TTEncoder::encodeDistinctTiles(PTileTensor& out,
                                    int numTiles,
                                    int chainIndex,
                                    const Fill& fill,
                                    EqualTiles equalTiles) const
{
  DistinctContents<T> distinct;
  std::vector<int> contentOf(numTiles);
  std::vector<T> slots;
  for (int t = 0; t < numTiles; ++t) {
    fill(slots, t);
    contentOf[t] = distinct.indexOf(slots);
  }
  const std::vector<std::vector<T>>& contents = distinct.get();
  std::vector<PTile> encoded(contents.size(), PTile(*he));
  parallelFor(encoded.size(),
              [&](size_t k) { encoder->encode(encoded[k], contents[k], chainIndex); });
  for (int t = 0; t < numTiles; ++t) {
    const PTile& tile = encoded[contentOf[t]];
    // A sharing tile is made from the one encoded tile, while the other choice assigns a copy to
    // each position. The caller picks, as it knows how the tiles are used later.
    if (equalTiles == EqualTiles::SHARED)
      out.tiles[t] = PTile::sharing(tile);
    else
      out.tiles[t] = tile;
  }
}

// Looking for equal tiles needs both a request by the caller and a backend that reports that it
// shares equal encodings. Without either of them each tile is encoded on its own, with no serial
// pass over the contents.
template <typename T, typename Fill>
void TTEncoder::encodeTiles(PTileTensor& out,
                            int numTiles,
                            int chainIndex,
                            const Fill& fill,
                            std::optional<EqualTiles> equalTiles) const
{
  if (equalTiles && encoder->getAbstractEncoder().sharesEqualEncodings())
    encodeDistinctTiles<T>(out, numTiles, chainIndex, fill, *equalTiles);
  else
    encodeEachTile<T>(out, numTiles, chainIndex, fill);
}

void TTEncoder::encode(PTileTensor& res,
                       const TTShape& shape,
                       const DoubleTensor& vals,
                       int chainIndex) const
{
  // Passing no choice keeps the search for equal tiles off, whatever the backend supports.
  encodeValues(res, shape, vals, chainIndex, std::nullopt);
}

void TTEncoder::encode(PTileTensor& res,
                       const TTShape& shape,
                       const DoubleTensor& vals,
                       int chainIndex,
                       EqualTiles equalTiles) const
{
  encodeValues(res, shape, vals, chainIndex, equalTiles);
}

// Common path of the encode overloads taking a tensor. The choice about equal tiles takes effect
// when real values are encoded at once; lazy encoding and complex packing don't consult it.
void TTEncoder::encodeValues(PTileTensor& res,
                             const TTShape& shape,
                             const DoubleTensor& vals,
                             int chainIndex,
                             std::optional<EqualTiles> equalTiles) const
{
  TimerSection timer("TTEncoder::encode");
  validateOwnContext(res.getHeContext());
  // A copy, because incomplete dimensions take their sizes from the values below: an incomplete
  // dimension meeting 5 values gets original size 5, while a complete one of size 4 is reported as
  // an error. The order of the values was compared with the shape before the loop, so
  // getDimSize(i) has a dimension to answer for.
  TTShape s = shape;
  validateEncodable(s, vals.getOrder());
  const bool complexPacked = s.getNumComplexPackedDims() > 0;
  for (int i = 0; i < s.getNumDims(); ++i) {
    TTDim& dim = s.getDim(i);
    const int size = vals.getDimSize(i);
    if (dim.isIncomplete())
      dim.setOriginalSize(size, false);
    else if (dim.getOriginalSize() != size)
      s.reportError("Attempting to encode a tensor with shape " + vals.getShapeAsString() +
                        " to a mismatching tile tensor shape. Dimension " + to_string(i) +
                        " has size " + to_string(size) + ", mismatching tile tensor shape dimension.",
                    i);
  }
  s.validate();
  const bool dataLess = he->getTraits().getIsDebugEmpty();
  // Checked here once: the tile loop below cannot report it.
  const int validChainIndex = encoder->validateChainIndex(chainIndex);

  PTileTensor out = resultInPlaceOf(res, s);
  if (lazyMode != NONE) {
    out.lazyChainIndex = validChainIndex;
    out.lazyMode = lazyMode;
  }
  // No tile is encoded in this mode. The values and the mapping are stored for later, and isPacked
  // stays false, which is why decodeDouble tests for this mode before it asks for packed tiles.
  // Complex packing is done now, and its preprocessed shape is stored beside the original one.
  if (lazyMode == LAZY_ENCODING) {
    if (!complexPacked) {
      out.setRawData(vals);
      out.tileMapping = mappingFor(out.shape, dataLess);
    } else {
      TTShape preprocessed;
      ComplexTensor packed;
      TTComplexPackUtils::complexPackingPreprocessing(out.shape, vals, preprocessed, packed);
      out.setRawDataComplex(packed);
      out.preprocessedShape = preprocessed;
      out.tileMapping = mappingFor(preprocessed, dataLess);
      out.isComplex = true;
    }
    out.isPacked = false;
    res = std::move(out);
    return;
  }

  out.tiles.reshape(s.getExternalSizes(), PTile(*he));
  const int numTiles = s.getNumUsedTiles();
  if (!complexPacked) {
    const auto mapping = mappingFor(s, dataLess);
    // Built once and shared by the tile loop. They are skipped when a mapping will be used or when
    // the context holds no data, as fill then leaves the values empty.
    const std::optional<TTTileBoxes> boxes =
        mapping != nullptr || dataLess ? std::nullopt : storageBoxes(s);
    const auto fill = [&](std::vector<double>& values, int t) {
      if (!dataLess)
        tileValues(values, vals, s, t, mapping.get(), boxes);
    };
    encodeTiles<double>(out, numTiles, chainIndex, fill, equalTiles);
  } else {
    TTShape preprocessed;
    ComplexTensor packed;
    TTComplexPackUtils::complexPackingPreprocessing(s, vals, preprocessed, packed);
    const auto mapping = mappingFor(preprocessed, dataLess);
    TTComplexPackUtils::encodeComplex(out, preprocessed, *encoder, packed, chainIndex, mapping,
                                      !dataLess);
  }
  out.isPacked = true;
  // The write must come before the move: if it fails, res still holds its former content and gets
  // its file guard back.
  if (lazyMode == LAZY_LOADING)
    sleepInPlaceOf(out, res);
  res = std::move(out);
}

// There are no values to take missing sizes from, unlike in encode, so incomplete shapes are
// refused. The caller's name goes into the message.
void TTEncoder::validateFillable(const PTileTensor& res,
                                 const TTShape& shape,
                                 const std::string& caller) const
{
  validateOwnContext(res.getHeContext());
  validateEncodable(shape, shape.getNumDims());
  if (shape.isIncomplete())
    shape.reportError(caller + " needs a complete shape", -1);
  shape.validate();
}

// Encodes a tensor that holds one value in all its elements without ever building that tensor: the
// tiles are computed from a short column. The lazy mode is not applied here, so the result is
// packed on return.
void TTEncoder::encodeFilled(PTileTensor& res,
                             const TTShape& shape,
                             double value,
                             int chainIndex,
                             EqualTiles equalTiles) const
{
  TimerSection timer("TTEncoder::encodeFilled");
  validateFillable(res, shape, "encodeFilled");
  encoder->validateChainIndex(chainIndex);
  const bool dataLess = he->getTraits().getIsDebugEmpty();

  PTileTensor out = resultInPlaceOf(res, shape);
  out.tiles.reshape(shape.getExternalSizes(), PTile(*he));
  const int numTiles = shape.getNumUsedTiles();
  // Generic over the element type, so the real and the complex-packed case share the fill and the
  // encoding; the type comes from the Element alias of ColumnTiles.
  const auto encodeColumn = [&](const auto& tiles) {
    using T = typename std::decay_t<decltype(tiles)>::Element;
    const auto fill = [&](std::vector<T>& values, int t) {
      if (!dataLess)
        tiles.fill(values, t);
    };
    encodeTiles<T>(out, numTiles, chainIndex, fill, equalTiles);
  };
  if (shape.getNumComplexPackedDims() == 0) {
    encodeColumn(ColumnTiles<double>(shape, {value}, -1));
  } else {
    // The column of packed pairs along the complex-packed dimension, as encode() packs them.
    const int cdim = shape.getComplexPackedDim();
    // Size 1 in the other dimensions is enough because the packed pairs vary along this one alone.
    // For sizes 4x6 packed along dimension 1 this packs a 1x6 tensor instead of 24 elements.
    std::vector<int> sizes(shape.getNumDims(), 1);
    sizes[cdim] = shape.getDim(cdim).getOriginalSize();
    DoubleTensor elements;
    elements.init(sizes, value);
    const ComplexTensor packed = ComplexTensor::createPacked(
        elements, cdim, TTComplexPackUtils::getComplexPackingChunkSize(shape));
    const TTShape preprocessed =
        TTComplexPackUtils::createPreprocessedShapeForComplexPacking(shape);
    // Its length must equal the size of the packed dimension in the preprocessed shape, which the
    // ColumnTiles constructor asserts.
    std::vector<Complex> column(packed.size());
    for (int i = 0; i < packed.size(); ++i)
      column[i] = packed.at(i);
    encodeColumn(ColumnTiles<Complex>(preprocessed, std::move(column), cdim));
  }
  out.isPacked = true;
  res = std::move(out);
}

// The counterpart of a filled tensor: elements get 0 and the padding around them gets value, so
// adding such a tensor changes padding slots alone. Complex-packed shapes are refused by the
// assertion.
void TTEncoder::encodeUnusedSlotsFilled(PTileTensor& res,
                                        const TTShape& shape,
                                        double value,
                                        int chainIndex,
                                        EqualTiles equalTiles) const
{
  TimerSection timer("TTEncoder::encodeUnusedSlotsFilled");
  validateFillable(res, shape, "encodeUnusedSlotsFilled");
  always_assert(shape.getNumComplexPackedDims() == 0);
  encoder->validateChainIndex(chainIndex);
  const bool dataLess = he->getTraits().getIsDebugEmpty();

  // The padding holds value and not zero, so the result's shape must declare its unused slots
  // unknown; otherwise later operations could count on zeros there. The states below are taken
  // from the original shape.
  TTShape held = shape;
  held.setAllUnusedSlotsUnknown();
  PTileTensor out = resultInPlaceOf(res, held);
  out.tiles.reshape(shape.getExternalSizes(), PTile(*he));
  const TTSlotStates states(shape);
  const auto fill = [&](std::vector<double>& values, int t) {
    values.clear();
    if (dataLess)
      return;
    values.resize(states.getNumSlotsInTile());
    for (int j = 0; j < states.getNumSlotsInTile(); ++j)
      values[j] = states.unusedDims(t, j) != 0 ? value : 0.0;
  };
  encodeTiles<double>(out, shape.getNumUsedTiles(), chainIndex, fill, equalTiles);
  out.isPacked = true;
  res = std::move(out);
}

// The value becomes a tensor of size 1 in each dimension, so the shape's dimensions must be
// incomplete or of original size 1. A complete dimension of size 4 is refused; encodeFilled is the
// call that repeats a value over such a shape.
void TTEncoder::encode(PTileTensor& res, const TTShape& shape, double value, int chainIndex) const
{
  DoubleTensor vals;
  vals.init(std::vector<int>(shape.getNumDims(), 1), value);
  encode(res, shape, vals, chainIndex);
}

// Encodes a single tile. The circuit route is tried first and needs no slot values; otherwise the
// slots are extracted, masked and encoded. On a context without data the encoder gets an empty
// vector, and the mask is not looked at.
void TTEncoder::encodeOneTile(PTile& res,
                              const TTShape& shape,
                              const DoubleTensor& vals,
                              int valsId,
                              int tileIndex,
                              const std::vector<int>& mask,
                              int chainIndex,
                              std::shared_ptr<const TTTileMapping> mapping) const
{
  TimerSection timer("TTEncoder::encodeOneTile(DoubleTensor)");
  validateOwnContext(res.getHeContext());
  if (encodedThroughCircuit(*he, res, shape, vals, valsId, tileIndex, mask, chainIndex))
    return;
  std::vector<double> values;
  if (!he->getTraits().getIsDebugEmpty()) {
    extractTileValues(values, vals, shape, tileIndex, std::move(mapping));
    if (mask.size() > values.size())
      throw std::invalid_argument("A mask of " + to_string(mask.size()) + " entries for a tile of " +
                                  to_string(values.size()) + " slots");
    // A mask shorter than the tile leaves the remaining slots as they are: mask {1, 0} turns slots
    // {5, 6, 7} into {5, 0, 7}. An empty mask changes nothing.
    for (size_t i = 0; i < mask.size(); ++i)
      values[i] *= mask[i];
  }
  encoder->encode(res, values, chainIndex);
}

// The complex form uses the shape as given and does not compare its sizes with vals, so the caller
// must pass the shape that vals is laid out by: for packed pairs the preprocessed one, not the
// original.
void TTEncoder::encodeOneTile(PTile& res,
                              const TTShape& shape,
                              const ComplexTensor& vals,
                              int valsId,
                              int tileIndex,
                              const std::vector<int>& mask,
                              int chainIndex,
                              std::shared_ptr<const TTTileMapping> mapping) const
{
  TimerSection timer("TTEncoder::encodeOneTile(ComplexTensor)");
  validateOwnContext(res.getHeContext());
  if (encodedThroughCircuit(*he, res, shape, vals, valsId, tileIndex, mask, chainIndex))
    return;
  std::vector<Complex> values;
  if (!he->getTraits().getIsDebugEmpty()) {
    extractTileValues(values, vals, shape, tileIndex, std::move(mapping));
    if (mask.size() > values.size())
      throw std::invalid_argument("A mask of " + to_string(mask.size()) + " entries for a tile of " +
                                  to_string(values.size()) + " slots");
    for (size_t i = 0; i < mask.size(); ++i)
      values[i] *= static_cast<double>(mask[i]);
  }
  encoder->encode(res, values, chainIndex);
}

void TTEncoder::extractTileValues(std::vector<double>& out,
                                  const DoubleTensor& vals,
                                  const TTShape& shape,
                                  int tileIndex,
                                  std::shared_ptr<const TTTileMapping> mapping)
{
  // The sizes are checked even when a mapping is given, since both routes read the storage by
  // position. Without a mapping the boxes are rebuilt on each call, whereas encodeValues builds
  // them once for all tiles.
  checkSizesOf(vals, shape);
  tileValues(out, vals, shape, tileIndex, mapping.get(),
             mapping != nullptr ? std::nullopt : storageBoxes(shape));
}

void TTEncoder::extractTileValues(std::vector<Complex>& out,
                                  const ComplexTensor& vals,
                                  const TTShape& shape,
                                  int tileIndex,
                                  std::shared_ptr<const TTTileMapping> mapping)
{
  out.clear();
  if (mapping != nullptr)
    mapping->fillTile(out, vals, tileIndex);
  else
    gatherTile(out, vals, shape, tileIndex);
}

// ----- Decoding -----

DoubleTensor TTEncoder::decodeDouble(const PTileTensor& src) const
{
  TimerSection timer("TTEncoder::decodeDouble");
  validateOwnContext(src.getHeContext());
  const TTShape& shape = src.getShape();
  // Must come before validateDecodable, which refuses tensors that aren't packed. The stored
  // values are returned without a backend call, so they carry no encoding error. Exactly one of
  // the two raw tensors may be set, depending on isComplex.
  if (src.lazyMode == LAZY_ENCODING) {
    if (src.isComplex) {
      always_assert(src.rawDataComplex);
      always_assert(!src.rawData);
      const int cdim = shape.getComplexPackedDim();
      return src.rawDataComplex->unpack(cdim, TTComplexPackUtils::getComplexPackingChunkSize(shape),
                                        shape.getDim(cdim).getOriginalSize());
    }
    always_assert(!src.rawDataComplex);
    always_assert(src.rawData);
    return *src.rawData;
  }
  validateDecodable(src);
  const int numTiles = shape.getNumUsedTiles();
  const int cdim = shape.getComplexPackedDim();
  // A negative index means that no dimension is complex packed, so slots decode straight to
  // doubles.
  if (cdim < 0) {
    const std::vector<int> sizes = shape.getOriginalSizes(false);
    DoubleTensor res(sizes);
    if (TTTileBoxes::holdBoxes(shape)) {
      decodeTilesInto(src, TTTileBoxes(shape, columnMajorStrides(sizes)), res.data());
      return res;
    }
    parallelFor(numTiles, [&](int t) {
      scatterTile(res, encoder->decodeDouble(src.tiles[t]), shape, t);
    });
    return res;
  }
  const int chunk = TTComplexPackUtils::getComplexPackingChunkSize(shape);
  const TTShape preprocessed = TTComplexPackUtils::createPreprocessedShapeForComplexPacking(shape);
  // Tiles are scattered into the packed pairs first. Unpacking waits until the loop is done, since
  // it reads the whole packed tensor, and it needs the original size of the dimension to restore
  // its length.
  ComplexTensor packed(preprocessed.getOriginalSizes(false));
  parallelFor(numTiles, [&](int t) {
    scatterTile(packed, encoder->decodeComplex(src.tiles[t]), preprocessed, t);
  });
  return packed.unpack(cdim, chunk, shape.getDim(cdim).getOriginalSize());
}

// Writes into memory that the caller provides: output is given the sizes and returns the buffer to
// fill. When the tiles are boxes they are scattered there directly with row-major strides, without
// a tensor in between. Otherwise the other overload decodes first, with its own checks, and the
// result is copied.
void TTEncoder::decodeDouble(const PTileTensor& src, const LogicalOutput& output) const
{
  const TTShape& shape = src.getShape();
  if (src.lazyMode == LAZY_ENCODING || !TTTileBoxes::holdBoxes(shape)) {
    const DoubleTensor res = decodeDouble(src);
    res.copyFlattened(output(res.getShape()), false);
    return;
  }
  TimerSection timer("TTEncoder::decodeDouble");
  validateOwnContext(src.getHeContext());
  validateDecodable(src);
  const std::vector<int> sizes = shape.getOriginalSizes(false);
  const TTTileBoxes boxes(shape, rowMajorStrides(sizes));
  double* out = output(sizes);
  // The caller's buffer may hold anything. Elements that no box covers would keep that content, so
  // the buffer is zeroed first; when the boxes cover it all, the pass is saved.
  if (!boxes.holdEveryElement())
    std::fill_n(out, shape.getNumOriginalSlots(), 0.0);
  decodeTilesInto(src, boxes, out);
}

// Run before the parallel loops, which index tiles by the count in the shape and not by the number
// actually held.
void TTEncoder::validateDecodable(const PTileTensor& src)
{
  if (!src.isPacked)
    throw std::runtime_error("Tile Tensor has not been encoded yet");
  checkTilesHeld(src.tiles.size(), src.getShape().getNumUsedTiles());
}

// The strides inside boxes must match the layout of the memory behind tensor: column-major for a
// DoubleTensor, row-major for a caller's buffer.
void TTEncoder::decodeTilesInto(const PTileTensor& src,
                                const TTTileBoxes& boxes,
                                double* tensor) const
{
  parallelFor(src.getShape().getNumUsedTiles(), [&](int t) {
    const std::vector<double> values = encoder->decodeDouble(src.tiles[t]);
    boxes.scatter(slotsOfTile(values, boxes.getNumSlotsInTile()).data(), tensor, t);
  });
}

// ----- Encryption and decryption -----

void TTEncoder::encrypt(CTileTensor& res, const PTileTensor& src) const
{
  TimerSection timer("TTEncoder::encrypt");
  validateOwnContext(src.getHeContext());
  validateOwnContext(res.getHeContext());
  src.validatePacked();
  // Ciphertexts have no lazy-encoding form, so an encoder of that mode is refused here, before
  // anything is encrypted.
  always_assert(lazyMode == NONE || lazyMode == LAZY_LOADING);
  CTileTensor out(*he);
  out.tiles.reshape(src.tiles.getExtents(), CTile(*he));
  parallelFor(out.tiles.size(), [&](int i) { encoder->encrypt(out.tiles[i], src.tiles[i]); });
  out.shape = src.shape;
  out.isPacked = true;
  out.lazyLoadFile = res.lazyLoadFile;
  // Outside lazy loading the tensor keeps its tiles in memory and merely inherits the file and its
  // guard. With lazy loading the chain index is recorded from the source first, and then the tiles
  // are written out before res is replaced.
  if (lazyMode != LAZY_LOADING) {
    out.lazyFileGuard = res.lazyFileGuard;
    res = std::move(out);
    return;
  }
  out.lazyChainIndex = src.getChainIndex();
  out.lazyMode = LAZY_LOADING;
  out.lazyFileGuard = res.lazyFileGuard;
  sleepInPlaceOf(out, res);
  res = std::move(out);
}

// Decrypts the tiles as they lie, with the same extents and shape, so the layout needed for
// decoding survives. The lazy mode of this object plays no part.
void TTEncoder::decrypt(PTileTensor& res, const CTileTensor& src) const
{
  TimerSection timer("TTEncoder::decrypt");
  validateOwnContext(src.getHeContext());
  validateOwnContext(res.getHeContext());
  src.validatePacked();
  PTileTensor out(*he);
  out.tiles.reshape(src.tiles.getExtents(), PTile(*he));
  parallelFor(out.tiles.size(), [&](int i) { encoder->decrypt(out.tiles[i], src.tiles[i]); });
  out.shape = src.shape;
  out.isPacked = true;
  out.lazyLoadFile = res.lazyLoadFile;
  out.lazyFileGuard = res.lazyFileGuard;
  res = std::move(out);
}

// The intermediate plaintext is encoded with mode NONE, whatever the mode of this object: lazy
// encoding would leave it unpacked and encrypt would refuse it, and lazy loading would write it to
// a file for nothing. This object's own mode is applied by encrypt.
void TTEncoder::encodeEncrypt(CTileTensor& res,
                              const TTShape& shape,
                              const DoubleTensor& vals,
                              int chainIndex) const
{
  PTileTensor plain(*he);
  TTEncoder(*he, encoder, NONE).encode(plain, shape, vals, chainIndex);
  encrypt(res, plain);
}

void TTEncoder::encodeEncrypt(CTileTensor& res,
                              const TTShape& shape,
                              double value,
                              int chainIndex) const
{
  PTileTensor plain(*he);
  TTEncoder(*he, encoder, NONE).encode(plain, shape, value, chainIndex);
  encrypt(res, plain);
}

// The shape is derived from the sizes of the values, the config and the slot count, so the context
// must be validated before slotCount is asked.
void TTEncoder::encodeEncryptGenericPacking(CTileTensor& res,
                                            const DoubleTensor& vals,
                                            const GenericPackingConfig& config) const
{
  validateOwnContext(res.getHeContext());
  const TTShape shape = GenericPackingUtils::getShape(vals.getShape(), config, he->slotCount());
  encodeEncrypt(res, shape, vals, GenericPackingUtils::getChainIndex(*he));
}

DoubleTensor TTEncoder::decryptDecodeDouble(const CTileTensor& src) const
{
  PTileTensor plain(*he);
  decrypt(plain, src);
  return decodeDouble(plain);
}

void TTEncoder::decryptDecodeDouble(const CTileTensor& src, const LogicalOutput& output) const
{
  PTileTensor plain(*he);
  decrypt(plain, src);
  decodeDouble(plain, output);
}

// ----- Checks -----

double TTEncoder::assertEquals(const CTileTensor& src,
                               const std::string& title,
                               const DoubleTensor& expected,
                               double epsilon,
                               bool relative) const
{
  const DoubleTensor actual = decryptDecodeDouble(src);
  // With the shape comparison that follows, this ensures that index i means the same element in
  // both tensors throughout the loop.
  if (expected.size() > actual.size())
    throw std::runtime_error("Size of expected values vector is bigger than size of cipher");
  if (src.getShape().getOriginalSizes(false) != expected.getShape())
    throw std::runtime_error("Mismatching original shapes: tile tensor=" +
                             src.getShape().toString() +
                             " expected: " + expected.getShapeAsString());
  double maxDiff = 0;
  for (int i = 0; i < expected.size(); ++i) {
    const double a = actual.at(i);
    const double e = expected.at(i);
    // In relative mode the difference is divided by the actual value: actual 2 and expected 1.5
    // give a difference of 0.5 and a relative one of 0.25. For an actual value of 0 the expected
    // value itself is compared with epsilon, which avoids dividing by zero.
    const double diff = std::abs(a - e);
    // A NaN actual value counts as not zero.
    const double rel = a != 0 ? (a - e) / a : e;
    // Written so that a NaN fails.
    const bool fails = relative ? !(std::abs(rel) <= epsilon) : !(diff <= epsilon);
    if (fails) {
      std::cout << (relative ? "Error in checking relative diff:" : "Error in checking diff:")
                << std::endl;
      std::cout << title << ", at slot " << i << ", expected value: ";
      PrintUtils::printComplex(std::cout, e);
      std::cout << ", actual value: ";
      PrintUtils::printComplex(std::cout, a);
      std::cout << ", diff: ";
      PrintUtils::printComplex(std::cout, diff);
      std::cout << ", relative-diff: ";
      PrintUtils::printDouble(std::cout, std::abs(rel));
      std::cout << ", epsilon: ";
      PrintUtils::printDouble(std::cout, epsilon);
      std::cout << std::endl;
      throw std::runtime_error("Assert Equals Failed");
    }
    // The absolute difference is tracked in relative mode too, so the returned maximum isn't
    // comparable with epsilon there.
    maxDiff = std::max(maxDiff, diff);
  }
  return maxDiff;
}

double TTEncoder::testMse(const CTileTensor& src,
                          const DoubleTensor& expected,
                          const std::string& title,
                          double epsilon) const
{
  return decryptDecodeDouble(src).testMse(expected, title, epsilon);
}

} // namespace vostrine
