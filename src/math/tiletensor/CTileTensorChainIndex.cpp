/*
 * Moves a tensor's tiles between chain indexes: lowers them, evens them out, or refreshes them by
 * bootstrapping or by decrypting and encrypting again. Changes are built in a second tile array
 * while the current one stays in place, and the swap comes last, so an exception on the way leaves
 * the old tiles as they were. A sleeping tensor skips this path and has only its recorded index
 * updated.
 */
#include "math/tiletensor/CTileTensor.h"

#include "hebase/BootstrapEvaluator.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/utils/TimerSection.h"
#include "hebase/utils/parallel/ParallelUtils.h"
#include "math/impl/TTTileOps.h"

#include <algorithm>
#include <complex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vostrine {

void CTileTensor::reduceChainIndex()
{
  TimerSection timer("CTileTensor::reduceChainIndex");
  validatePacked();
  TileArray<CTile> result = changedTiles(*this, [](CTile& tile) { tile.reduceChainIndex(); });
  tiles.swap(result);
}

void CTileTensor::setChainIndex(int chainIndex)
{
  TimerSection timer("CTileTensor::setChainIndex");
  // While the tensor sleeps only the recorded index changes, and returning here keeps
  // validatePacked and the tile work from running.
  if (isSleeping()) {
    setLazyChainIndex(chainIndex);
    return;
  }
  validatePacked();
  TileArray<CTile> result =
      changedTiles(*this, [&](CTile& tile) { tile.setChainIndex(chainIndex); });
  // In any lazy mode other than NONE the recorded index must follow the tiles, or the two would
  // disagree after the swap.
  if (lazyMode != NONE)
    setLazyChainIndex(chainIndex);
  tiles.swap(result);
}

void CTileTensor::setChainIndex(const CTileTensor& other) { setChainIndex(other.getChainIndex()); }

void CTileTensor::adjustChainIndex(int chainIndex)
{
  validatePacked();
  // Staying level or going down needs no decryption: a tensor at 5 asked for 3 is set directly,
  // while one at 3 asked for 5 goes on to the re-encryption.
  if (getChainIndex() >= chainIndex) {
    setChainIndex(chainIndex);
    return;
  }
  // Raised by a fresh encryption; the tensor changes only when both steps succeed.
  CTileTensor work(*this);
  work.reEncrypt();
  work.setChainIndex(chainIndex);
  *this = std::move(work);
}

// Refreshes by decryption and encryption instead of homomorphic bootstrapping, so the context must
// be able to decrypt.
void CTileTensor::fakeBootstrap() { reEncrypt(); }

void CTileTensor::alignChainIndexes()
{
  validatePacked();
  // Tile 0 seeds both bounds, so the loop starts at 1. Tiles at 3, 5 and 4 all end at 3, and tiles
  // that already agree return before a new array is built.
  int lowest = getTileByFlatIndex(0).getChainIndex();
  int highest = lowest;
  for (int i = 1; i < tiles.size(); ++i) {
    const int chainIndex = tiles[i].getChainIndex();
    lowest = std::min(lowest, chainIndex);
    highest = std::max(highest, chainIndex);
  }
  if (lowest == highest)
    return;
  TileArray<CTile> result = changedTiles(*this, [&](CTile& tile) { tile.setChainIndex(lowest); });
  tiles.swap(result);
}

double CTileTensor::getScale() const
{
  validatePacked();
  // Tile 0 answers for the whole tensor; the other tiles are not compared with it.
  return getTileByFlatIndex(0).getScale();
}

int CTileTensor::getSize() const
{
  validatePacked();
  return getTileByFlatIndex(0).getSize();
}

void CTileTensor::validateChainIndexAtLeast(int needed, const std::string& operation) const
{
  const int chainIndex = getChainIndex();
  if (chainIndex < needed)
    throw std::invalid_argument(operation + " needs a tensor at chain index " +
                                std::to_string(needed) +
                                " or above; the tensor given is at chain index " +
                                std::to_string(chainIndex));
}

void CTileTensor::reEncrypt()
{
  TimerSection timer("CTileTensor::reEncrypt");
  validatePacked();
  const Encoder encoder(*he);
  // Complex slots keep their imaginary parts (complex packing stores elements there).
  const bool complexSlots = he->getTraits().getSupportsComplexNumbers();
  TileArray<CTile> result = changedTiles(*this, [&](CTile& tile) {
    if (complexSlots) {
      const std::vector<std::complex<double>> values = encoder.decryptDecodeComplex(tile);
      encoder.encodeEncrypt(tile, values, -1);
    } else {
      const std::vector<double> values = encoder.decryptDecodeDouble(tile);
      encoder.encodeEncrypt(tile, values, -1);
    }
  });
  tiles.swap(result);
}

void CTileTensor::bootstrap()
{
  TimerSection timer("CTileTensor::bootstrap");
  validatePacked();
  if (!he->getTraits().getSupportsBootstrapReal()) {
    TileArray<CTile> result = changedTiles(*this, [](CTile& tile) { tile.bootstrap(); });
    tiles.swap(result);
    return;
  }
  // Two tiles per bootstrapping operation; an odd last tile alone.
  TileArray<CTile> result = changedTiles(*this, [](CTile&) {});
  const BootstrapEvaluator& evaluator = he->getBootstrapEvaluator();
  const int numTiles = result.size();
  // With 5 tiles there are (5 + 1) / 2 = 3 steps: tiles 0 and 1, tiles 2 and 3, then tile 4 alone.
  // No tile belongs to two steps, so the steps can run in parallel.
  parallelFor((numTiles + 1) / 2, shouldParallelize(), [&](int p) {
    if (2 * p + 1 < numTiles)
      evaluator.bootstrapReal(result[2 * p], result[2 * p + 1]);
    else
      result[2 * p].bootstrap();
  });
  tiles.swap(result);
}

} // namespace vostrine
