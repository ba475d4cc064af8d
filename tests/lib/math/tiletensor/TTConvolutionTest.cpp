/*
 * Checks the homomorphic convolution of tile tensors against a plain one computed with nested
 * loops. A test fills tensors with small integers, encodes and usually encrypts them in the
 * layouts given by imageShape and weightShape, convolves them and compares the decrypted result
 * with referenceConvolution. Chain indexes tie the operands together: filters sit at the image's
 * index and biases one below it, since they are added after the products have been rescaled. The
 * last two tests run on SEAL with a tolerance, and one of them also compares raw ciphertext words.
 * Refusal tests pin messages or exception types.
 */
#include "SealCkksOpsTestSupport.h"
#include "TestUtils.h"
#include "TileTensorTestSupport.h"

#include "hebase/seal/SealCkksCiphertext.h"
#include "math/tiletensor/TTConvolution.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

using namespace vostrine;
using namespace vostrine::tttest;
using vostrine::testing::CerrCapture;
using vostrine::testing::messageOf;

namespace {

/// Small integers, exact on the mockup.
DoubleTensor smallInts(const std::vector<int>& sizes, int seed)
{
  // The values stay in -3..3 and depend on the flat index and the seed, so that image, filters and
  // biases get different patterns. With seed 1, entry 0 is 3 % 7 - 3 = 0 and entry 1 is 8 % 7 - 3
  // = -2. A negative seed could leave this range, because % keeps the sign of its left operand.
  DoubleTensor t(sizes);
  for (int i = 0; i < t.size(); ++i)
    t.at(i) = (i * 5 + seed * 3) % 7 - 3;
  return t;
}

/// The image [a/1, b/1, n/16].
TTShape imageShape() { return TTShape({1, 1, 16}); }

/// Filters [c/1, d/1, e/1, *f/16] or biases [1/1, 1/1, e/1, *g/16].
TTShape weightShape(int c, int d, int e, int dup)
{
  // The first three dims have tile size 1, so each weight gets a tile of its own, and the last dim
  // repeats that weight dup times along the 16 slots. With dup at least the channel count, a
  // slotwise product scales all channels of a pixel by the same weight.
  return shapeOf({TTDim(c, 1), TTDim(d, 1), TTDim(e, 1), TTDim(1, 16, dup)});
}

/// The plain convolution in the layout of the result: (1, outRows * outCols * e, n).
DoubleTensor referenceConvolution(const DoubleTensor& image,
                                  const DoubleTensor& filters,
                                  const DoubleTensor* biases,
                                  int strideRows,
                                  int strideCols)
{
  // Each channel is convolved on its own with the same filter. Channels are not summed as in a
  // usual neural network layer, which is why n is still a dim of the result.
  const int a = image.getDimSize(0), b = image.getDimSize(1), n = image.getDimSize(2);
  const int c = filters.getDimSize(0), d = filters.getDimSize(1), e = filters.getDimSize(2);
  // Counts the kernel positions that fit whole, without padding: 5 rows, a kernel of 3 and stride
  // 2 give (5 - 3) / 2 + 1 = 2. It needs a >= c and b >= d, as integer division rounds a negative
  // quotient towards zero.
  const int outRows = (a - c) / strideRows + 1;
  const int outCols = (b - d) / strideCols + 1;
  DoubleTensor res({1, outRows * outCols * e, n});
  for (int i = 0; i < outRows; ++i)
    for (int j = 0; j < outCols; ++j)
      for (int k = 0; k < e; ++k)
        for (int ch = 0; ch < n; ++ch) {
          // There is one bias per filter, shared by all positions and channels; a null pointer
          // makes the sum start at zero.
          double sum = biases != nullptr ? biases->at(0, 0, k, 0) : 0;
          for (int fr = 0; fr < c; ++fr)
            for (int fc = 0; fc < d; ++fc)
              sum += image.at(i * strideRows + fr, j * strideCols + fc, ch) *
                     filters.at(fr, fc, k, 0);
          // Filters vary fastest, then columns, then rows. With 2 output columns and 2 filters,
          // filter 1 at position (1, 0) lands at (1 * 2 + 0) * 2 + 1 = 5.
          res.at(0, (i * outCols + j) * e + k, ch) = sum;
        }
  return res;
}

/// A mockup of 16 slots (top chain index 6), with an image arange(18) as
/// (3, 3, 2) in row-major order and the 2 x 2 identity kernel.
class TTConvolutionTest : public ::testing::Test
{
protected:
  // Members are initialized in declaration order, so the context has to stay above the two tensors
  // that are encrypted with it.
  std::shared_ptr<MockupContext> he = makeMockup16();
  CTileTensor image = encrypted(*he, imageShape(), rowMajor({3, 3, 2}));
  // The weights are repeated over 2 slots, the image's channel count and so the smallest
  // duplication the convolution accepts for it.
  CTileTensor identity = encrypted(*he, weightShape(2, 2, 1, 2), kernel({1, 0, 0, 1}));

  static DoubleTensor rowMajor(const std::vector<int>& sizes)
  {
    // The sizes passed in must multiply to the 18 values filled in here. With (3, 3, 2), entry (r,
    // c, ch) is (r * 3 + c) * 2 + ch, so pixel (1, 1) holds 8 and 9.
    DoubleTensor t;
    std::vector<double> values(18);
    for (int i = 0; i < 18; ++i)
      values[i] = i;
    t.init(sizes, values, false);
    return t;
  }

  /// A one-filter 2 x 2 kernel from its row-major weights.
  static DoubleTensor kernel(const std::vector<double>& weights)
  {
    DoubleTensor t;
    t.init({2, 2, 1, 1}, weights, false);
    return t;
  }
};

} // namespace

// The kernel adds to each pixel its lower right neighbour. At output position (0, 0), channel 0 is
// pixel (0, 0) plus pixel (1, 1), 0 + 8 = 8, and channel 1 is 1 + 9 = 10.
TEST_F(TTConvolutionTest, IdentityKernelAddsDiagonalNeighbours)
{
  const CTileTensor res = image.getConvolution(identity, nullptr, 1, 1);
  EXPECT_EQ(res.getShape().toString(), "[1, 4, 2/16]");
  // One level of multiplication and one rescale take the image's index 6 down to 5.
  EXPECT_EQ(res.getChainIndex(), 5);
  DoubleTensor expected;
  expected.init({1, 4, 2}, {8, 10, 12, 14, 20, 22, 24, 26}, false);
  expectNear(decrypted(res), expected);
  // The operands are not changed.
  EXPECT_EQ(image.getChainIndex(), 6);
  expectNear(decrypted(image), rowMajor({3, 3, 2}));
}

namespace {

// One layout for MatchesPlainConvolution. n must fit in one tile of 16, and f, like g when it is
// not 0, must be at least n, or the convolution refuses the operands.
struct ConvCase
{
  const char* name;
  int a, b, n;                   // image rows, columns, channels
  int c, d, e, f;                // kernel rows, columns, filters, filter duplication
  int strideRows, strideCols;
  int g;                         // bias duplication; 0: no biases
  bool plainWeights;             // filters and biases as PTileTensors
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// ConvCase; without it a failure would print the struct as raw bytes.
void PrintTo(const ConvCase& c, std::ostream* out) { *out << c.name; }

class TTConvolutionCases : public ::testing::TestWithParam<ConvCase>
{};

} // namespace

TEST_P(TTConvolutionCases, MatchesPlainConvolution)
{
  const ConvCase& p = GetParam();
  auto he = makeMockup16();
  const TTEncoder encoder(*he);
  const DoubleTensor imageVals = smallInts({p.a, p.b, p.n}, 1);
  const DoubleTensor filterVals = smallInts({p.c, p.d, p.e, 1}, 2);
  const DoubleTensor biasVals = smallInts({1, 1, p.e, 1}, 3);
  // The image starts at 5, below the context's top index 6, so a result level counted from the top
  // instead of from the operands would fail the check for 4 further down.
  const CTileTensor image = encrypted(*he, imageShape(), imageVals, 5);

  const TTShape fShape = weightShape(p.c, p.d, p.e, p.f);
  // With g = 0 the biases are still encoded, repeated once, but they are not handed to the
  // convolution.
  const TTShape bShape = weightShape(1, 1, p.e, std::max(p.g, 1));
  CTileTensor cFilters(*he), cBiases(*he);
  PTileTensor pFilters(*he), pBiases(*he);
  encoder.encode(pFilters, fShape, filterVals, 5);
  encoder.encode(pBiases, bShape, biasVals, 4);
  encoder.encrypt(cFilters, pFilters);
  encoder.encrypt(cBiases, pBiases);
  // The cast brings both branches to the common base; the conditional operator would otherwise
  // find no common type for the two tensor classes.
  const TileTensor& filters = p.plainWeights ? static_cast<const TileTensor&>(pFilters) : cFilters;
  const TileTensor* biases = nullptr;
  if (p.g > 0)
    biases = p.plainWeights ? static_cast<const TileTensor*>(&pBiases) : &cBiases;

  const CTileTensor res =
      TTConvolution::getConvolution(image, filters, biases, p.strideRows, p.strideCols);

  const DoubleTensor expected = referenceConvolution(
      imageVals, filterVals, p.g > 0 ? &biasVals : nullptr, p.strideRows, p.strideCols);
  const int numOutputs = expected.getDimSize(1);
  // Positions and filters are flattened into the second dim, while the last one keeps the n
  // channels. Its fourth argument, which marks the slots past the channels as unknown, is expected
  // to be set when filters or biases are repeated over more slots than there are channels: n = 3
  // with f = 6 and g = 4 gives 3 < 6.
  EXPECT_EQ(res.getShape(),
            shapeOf({TTDim(1, 1), TTDim(numOutputs, 1),
                     TTDim(p.n, 16, 1, p.n < std::max(p.f, p.g))}));
  EXPECT_EQ(res.getChainIndex(), 4);
  expectNear(decrypted(res), expected);
  // Slots the shape declares zero hold zero.
  EXPECT_NO_THROW(res.assertIntegrity(1e-9));
}

// Output counts follow from the numbers: UnequalStridesWiderFilters has (4 - 2) / 2 + 1 = 2 rows,
// (5 - 3) / 1 + 1 = 3 columns and 3 filters, so 18 outputs, while KernelAsLargeAsImage has a
// single position and 2 outputs.
INSTANTIATE_TEST_SUITE_P(
    Layouts,
    TTConvolutionCases,
    ::testing::Values(
        ConvCase{"Kernel2x2Stride1", 3, 3, 2, 2, 2, 1, 2, 1, 1, 0, false},
        // 2 x 2 outputs of 2 filters; output 5 is (1, 0, 1).
        ConvCase{"Image5x5Kernel3x3Strides2", 5, 5, 3, 3, 3, 2, 3, 2, 2, 0, false},
        ConvCase{"UnequalStridesWiderFilters", 4, 5, 1, 2, 3, 3, 4, 2, 1, 0, false},
        ConvCase{"KernelAsLargeAsImage", 3, 2, 2, 3, 2, 2, 2, 1, 1, 2, false},
        ConvCase{"Kernel1x1", 2, 3, 4, 1, 1, 2, 4, 1, 2, 0, true},
        ConvCase{"BiasesOfChannelCount", 3, 3, 2, 2, 2, 2, 2, 1, 1, 2, false},
        // Bias values beyond the channels make those slots unknown.
        ConvCase{"BiasesWiderThanChannels", 3, 3, 2, 2, 2, 2, 2, 1, 1, 5, false},
        ConvCase{"PlainFiltersAndBiases", 4, 4, 3, 2, 3, 2, 6, 2, 1, 4, true}),
    [](const ::testing::TestParamInfo<ConvCase>& info) { return std::string(info.param.name); });

// With image and filters at 6 the rescaled sums are at 5, so biases at 6 do not match them;
// filters at 5 do not match an image at 6. Each refusal names the operand at fault.
TEST_F(TTConvolutionTest, ChainIndexRules)
{
  const CTileTensor biasesAt6 = encrypted(*he, weightShape(1, 1, 1, 2), DoubleTensor({1, 1, 1, 1}));
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { image.getConvolution(identity, &biasesAt6, 1, 1); }),
            "Biases must have chain index lower than this by 1");
  const CTileTensor filtersAt5 = encrypted(*he, weightShape(2, 2, 1, 2), kernel({1, 0, 0, 1}), 5);
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { image.getConvolution(filtersAt5, nullptr, 1, 1); }),
            "Filters must have the same chain index as this");

  // A context that manages chain indexes itself accepts both.
  he->setSupportsChainIndices(false);
  // The operands are encrypted anew after the switch, because the fixture's tensors were made
  // while the context still supported chain indexes.
  const CTileTensor im = encrypted(*he, imageShape(), rowMajor({3, 3, 2}));
  const CTileTensor filters = encrypted(*he, weightShape(2, 2, 1, 2), kernel({1, 0, 0, 1}));
  const CTileTensor biases = encrypted(*he, weightShape(1, 1, 1, 2), DoubleTensor({1, 1, 1, 1}));
  DoubleTensor expected;
  expected.init({1, 4, 2}, {8, 10, 12, 14, 20, 22, 24, 26}, false);
  expectNear(decrypted(im.getConvolution(filters, nullptr, 1, 1)), expected);
  // Only acceptance is checked here; biased values are compared with the reference in other tests.
  EXPECT_NO_THROW(im.getConvolution(filters, &biases, 1, 1));
}

// Each case makes one operand or stride invalid and keeps the rest acceptable, so the message
// shows which check has fired.
TEST_F(TTConvolutionTest, RefusedArguments)
{
  const std::string imageMessage = "Tile Tensor must be of shape [a/1,b/1,n/s], where n<=s";
  const std::string filterMessage = "Filters for Tile Tensor of shape [a/1,b/1,n/s] must be of "
                                    "shape [c/1,d/1,e/1,*f/s], where f>=n";
  const std::string biasMessage =
      "Biases for Tile Tensor of shape [a/1,b/1,n/s] with filters of shape [c/1,d/1,e/1,*f/s] "
      "must be of shape [1/1,1/1,e/1,*g/s], where g>=n";
  // The bias tensors below pass 5, one under the image's 6, so that they are refused for their
  // shape and not for their level.
  const auto enc = [&](const TTShape& shape, const std::vector<int>& sizes, int chainIndex = -1) {
    return encrypted(*he, shape, DoubleTensor(sizes), chainIndex);
  };
  // Only the shape is set and nothing is encrypted into the tensor. The shape itself would be
  // accepted, so the refusal has to come from the absent tiles.
  const CTileTensor unpacked(*he, image.getShape());
  const CTileTensor fourDims = enc(TTShape({1, 1, 1, 16}), {3, 3, 1, 2});
  // 17 channels need two tiles of 16, which breaks n <= s.
  const CTileTensor channelsOverTiles = enc(TTShape({1, 1, 16}), {3, 3, 17});
  const CTileTensor filtersTooNarrow = enc(weightShape(2, 2, 1, 1), {2, 2, 1, 1});
  // The tile still fills 1 * 2 * 1 * 8 = 16 slots, but it holds two kernel columns at once, while
  // the slotwise product needs a single weight per tile.
  const CTileTensor filtersTiled = enc(TTShape({1, 2, 1, 8}), {2, 2, 1, 1});
  const CTileTensor biasesOfTwoFilters = enc(weightShape(1, 1, 2, 2), {1, 1, 2, 1}, 5);
  const CTileTensor biasesOfTwoRows = enc(weightShape(2, 1, 1, 2), {2, 1, 1, 1}, 5);
  const CTileTensor largeKernel = enc(weightShape(4, 2, 1, 2), {4, 2, 1, 1});
  // With stride 1 the position count itself comes to (3 - 4) / 1 + 1 = 0 columns, unlike the
  // taller kernel with stride 2, where it is (3 - 4) / 2 + 1 = 1. Both kinds have to be refused by
  // comparing sizes.
  const CTileTensor wideKernel = enc(weightShape(1, 4, 1, 2), {1, 4, 1, 1});

  // Images and filters are held by reference and biases by pointer, so the tensors named in the
  // cases must outlive the vector, as the fixture's members and the locals above do.
  struct Case
  {
    const char* name;
    const CTileTensor& image;
    const CTileTensor& filters;
    const CTileTensor* biases;
    int strideRows, strideCols;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"unpacked image", unpacked, identity, nullptr, 1, 1, imageMessage},
      {"image of four dims", fourDims, identity, nullptr, 1, 1, imageMessage},
      {"channels over two tiles", channelsOverTiles, identity, nullptr, 1, 1, imageMessage},
      {"filters duplicated less than the channels", image, filtersTooNarrow, nullptr, 1, 1,
       filterMessage},
      {"filters tiled over rows", image, filtersTiled, nullptr, 1, 1, filterMessage},
      {"biases of another filter count", image, identity, &biasesOfTwoFilters, 1, 1, biasMessage},
      {"biases of two rows", image, identity, &biasesOfTwoRows, 1, 1, biasMessage},
      {"zero row stride", image, identity, nullptr, 0, 1, "Strides must be positive numbers"},
      {"negative column stride", image, identity, nullptr, 1, -1,
       "Strides must be positive numbers"},
      // Truncating division would make one output row of a kernel one row too tall.
      {"kernel taller than the image", image, largeKernel, nullptr, 2, 1,
       "Convolution kernel of 4x2 is larger than the image of 3x3"},
      {"kernel wider than the image", image, wideKernel, nullptr, 1, 1,
       "Convolution kernel of 1x4 is larger than the image of 3x3"},
  };
  for (const Case& c : cases) {
    const auto call = [&] {
      c.image.getConvolution(c.filters, c.biases, c.strideRows, c.strideCols);
    };
    // The image error is a runtime_error, the others invalid_argument.
    const std::string message = c.message == imageMessage
                                    ? messageOf<std::runtime_error>(call)
                                    : messageOf<std::invalid_argument>(call);
    EXPECT_EQ(message, c.message) << c.name;
  }
}

TEST_F(TTConvolutionTest, RefusesDiagonalImagesAndOtherContexts)
{
  // Dims and tile sizes are those of the fixture's image, so the diagonal flag is the one
  // difference that can cause the refusal.
  TTShape diagonal = shapeOf({TTDim(3, 1), TTDim(3, 1), TTDim(2, 16)}, true);
  const CTileTensor diagonalImage = encrypted(*he, diagonal, rowMajor({3, 3, 2}));
  CerrCapture cerr;
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { diagonalImage.getConvolution(identity, nullptr, 1, 1); }),
            "This convolution method currently doesn't work with a diagonal shape");

  // Built with the same settings as the fixture's context, so the refusal rests on which context a
  // tensor belongs to and not on differing parameters.
  auto other = makeMockup16();
  const CTileTensor foreignFilters =
      encrypted(*other, weightShape(2, 2, 1, 2), kernel({1, 0, 0, 1}));
  EXPECT_THROW(image.getConvolution(foreignFilters, nullptr, 1, 1), std::invalid_argument);
  // Shape and level are valid for biases here, which leaves the foreign context as the reason for
  // the refusal.
  const CTileTensor foreignBiases = encrypted(*other, weightShape(1, 1, 1, 2), DoubleTensor({1, 1, 1, 1}), 5);
  EXPECT_THROW(image.getConvolution(identity, &foreignBiases, 1, 1), std::invalid_argument);
}

TEST_F(TTConvolutionTest, FailureInsideTheTasksReachesTheCaller)
{
  // At chain index 0 every output tile fails to rescale, inside its task.
  const CTileTensor low = encrypted(*he, imageShape(), rowMajor({3, 3, 2}), 0);
  // Filters at 0 match the image's index, so the check on levels passes and the failure arises in
  // the work itself. The exception has to be carried from the task back to the calling thread.
  const CTileTensor filters = encrypted(*he, weightShape(2, 2, 1, 2), kernel({1, 0, 0, 1}), 0);
  EXPECT_ANY_THROW(low.getConvolution(filters, nullptr, 1, 1));
  // Later convolutions are not affected.
  EXPECT_NO_THROW(image.getConvolution(identity, nullptr, 1, 1));
}

// An image of 4 x 3, a 2 x 2 kernel, 3 filters and strides 2 and 1 give 2 * 2 * 3 = 12 outputs.
// Encrypted and plaintext weights must both reach the reference, within 1e-3 because CKKS
// arithmetic is approximate.
TEST(TTConvolutionSealTest, ProductsAndBiasesOnSealCkks)
{
  auto he = sealtest::makeContext();
  const DoubleTensor imageVals = smallInts({4, 3, 5}, 1);
  const DoubleTensor filterVals = smallInts({2, 2, 3, 1}, 2);
  const DoubleTensor biasVals = smallInts({1, 1, 3, 1}, 3);
  const int top = he->getTopChainIndex();
  const CTileTensor image = encrypted(*he, imageShape(), imageVals);
  const CTileTensor filters = encrypted(*he, weightShape(2, 2, 3, 5), filterVals);
  const TTEncoder encoder(*he);
  PTileTensor plainFilters(*he), plainBiases(*he);
  // The plaintexts name their levels explicitly: the top index for filters, and one lower for
  // biases, where the rescaled sums will be.
  encoder.encode(plainFilters, weightShape(2, 2, 3, 5), filterVals, top);
  encoder.encode(plainBiases, weightShape(1, 1, 3, 5), biasVals, top - 1);
  const CTileTensor biases = encrypted(*he, weightShape(1, 1, 3, 5), biasVals, top - 1);

  const DoubleTensor expected = referenceConvolution(imageVals, filterVals, &biasVals, 2, 1);
  expectNear(decrypted(image.getConvolution(filters, &biases, 2, 1)), expected, 1e-3);
  expectNear(decrypted(TTConvolution::getConvolution(image, plainFilters, &plainBiases, 2, 1)),
             expected, 1e-3);
}

// Encrypted filters on SEAL take the engine's sums of each position's
// products: every output word equals the chain of products and additions
// then relinearized, rescaled and biased, and the values are the plain
// convolution's. Plaintext filters (the loop) give the same values.
TEST(TTConvolutionSealTest, EncryptedFiltersGiveTheChainsWordsOnSeal)
{
  auto he = sealtest::makeContext();
  const DoubleTensor imageVals = smallInts({5, 4, 7}, 4);
  const DoubleTensor filterVals = smallInts({3, 2, 3, 1}, 5);
  const DoubleTensor biasVals = smallInts({1, 1, 3, 1}, 6);
  const int top = he->getTopChainIndex();
  const CTileTensor image = encrypted(*he, imageShape(), imageVals);
  const CTileTensor filters = encrypted(*he, weightShape(3, 2, 3, 7), filterVals);
  const CTileTensor biases = encrypted(*he, weightShape(1, 1, 3, 7), biasVals, top - 1);
  const int strideRows = 2, strideCols = 1;
  // The cast gives both list elements the same pointer type; a bare nullptr beside &biases would
  // leave the element type of the list undeducible.
  for (const CTileTensor* bias : {static_cast<const CTileTensor*>(nullptr), &biases}) {
    SCOPED_TRACE(bias ? "biases" : "no biases");
    const CTileTensor result = image.getConvolution(filters, bias, strideRows, strideCols);
    // This gives 2 rows and 3 columns, and with 3 filters 18 result tiles, as the 7 channels share
    // one tile.
    const int outRows = (5 - 3) / strideRows + 1, outCols = (4 - 2) / strideCols + 1, e = 3;
    ASSERT_EQ(result.getNumTilesHeld(), outRows * outCols * e);
    const std::vector<int> imageExt = image.getShape().getExternalSizes();
    for (int i = 0; i < outRows; ++i)
      for (int j = 0; j < outCols; ++j)
        for (int k = 0; k < e; ++k) {
          // Holds no ciphertext yet, so the first product is assigned to it and the later ones are
          // added.
          CTile chain(*he);
          for (int fr = 0; fr < 3; ++fr)
            for (int fc = 0; fc < 2; ++fc) {
              // Flat tile indexes run fastest along the first dim. At i = 1, j = 2, fr = 2, fc = 1
              // the pixel is row 4, column 3, and its index 4 + 5 * 3 = 19 is the last of the 20
              // image tiles.
              const CTile& pixel =
                  image.getTileByFlatIndex(fr + strideRows * i + imageExt[0] * (fc + strideCols * j));
              // Raw products are neither relinearized nor rescaled, so both steps are done once,
              // on the sum. The filter index also starts with the rows: fr = 2, fc = 1, k = 2
              // gives 2 + 3 * (1 + 2 * 2) = 17, the last of 18.
              CTile product = pixel.getMultiplyRaw(filters.getTileByFlatIndex(fr + 3 * (fc + 2 * k)));
              if (fr == 0 && fc == 0)
                chain = product;
              else
                chain.add(product);
            }
          // The order matters: the biases are one level below the operands, so they can be added
          // only after the rescale has brought the sum down to them.
          chain.relinearize();
          chain.rescale();
          if (bias != nullptr)
            chain.add(bias->getTileByFlatIndex(k));
          const auto& expected =
              dynamic_cast<const SealCkksCiphertext&>(chain.getAbstractCiphertext()).getCiphertext();
          const auto& actual = dynamic_cast<const SealCkksCiphertext&>(
                                   result.getTileByFlatIndex((i * outCols + j) * e + k).getAbstractCiphertext())
                                   .getCiphertext();
          // The comparisons ahead of std::equal also guard it: equal parameters and an equal
          // number of polynomials mean buffers of equal length, so it does not read past the end
          // of actual. Exact equality can be asked for because these steps are deterministic
          // modular arithmetic on the same input ciphertexts.
          EXPECT_TRUE(expected.parms_id() == actual.parms_id() && expected.size() == actual.size() &&
                      expected.scale() == actual.scale() &&
                      std::equal(expected.data(), expected.data() + expected.dyn_array().size(), actual.data()))
              << "output " << i << ", " << j << ", " << k;
        }
    const DoubleTensor expected = referenceConvolution(
        imageVals, filterVals, bias ? &biasVals : nullptr, strideRows, strideCols);
    expectNear(decrypted(result), expected, 1e-3);
  }
}
