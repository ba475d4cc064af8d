/*
 * Numbers are assigned to places in a stream of AES blocks, turned into plaintext bytes at those
 * places, and later moved from decrypted number tiles into tile tensors. The same locations must
 * serve both ends: getBlocksForEncryption writes by them and pack reads by them, so a different
 * count, order or NumberConfig in between would fetch the wrong numbers. A number tile holds one
 * index within the block, with one block per slot. While packing, tiles that must be bootstrapped
 * first go through a cache shared by the items and batches of one pack call.
 */
#include "math/aes/AesTtPacker.h"

#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/parallel/ParallelUtils.h"
#include "math/TensorIterator.h"
#include "math/aes/impl/AesUtils.h"
#include "math/layout/TTPermutator.h"
#include "math/shape/FlatIndexDetails.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace vostrine {

namespace {

// An AES block has 128 bits, so 32-bit numbers go 4 to a block, 8-bit numbers 16 and single bits
// 128. The supported widths divide 128 exactly, hence no number straddles two blocks.
size_t numbersPerBlock(const NumberConfig& config)
{
  return AesUtils::numBitsInAesBlock / config.getNumBits();
}

// Called both when locations are planned from a packing and when tiles are packed, so an
// unsupported shape can be refused before any block has been built for it.
void refuseComplexPacking(const TTShape& shape)
{
  if (shape.getNumComplexPackedDims() > 0)
    throw std::runtime_error("Packing AES into tile-tensors is not supported for complex-packed "
                             "shapes");
}

/// The AES plan may leave number tiles at the minimum chain index for
/// bootstrapping; a permutation's mask would take them below it, where nothing
/// can bootstrap them any more. Those tiles are bootstrapped as copies, never
/// in place (the caller's batches hold them, and may share them with other
/// threads), once for all the items of one pack.
class BootstrappedCopies
{
public:
  /// tiles, those at the minimum chain index replaced by bootstrapped copies.
  std::vector<std::shared_ptr<CTile>> replace(const std::vector<std::shared_ptr<CTile>>& tiles)
  {
    // Needs a non-empty list; packItem guarantees one by its checks on the batches. The context of
    // the first tile stands for all of them.
    const HeContext& he = tiles.front()->getHeContext();
    const int minimum = he.getMinChainIndexForBootstrapping();
    // A tile listed twice, or met in an earlier item, is copied once.
    std::vector<const CTile*> fresh;
    // The null entry emplaced here marks the tile as seen, so a second occurrence fails to insert
    // and is not queued again. The chain index is tested first, which keeps tiles above the
    // minimum out of the map.
    for (const auto& tile : tiles)
      if (tile->getChainIndex() == minimum && copies.emplace(tile.get(), nullptr).second)
        fresh.push_back(tile.get());
    std::vector<std::shared_ptr<CTile>> made(fresh.size());
    // Each iteration writes only its own element of made. The map is left alone until the loop has
    // ended, because std::map does not allow concurrent changes.
    parallelFor(static_cast<int>(fresh.size()), [&](int i) {
      auto copy = std::make_shared<CTile>(*fresh[i]);
      copy->bootstrap();
      made[i] = std::move(copy);
    });
    // Fills in the null entries left by the scan, which must happen before the lookup below hands
    // them out.
    for (size_t i = 0; i < fresh.size(); ++i)
      copies[fresh[i]] = std::move(made[i]);
    std::vector<std::shared_ptr<CTile>> result;
    result.reserve(tiles.size());
    // Order and length are kept, since the tile indexes already computed by packItem refer to
    // positions in this list. Tiles not in the map are passed on as they are.
    for (const auto& tile : tiles) {
      const auto found = copies.find(tile.get());
      result.push_back(found == copies.end() ? tile : found->second);
    }
    return result;
  }

private:
  // Keyed by the address of the caller's tile, so the caller's tiles must outlive this object;
  // otherwise a reused address could return the copy of another tile.
  std::map<const CTile*, std::shared_ptr<CTile>> copies;
};

/// pack of one item, drawing bootstrapped tiles from copies.
void packItem(CTileTensor& out,
              const TensorPacking& tensorPacking,
              const AesTtPacker::BatchesOfBlocks& batchesOfBlocks,
              const AesTtPacker::Locations& locations,
              BootstrappedCopies& copies)
{
  // The checks establish a full rectangle of batches by values per block without null tiles. The
  // index arithmetic further down relies on every batch having the same width.
  const size_t numBatches = batchesOfBlocks.size();
  always_assert(numBatches > 0);
  const size_t numValsPerBlock = batchesOfBlocks.at(0).size();
  always_assert(numValsPerBlock > 0);
  for (const auto& batch : batchesOfBlocks)
    always_assert(batch.size() == numValsPerBlock);
  // Batches are laid one after another, so value v of batch b lands at b * numValsPerBlock + v.
  std::vector<std::shared_ptr<CTile>> tiles;
  for (const auto& batch : batchesOfBlocks)
    for (const auto& tile : batch) {
      always_assert(tile != nullptr);
      tiles.push_back(tile);
    }
  // Each slot of a number tile belongs to one AES block, so the slot count is also the number of
  // blocks in a batch. The target shape must have tiles with the same slot count, since the
  // permutation maps slots of one onto slots of the other.
  const size_t numBlocksPerBatch = tiles.at(0)->slotCount();
  tensorPacking.validate();
  const TTShape& shape = tensorPacking.shape;
  if (static_cast<size_t>(shape.getNumSlotsInTile()) != numBlocksPerBatch)
    always_assert_fail("shape.getNumSlotsInTile() == numBlocksPerBatch", __FILE__, __LINE__,
                       __func__);
  refuseComplexPacking(shape);
  TTPermutator::DetailsMap map;
  TensorIterator it(shape.getOriginalSizes(), true);
  // The iterator and pos advance together: the iterator gives the coordinates in the packed
  // tensor, pos the matching entry of the mapping. An empty mapping means that packed and original
  // order are the same.
  for (int pos = 0; pos < it.size(); ++pos, it.next()) {
    const int indexInOrigTensor = tensorPacking.packedToOrigTensorMapping.empty()
                                      ? pos
                                      : tensorPacking.packedToOrigTensorMapping.at(pos);
    always_assert(locations.at(indexInOrigTensor).has_value());
    const NumberLocation& location = *locations.at(indexInOrigTensor);
    // With 4 numbers per block and 1024 slots, the number at index 2 of block 1030 is in batch
    // 1030 / 1024 = 1, so its tile is 2 + 1 * 4 = 6 and its slot is 1030 % 1024 = 6.
    const size_t tileIndex =
        location.indexInBlock + (location.blockIndex / numBlocksPerBatch) * numValsPerBlock;
    // Catches locations planned for more blocks than were decrypted, and names the block, before
    // the index reaches the permutator.
    if (tileIndex >= tiles.size())
      throw std::invalid_argument("The number at block " + std::to_string(location.blockIndex) +
                                  " lies beyond the decrypted blocks");
    map[it.getIndexes()] = FlatIndexDetails(
        static_cast<int>(tileIndex), static_cast<int>(location.blockIndex % numBlocksPerBatch));
  }
  // Decided before the permutator is made, so that it finds no tile left to
  // bootstrap with automatic bootstrapping: a tile is bootstrapped once.
  if (tiles.front()->getHeContext().getBootstrappable() &&
      TTPermutator::consumesChainIndex(tiles, map, shape, 1.0))
    tiles = copies.replace(tiles);
  TTPermutator(tiles, map, shape, 1.0).getPermutation(out);
}

} // namespace

// Numbers are counted through without a gap between items, so a block can hold the end of one item
// and the start of the next. With 32-bit numbers and counts 3 and 2, the second item takes index 3
// of block 0 and then index 0 of block 1. Every element gets a location, and a count of zero gives
// an empty list. Negative counts are refused first, because they would turn into huge vector
// sizes.
AesTtPacker::ItemsLocations
AesTtPacker::getDefaultLocationsForEncryption(const std::vector<int32_t>& numElements,
                                              const NumberConfig& config)
{
  for (size_t i = 0; i < numElements.size(); ++i)
    if (numElements[i] < 0)
      throw std::invalid_argument("The element count of item " + std::to_string(i) +
                                  " is negative: " + std::to_string(numElements[i]));
  const size_t p = numbersPerBlock(config);
  ItemsLocations locations;
  size_t n = 0;
  for (int32_t count : numElements) {
    Locations item(count);
    for (auto& location : item) {
      location = NumberLocation{n % p, n / p};
      ++n;
    }
    locations.push_back(std::move(item));
  }
  return locations;
}

// Numbers are placed in the order in which the packing reads them: by item, then by batch, then by
// packed position. Elements that no packing uses keep an empty location and take no room in the
// blocks.
AesTtPacker::ItemsLocations AesTtPacker::getLocationsForEncryption(const DataPacking& dataPacking,
                                                                   const NumberConfig& config)
{
  dataPacking.validate();
  const size_t p = numbersPerBlock(config);
  ItemsLocations locations;
  // Locations are indexed by the flat index in the original tensor, whatever order the packed
  // positions come in.
  for (size_t i = 0; i < dataPacking.getNumItems(); ++i)
    locations.emplace_back(dataPacking.getNumSlotsInOrigTensor(i));
  size_t n = 0;
  for (size_t i = 0; i < dataPacking.getNumItems(); ++i)
    for (size_t b = 0; b < dataPacking.getNumBatches(); ++b) {
      const TensorPacking& packing = dataPacking.at(i, b);
      refuseComplexPacking(packing.shape);
      const int slots = packing.shape.getNumOriginalSlots();
      for (int k = 0; k < slots; ++k) {
        const int o =
            packing.packedToOrigTensorMapping.empty() ? k : packing.packedToOrigTensorMapping.at(k);
        auto& location = locations.at(i).at(o);
        // An original element may be read by several packed positions or batches. It keeps the
        // location from its first use, and n moves on only for new elements, so the stream holds
        // each number once.
        if (!location) {
          location = NumberLocation{n % p, n / p};
          ++n;
        }
      }
    }
  return locations;
}

// Block indexes start at 0, so the count is the largest index plus one. Empty locations are
// skipped; if none is set, the result is still 1.
size_t AesTtPacker::getNumRequiredBlocks(const ItemsLocations& locations)
{
  size_t largest = 0;
  for (const auto& item : locations)
    for (const auto& location : item)
      if (location)
        largest = std::max(largest, location->blockIndex);
  return largest + 1;
}

size_t AesTtPacker::getNumRequiredBatches(const ItemsLocations& locations, size_t numBlocksPerBatch)
{
  if (numBlocksPerBatch == 0)
    throw std::invalid_argument("The number of blocks per batch must be positive");
  // Rounds up, as a partly filled batch still needs its own tiles: 1030 blocks at 1024 per batch
  // make 2 batches.
  return static_cast<size_t>(std::ceil(static_cast<double>(getNumRequiredBlocks(locations)) /
                                       static_cast<double>(numBlocksPerBatch)));
}

// Gives the number's bytes with the least significant first. Single-bit and 16-bit floating-point
// configurations end in the runtime_error, while a value outside the range of an integer or
// fixed-point configuration raises invalid_argument, which getBlocksForEncryption catches to add
// the position.
std::vector<uint8_t> AesTtPacker::getBytes(double value, const NumberConfig& config)
{
  const size_t width = config.getNumBits();
  const size_t numBytes = width / AesUtils::numBitsInByte;
  uint64_t pattern = 0;
  if (config.isFloatingPoint() && width == 32) {
    const float f = static_cast<float>(value);
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof(bits));
    pattern = bits;
  } else if (config.isInteger() || config.isFixedPoint()) {
    // Fixed point is stored as the value times 2^fracBits. With 4 fractional bits, 1.3 becomes
    // 20.8 and is cut to 20, the byte 0x14; -1.3 becomes -20, the byte 0xEC in 8 bits.
    const double scaled =
        config.isFixedPoint()
            ? value * std::ldexp(1.0, static_cast<int>(config.getFixedPointFracBits()))
            : value;
    // Truncation towards zero comes before the range check, so 127.9 still fits a signed 8-bit
    // integer as 127, whereas 128 is refused.
    const double truncated = std::trunc(scaled);
    const double low = config.isSigned() ? -std::ldexp(1.0, static_cast<int>(width) - 1) : 0.0;
    const double high = config.isSigned() ? std::ldexp(1.0, static_cast<int>(width) - 1) - 1
                                          : std::ldexp(1.0, static_cast<int>(width)) - 1;
    if (!std::isfinite(truncated) || truncated < low || truncated > high) {
      std::ostringstream text;
      text << "The value " << value << " does not fit a "
           << (config.isSigned() ? "signed " : "unsigned ") << width << "-bit "
           << (config.isFixedPoint() ? "fixed-point number" : "integer");
      throw std::invalid_argument(text.str());
    }
    // A negative double must pass through int64_t, because converting it directly to an unsigned
    // type is undefined. The conversion to uint64_t then keeps the two's complement pattern, whose
    // low bytes are taken below.
    if (config.isSigned())
      pattern = static_cast<uint64_t>(static_cast<int64_t>(truncated));
    else
      pattern = static_cast<uint64_t>(truncated);
  } else {
    throw std::runtime_error("Number config not supported for bytes extraction");
  }
  std::vector<uint8_t> bytes(numBytes);
  for (size_t k = 0; k < numBytes; ++k)
    bytes[k] = static_cast<uint8_t>((pattern >> (8 * k)) & 0xFF);
  return bytes;
}

AesTtPacker::Blocks
AesTtPacker::getBlocksForEncryption(const std::vector<std::shared_ptr<const DoubleTensor>>& items,
                                    const ItemsLocations& locations,
                                    const NumberConfig& config)
{
  // Blocks start zeroed, so the places that no number claims, such as the tail of the last block,
  // are encrypted as zeros.
  Blocks blocks(getNumRequiredBlocks(locations),
                std::vector<uint8_t>(AesUtils::numBytesInAesBlock, 0));
  const size_t bytesPerNumber = config.getNumBits() / AesUtils::numBitsInByte;
  for (size_t i = 0; i < items.size(); ++i) {
    const DoubleTensor& item = *items[i];
    for (int j = 0; j < item.size(); ++j) {
      const auto& location = locations.at(i).at(j);
      if (!location)
        continue;
      std::vector<uint8_t> bytes;
      try {
        bytes = getBytes(item.data()[j], config);
      } catch (const std::invalid_argument& e) {
        throw std::invalid_argument("Item " + std::to_string(i) + ", flat index " +
                                    std::to_string(j) + ": " + e.what());
      }
      // A 32-bit number at index 2 of its block fills bytes 8 to 11.
      for (size_t k = 0; k < bytesPerNumber; ++k)
        blocks.at(location->blockIndex).at(location->indexInBlock * bytesPerNumber + k) = bytes[k];
    }
  }
  return blocks;
}

// Appends one batch to out for each batch of the packing, with the items in order. Every item
// reads from the same decrypted blocks and differs only in its locations and its TensorPacking.
void AesTtPacker::pack(EncryptedData& out,
                       const DataPacking& dataPacking,
                       const BatchesOfBlocks& batchesOfBlocks,
                       const ItemsLocations& locations)
{
  dataPacking.validate();
  always_assert(dataPacking.getNumItems() == locations.size());
  always_assert(!batchesOfBlocks.empty());
  always_assert(!batchesOfBlocks.at(0).empty());
  const HeContext& he = batchesOfBlocks.at(0).at(0)->getHeContext();
  // Lives across both loops, so a tile used by several items or batches goes through the costly
  // bootstrap once.
  BootstrappedCopies copies;
  for (size_t c = 0; c < dataPacking.getNumBatches(); ++c) {
    EncryptedBatch batch(he);
    for (size_t item = 0; item < dataPacking.getNumItems(); ++item) {
      if (static_cast<size_t>(dataPacking.getNumSlotsInOrigTensor(item)) !=
          locations.at(item).size())
        always_assert_fail("dataPacking.getNumSlotsInOrigTensor(item) == locations.at(item).size()",
                           __FILE__, __LINE__, __func__);
      auto tensor = std::make_shared<CTileTensor>(he);
      packItem(*tensor, dataPacking.at(item, c), batchesOfBlocks, locations.at(item), copies);
      batch.addItem(tensor);
    }
    out.addBatch(batch);
  }
}

// Packs a single tensor with a cache of its own, so separate calls over the same tiles do not
// share bootstrapped copies.
void AesTtPacker::pack(CTileTensor& out,
                       const TensorPacking& tensorPacking,
                       const BatchesOfBlocks& batchesOfBlocks,
                       const Locations& locations)
{
  BootstrappedCopies copies;
  packItem(out, tensorPacking, batchesOfBlocks, locations, copies);
}

} // namespace vostrine
