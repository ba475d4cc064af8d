#include "math/tiletensor/TTConvolution.h"

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/utils/TimerSection.h"
#include "hebase/utils/parallel/ParallelUtils.h"
#include "math/MathUtils.h"
#include "math/shape/TTShape.h"
#include "math/tiletensor/CTileTensor.h"

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <string>
#include <utility>

namespace vostrine {

using std::to_string;

namespace {

const char* IMAGE_SHAPE_MESSAGE = "Tile Tensor must be of shape [a/1,b/1,n/s], where n<=s";

// The duplication count of the last dim of filters or biases.
int numDuplicatedOfLastDim(const TileTensor& t) { return t.getShape().getDim(3).getNumDuplicated(); }

// Whether t is packed and laid out [tile 1, tile 1, tile 1, *dup/channelTileSize] with dup >= n.
bool isWeightBank(const TileTensor& t, int channelTileSize, int n)
{
  const TTShape& shape = t.getShape();
  if (!t.getIsPacked() || shape.getNumDims() != 4)
    return false;
  for (int i = 0; i < 3; ++i)
    if (shape.getDim(i).getTileSize() != 1)
      return false;
  const TTDim& last = shape.getDim(3);
  return last.getTileSize() == channelTileSize && last.getNumDuplicated() >= n;
}

} // namespace

void TTConvolution::validateConvolution(const CTileTensor& image,
                                        const TileTensor& filters,
                                        const TileTensor* biases,
                                        int strideRows,
                                        int strideCols)
{
  const HeContext& he = image.getHeContext();
  he.validateSameContext(filters.getHeContext());
  if (biases != nullptr)
    he.validateSameContext(biases->getHeContext());

  const TTShape& shape = image.getShape();
  if (!image.getIsPacked() || shape.getNumDims() != 3 || shape.getDim(0).getTileSize() != 1 ||
      shape.getDim(1).getTileSize() != 1 || shape.getDim(2).getExternalSize() >= 2)
    throw std::runtime_error(IMAGE_SHAPE_MESSAGE);
  const int n = shape.getDim(2).getOriginalSize();
  const int s = shape.getDim(2).getTileSize();

  if (!isWeightBank(filters, s, n))
    throw std::invalid_argument("Filters for Tile Tensor of shape [a/1,b/1,n/s] must be of shape "
                                "[c/1,d/1,e/1,*f/s], where f>=n");
  if (biases != nullptr) {
    const TTShape& b = biases->getShape();
    if (!isWeightBank(*biases, s, n) || b.getDim(0).getOriginalSize() != 1 ||
        b.getDim(1).getOriginalSize() != 1 ||
        b.getDim(2).getOriginalSize() != filters.getShape().getDim(2).getOriginalSize())
      throw std::invalid_argument(
          "Biases for Tile Tensor of shape [a/1,b/1,n/s] with filters of shape "
          "[c/1,d/1,e/1,*f/s] must be of shape [1/1,1/1,e/1,*g/s], where g>=n");
  }
  if (strideRows < 1 || strideCols < 1)
    throw std::invalid_argument("Strides must be positive numbers");

  // Truncating division would give one output row for a kernel one row too large.
  const int a = shape.getDim(0).getOriginalSize();
  const int b = shape.getDim(1).getOriginalSize();
  const int c = filters.getShape().getDim(0).getOriginalSize();
  const int d = filters.getShape().getDim(1).getOriginalSize();
  if (c > a || d > b)
    throw std::invalid_argument("Convolution kernel of " + to_string(c) + "x" + to_string(d) +
                                " is larger than the image of " + to_string(a) + "x" +
                                to_string(b));

  if (!he.getTraits().getAutomaticallyManagesChainIndices()) {
    const int chainIndex = image.getChainIndex();
    if (filters.getChainIndex() != chainIndex)
      throw std::invalid_argument("Filters must have the same chain index as this");
    if (biases != nullptr && biases->getChainIndex() != chainIndex - 1)
      throw std::invalid_argument("Biases must have chain index lower than this by 1");
  }
}

CTileTensor TTConvolution::getConvolution(const CTileTensor& image,
                                          const TileTensor& filters,
                                          const TileTensor* biases,
                                          int strideRows,
                                          int strideCols)
{
  TimerSection timer("TTConvolution::getConvolution");
  validateConvolution(image, filters, biases, strideRows, strideCols);

  const std::vector<int> imageExt = image.getShape().getExternalSizes();
  const std::vector<int> filterExt = filters.getShape().getExternalSizes();
  const int a = image.getShape().getDim(0).getOriginalSize();
  const int b = image.getShape().getDim(1).getOriginalSize();
  const int c = filters.getShape().getDim(0).getOriginalSize();
  const int d = filters.getShape().getDim(1).getOriginalSize();
  const int e = filters.getShape().getDim(2).getOriginalSize();
  const int outRows = MathUtils::getConvolutionOutputSize(a, c, strideRows, 0, 0);
  const int outCols = MathUtils::getConvolutionOutputSize(b, d, strideCols, 0, 0);
  const long long numOutputs = static_cast<long long>(outRows) * outCols * e;
  if (numOutputs > INT_MAX)
    throw std::invalid_argument("Convolution output of " + to_string(numOutputs) +
                                " tiles is too large");

  std::vector<CTile> outputs(numOutputs, CTile(image.getHeContext()));

  // Image tile of filter pixel (fr, fc) at output position (i, j).
  const auto imageTile = [&](int i, int j, int fr, int fc) -> const CTile& {
    return image.tiles[fr + strideRows * i + imageExt[0] * (fc + strideCols * j)];
  };
  const auto filterTile = [&](int fr, int fc, int k) -> const Tile& {
    return filters.getTileByFlatIndex(fr + filterExt[0] * (fc + filterExt[1] * k));
  };
  const auto finishOutput = [&](int k, CTile& out) {
    out.relinearize();
    out.rescale();
    if (biases != nullptr)
      out.addTile(biases->getTileByFlatIndex(k));
  };

  // Output (i, j, k): the kernel of filter k over the pixels from (i * strideRows, j * strideCols).
  const auto computeOutput = [&](int i, int j, int k, CTile& out) {
    for (int fr = 0; fr < c; ++fr)
      for (int fc = 0; fc < d; ++fc) {
        // The product is written straight from the image tile, which is only read.
        CTile t = imageTile(i, j, fr, fc).getMultiplyTileRaw(filterTile(fr, fc, k));
        if (fr == 0 && fc == 0)
          out = std::move(t);
        else
          out.add(t);
      }
    finishOutput(k, out);
  };

  // The raw sums of every filter at position (i, j) from one call, which reads
  // the position's image tiles once for all filters, where the filters are
  // ciphertexts and the backend sums their products at once; else empty.
  const auto positionSums = [&](int i, int j, bool parallel) -> std::vector<CTile> {
    std::vector<const CTile*> inputs;
    std::vector<const CTile*> weights;
    for (int fr = 0; fr < c; ++fr)
      for (int fc = 0; fc < d; ++fc)
        inputs.push_back(&imageTile(i, j, fr, fc));
    for (int k = 0; k < e; ++k)
      for (int fr = 0; fr < c; ++fr)
        for (int fc = 0; fc < d; ++fc) {
          const auto* weight = dynamic_cast<const CTile*>(&filterTile(fr, fc, k));
          if (weight == nullptr)
            return {};
          weights.push_back(weight);
        }
    return CTile::getProductSumsRaw(inputs, weights, parallel);
  };

  // Output index (i * outCols + j) * e + k, filter fastest. The team shares
  // positions; with fewer positions than threads, each position's sums share
  // primes and blocks of words, and its filters share the rest.
  const int positions = outRows * outCols;
  const bool fewPositions = positions < maxTeamSize();
  parallelFor(positions, !fewPositions, [&](int position) {
    const int i = position / outCols;
    const int j = position % outCols;
    std::vector<CTile> sums = positionSums(i, j, fewPositions);
    parallelFor(e, fewPositions, [&](int k) {
      CTile& out = outputs[static_cast<size_t>(position) * e + k];
      if (sums.empty()) {
        computeOutput(i, j, k, out);
        return;
      }
      out = std::move(sums[k]);
      finishOutput(k, out);
    });
  });

  return buildConvolutionOutput(image, std::move(outputs), filters, biases);
}

CTileTensor TTConvolution::buildConvolutionOutput(const CTileTensor& image,
                                                  std::vector<CTile> outputs,
                                                  const TileTensor& filters,
                                                  const TileTensor* biases)
{
  TimerSection timer("TTConvolution::buildConvolutionOutput");
  const TTDim& channels = image.getShape().getDim(2);
  const int n = channels.getOriginalSize();
  // Slots from n on hold products with the weights beyond n, and biases beyond n.
  int filled = numDuplicatedOfLastDim(filters);
  if (biases != nullptr)
    filled = std::max(filled, numDuplicatedOfLastDim(*biases));
  const int numOutputs = static_cast<int>(outputs.size());

  TTShape shape;
  shape.addDim(TTDim(1, 1, 1, false, false, false));
  shape.addDim(TTDim(numOutputs, 1, 1, false, false, false));
  shape.addDim(TTDim(n, channels.getTileSize(), 1, n < filled, false, false));

  CTileTensor res(image.getHeContext());
  res.shape = shape;
  res.tiles = TileArray<CTile>({1, numOutputs, 1}, std::move(outputs));
  res.isPacked = true;
  return res;
}

} // namespace vostrine
