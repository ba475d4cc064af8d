/*
 * Picks tile sizes for a tensor from its shape, the packing option and the number of slots.
 * getShape validates the configuration, gives BATCH_PACKING the whole tile in one dimension, and
 * otherwise starts from tile sizes of 1 and doubles one dimension at a time. Each doubling goes to
 * a dimension that can still fill the larger tile, and once there is none, to the one with the
 * highest ratio of size to tile size.
 */
#include "math/shape/GenericPackingUtils.h"

#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "math/TensorUtils.h"
#include "math/shape/TTShape.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace vostrine {

int GenericPackingUtils::getChainIndex(const HeContext& he)
{
  always_assert(he.isInitialized());
  return getChainIndex(he.getHeConfigRequirement());
}

int GenericPackingUtils::getChainIndex(const HeConfigRequirement& req)
{
  if (!req.bootstrappable)
    return req.multiplicationDepth;
  // A bootstrappable requirement must carry its bootstrapConfig; a minimum of 3 there gives chain
  // index 4.
  always_assert(req.bootstrapConfig.has_value());
  return req.bootstrapConfig->minChainIndexForBootstrapping + 1;
}

void GenericPackingUtils::validateConfig(const std::vector<int>& plainShape,
                                         const GenericPackingConfig& config)
{
  if (config.option == LOW_SPACE)
    return;
  // The batch dimension is checked here once, so getDimsToSkip and getShape dereference it without
  // a test of their own.
  if (!config.batchDim.has_value())
    throw std::runtime_error("Generic packing configuration with generic packing option of "
                             "SEPARATE_ELEMENTS or BATCH_PACKING must indicate a batch dimension");
  const int batchDim = *config.batchDim;
  if (batchDim < 0 || batchDim >= static_cast<int>(plainShape.size()))
    throw std::runtime_error("Generic packing configuration indicates a batch dimension of " +
                             std::to_string(batchDim) +
                             " which is not a valid dimension for a tensor of shape " +
                             TensorUtils::shapeToString(plainShape, -1));
  if (config.option == SEPARATE_ELEMENTS && plainShape.size() == 1)
    throw std::runtime_error("Cannot generically pack a 1D tensor with generic packing option of "
                             "SEPARATE_ELEMENTS");
}

std::set<int> GenericPackingUtils::getDimsToSkip(const std::vector<int>& plainShape,
                                                 const GenericPackingConfig& config)
{
  std::set<int> dimsToSkip;
  if (config.option == SEPARATE_ELEMENTS)
    dimsToSkip.insert(*config.batchDim);
  const size_t numDims = plainShape.size();
  // Walks back from the last dimension and stops at the first size above 1 or when one free
  // dimension is left. Shape [5, 1, 1] skips 2 and 1; shape [1, 1] skips only 1.
  for (int i = static_cast<int>(numDims) - 1; i >= 0; --i) {
    if (plainShape[i] > 1 || dimsToSkip.size() + 1 >= numDims)
      break;
    dimsToSkip.insert(i);
  }
  return dimsToSkip;
}

TTShape GenericPackingUtils::getShape(const std::vector<int>& plainShape,
                                      const GenericPackingConfig& config,
                                      int numSlots)
{
  validateConfig(plainShape, config);
  std::vector<int> tileSizes(plainShape.size(), 1);
  if (config.option == BATCH_PACKING) {
    tileSizes[*config.batchDim] = numSlots;
    return TTShape(tileSizes);
  }
  const std::set<int> dimsToSkip = getDimsToSkip(plainShape, config);
  // An empty shape passes validateConfig under LOW_SPACE and fails here, before a dimension index
  // of -1 could be used below.
  always_assert(dimsToSkip.size() < plainShape.size());

  const double doublings = std::log2(static_cast<double>(numSlots));
  // Shape [3, 5] with 16 slots takes four doublings: [2, 1], [2, 2], [2, 4], then neither size
  // fits twice and the ratios 1.5 and 1.25 choose [4, 4]. For 6 slots log2 is about 2.58, so the
  // third step is the last and the product is 8. One slot needs no doubling.
  for (int step = 1; doublings > 0; ++step) {
    int dim = getSmallestTileDimThatCanBeDoubled(plainShape, tileSizes, dimsToSkip);
    if (dim < 0)
      dim = getHighestExternalSizeDim(plainShape, tileSizes, dimsToSkip);
    tileSizes[dim] *= 2;
    if (step >= doublings)
      break;
  }
  return TTShape(tileSizes);
}

int GenericPackingUtils::getSmallestTileDimThatCanBeDoubled(const std::vector<int>& plainShape,
                                                            const std::vector<int>& tileSizes,
                                                            const std::set<int>& dimsToSkip)
{
  int best = -1;
  for (int i = 0; i < static_cast<int>(plainShape.size()); ++i) {
    // The product is formed as long long because twice a large tile size can exceed an int.
    if (dimsToSkip.count(i) > 0 || 2LL * tileSizes[i] > plainShape[i])
      continue;
    if (best < 0 || tileSizes[i] < tileSizes[best])
      best = i;
  }
  return best;
}

int GenericPackingUtils::getHighestExternalSizeDim(const std::vector<int>& plainShape,
                                                   const std::vector<int>& tileSizes,
                                                   const std::set<int>& dimsToSkip)
{
  int best = -1;
  double bestRatio = 0;
  for (int i = 0; i < static_cast<int>(plainShape.size()); ++i) {
    if (dimsToSkip.count(i) > 0)
      continue;
    const double ratio = static_cast<double>(plainShape[i]) / tileSizes[i];
    if (best < 0 || ratio > bestRatio) {
      best = i;
      bestRatio = ratio;
    }
  }
  return best;
}

} // namespace vostrine
