/*
 * Keeps tensors by integer id, each with its tile tensor shape, and extracts the values of one
 * tile on request. add stores a tensor and, when an internal flag is on, attaches a tile mapping
 * for its shape; extractTileValues finds the entry, checks it and passes it to TTEncoder.
 * takeTensorId hands out ids from a counter that is saved and loaded with the tensors. load builds
 * and checks a complete new map before swapping it in.
 */
#include "circuit/TensorRepository.h"

#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/InternalFlags.h"
#include "hebase/utils/WrittenBytes.h"
#include "math/ComplexTensor.h"
#include "math/DoubleTensor.h"
#include "math/impl/TTTileMappingRepository.h"
#include "math/shape/TTShape.h"
#include "math/tiletensor/TTEncoder.h"
#include "math/tiletensor/TileTensor.h"

#include <limits>
#include <stdexcept>
#include <string>

namespace vostrine {

// At most one of the two tensors has elements, and the extraction methods tell real from complex
// by which one is non-empty. If both are empty, the entry counts as an empty real tensor.
struct TensorRepository::TensorData
{
  DoubleTensor doubleTensor;
  ComplexTensor complexTensor;
  TTShape shape;
  std::shared_ptr<const TTTileMapping> tileMapping;
};

namespace {

std::string tensorName(int id) { return "Tensor " + std::to_string(id); }

/// Whether a tensor of these sizes fills the original sizes of the shape.
bool fitsShape(const std::vector<int>& sizes, const TTShape& shape)
{
  // The number of dimensions is compared first, so the loop cannot index past sizes. Order matters
  // too: {3, 5} fits original sizes 3 and 5, but {5, 3} does not.
  if (static_cast<int>(sizes.size()) != shape.getNumDims())
    return false;
  for (int i = 0; i < shape.getNumDims(); ++i)
    if (sizes[i] != shape.getDim(i).getOriginalSize())
      return false;
  return true;
}

} // namespace

TensorRepository::TensorRepository() = default;

// Defined here because destroying the map's unique_ptr values needs the full TensorData type,
// which is known only in this source file.
TensorRepository::~TensorRepository() = default;

std::unique_ptr<TensorRepository::TensorData> TensorRepository::makeEntry(const TTShape& shape)
{
  auto data = std::make_unique<TensorData>();
  data->shape = shape;
  attachMapping(*data);
  return data;
}

void TensorRepository::attachMapping(TensorData& data)
{
  // With the flag off tileMapping stays null, and that null pointer is what TTEncoder is given.
  if (vostrineInternalFlags().useTileMappings)
    data.tileMapping = TTTileMappingRepository::get().getTileMapping(data.shape);
}

void TensorRepository::add(int id, const DoubleTensor& tensor, const TTShape& shape)
{
  std::lock_guard<ForkSafeMutex> lock(mutex);
  // An id already in use is left alone without an error: the first tensor stays and the new one is
  // ignored. To replace a tensor, remove its id first.
  if (tensors.count(id) != 0)
    return;
  auto data = makeEntry(shape);
  data->doubleTensor = tensor;
  tensors.emplace(id, std::move(data));
}

void TensorRepository::add(int id, const ComplexTensor& tensor, const TTShape& shape)
{
  std::lock_guard<ForkSafeMutex> lock(mutex);
  if (tensors.count(id) != 0)
    return;
  auto data = makeEntry(shape);
  data->complexTensor = tensor;
  tensors.emplace(id, std::move(data));
}

void TensorRepository::remove(int id)
{
  std::lock_guard<ForkSafeMutex> lock(mutex);
  tensors.erase(id);
}

bool TensorRepository::contains(int id) const
{
  std::lock_guard<ForkSafeMutex> lock(mutex);
  return tensors.count(id) != 0;
}

size_t TensorRepository::size() const
{
  std::lock_guard<ForkSafeMutex> lock(mutex);
  return tensors.size();
}

int TensorRepository::takeTensorId()
{
  int32_t id = nextTensorId.load();
  do {
    // Ids run from 1 to 2147483646. The maximum int32 value is refused because id + 1 would
    // overflow. When another thread wins the exchange, id is reloaded with the current counter, so
    // this check is repeated before each attempt.
    if (id < 1 || id == std::numeric_limits<int32_t>::max())
      throw std::runtime_error("TensorRepository::takeTensorId - tensor ids are exhausted");
  } while (!nextTensorId.compare_exchange_weak(id, id + 1));
  return id;
}

// The reference points into the entry owned by the map, so it is valid only until remove or load
// drops that entry.
const TensorRepository::TensorData& TensorRepository::entry(int id) const
{
  const auto found = tensors.find(id);
  if (found == tensors.end())
    throw std::runtime_error(tensorName(id) + " does not exist in repository");
  return *found->second;
}

void TensorRepository::validateTile(const TensorData& data, int id, int tileIndex)
{
  const TTShape& shape = data.shape;
  if (shape.getNumDims() == 0 || shape.isIncomplete())
    throw std::runtime_error("TensorRepository::extractTileValues - the shape of " +
                             tensorName(id) + " is empty or incomplete");
  // Both tensors being empty falls through to the real one, in line with how such entries are
  // treated elsewhere.
  const std::vector<int> sizes = data.complexTensor.size() > 0
                                     ? data.complexTensor.getShape()
                                     : data.doubleTensor.getShape();
  if (!fitsShape(sizes, shape))
    throw std::runtime_error("TensorRepository::extractTileValues - " + tensorName(id) +
                             " does not fit its tile tensor shape " + shape.toString());
  const int numTiles = shape.getNumUsedTiles();
  // With 4 used tiles the valid indices are 0 to 3.
  if (tileIndex < 0 || tileIndex >= numTiles)
    throw std::runtime_error("TensorRepository::extractTileValues - tile index " +
                             std::to_string(tileIndex) + " is outside the " +
                             std::to_string(numTiles) + " tiles of " + tensorName(id));
}

void TensorRepository::extractTileValues(std::vector<double>& out, int id, int tileIndex) const
{
  const TensorData& data = entry(id);
  // An empty result is the signal that the tensor is complex, and ExtractMTileNode relies on it to
  // switch to the other overload. The tile index is not checked on this path; the complex overload
  // does that.
  if (data.complexTensor.size() > 0) {
    out.clear();
    return;
  }
  validateTile(data, id, tileIndex);
  TTEncoder::extractTileValues(out, data.doubleTensor, data.shape, tileIndex, data.tileMapping);
}

void TensorRepository::extractTileValues(std::vector<std::complex<double>>& out,
                                         int id,
                                         int tileIndex) const
{
  const TensorData& data = entry(id);
  // A non-empty real tensor is refused here rather than converted, so callers ask for reals first.
  always_assert(data.doubleTensor.size() == 0);
  validateTile(data, id, tileIndex);
  TTEncoder::extractTileValues(out, data.complexTensor, data.shape, tileIndex, data.tileMapping);
}

std::streamoff TensorRepository::save(std::ostream& stream) const
{
  std::lock_guard<ForkSafeMutex> lock(mutex);
  // Everything has to be written to the lambda's own stream, out, for the returned byte count to
  // include it.
  return countWrittenBytes(stream, [&](std::ostream& out) {
    BinIoUtils::writeInt32(out, nextTensorId.load());
    BinIoUtils::writeSizeT(out, tensors.size());
    // The map yields ids in ascending order. Tile mappings are not written, since load can derive
    // them again from the shapes.
    for (const auto& [id, data] : tensors) {
      BinIoUtils::writeInt32(out, id);
      data->doubleTensor.save(out);
      data->complexTensor.save(out);
      data->shape.save(out);
    }
  });
}

std::streamoff TensorRepository::load(std::istream& in)
{
  const std::streamoff start = inPosition(in);
  const int32_t loadedNextId = BinIoUtils::readInt32(in);
  if (loadedNextId < 1)
    throw std::runtime_error("TensorRepository::load - next tensor id " +
                             std::to_string(loadedNextId) + " is not positive");
  // The count comes from the stream, so it is limited before it drives the loop.
  const size_t count = BinIoUtils::readSizeTChecked(in, MAX_ENTRIES);
  std::map<int, std::unique_ptr<TensorData>> loaded;
  for (size_t i = 0; i < count; ++i) {
    const int32_t id = BinIoUtils::readInt32(in);
    DoubleTensor doubleTensor;
    ComplexTensor complexTensor;
    TTShape shape;
    doubleTensor.load(in);
    complexTensor.load(in);
    shape.load(in);
    // Extracting a tile allocates its slots: no shape beyond every context.
    const std::string excess = TileTensor::describeLoadedShapeExcess(shape);
    if (!excess.empty())
      throw std::runtime_error("Input stream is corrupt: " + tensorName(id) + ": " + excess);
    if (doubleTensor.size() > 0 && complexTensor.size() > 0)
      throw std::runtime_error("Input stream is corrupt: " + tensorName(id) +
                               " holds both real and complex elements");
    // The first entry with a given id wins, as in add. The duplicate has already been read in
    // full, which keeps the stream at the start of the next entry.
    if (loaded.count(id) != 0)
      continue;
    // makeEntry is not used here because it would attach the mapping at once, before the shapes
    // have been checked together.
    auto data = std::make_unique<TensorData>();
    data->shape = std::move(shape);
    // Both empty (what saving an empty tensor gives) load as an empty real tensor.
    if (doubleTensor.size() > 0 || complexTensor.size() == 0) {
      data->doubleTensor = std::move(doubleTensor);
    } else {
      data->complexTensor = std::move(complexTensor);
    }
    loaded.emplace(id, std::move(data));
  }
  // The tables come only after all shapes together are known to be within bounds.
  if (vostrineInternalFlags().useTileMappings) {
    std::vector<const TTShape*> shapes;
    shapes.reserve(loaded.size());
    for (const auto& [id, data] : loaded)
      shapes.push_back(&data->shape);
    TTTileMappingRepository::checkLoadedShapes(shapes);
    for (auto& [id, data] : loaded)
      attachMapping(*data);
  }
  {
    // The lock is needed only for the exchange. Any failure before this point leaves the
    // repository unchanged, and the old entries, now in loaded, are destroyed after the lock is
    // released.
    std::lock_guard<ForkSafeMutex> lock(mutex);
    tensors.swap(loaded);
    nextTensorId.store(loadedNextId);
  }
  return inPosition(in) - start;
}

} // namespace vostrine
