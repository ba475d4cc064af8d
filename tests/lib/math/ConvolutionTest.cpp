/*
 * Runs convolution, pooling, batch normalisation and flattening of DoubleTensor on small inputs
 * whose results can be worked out by hand. Images are order-4 tensors built from a formula over
 * (row, column, channel, batch), and Padding2d takes its amounts as left, right, top, bottom.
 * Convolution and pooling write into a result tensor passed by the caller, while batchNorm and
 * flatten change the tensor they are called on. Refusal tests therefore look at the result or the
 * tensor afterwards to see that nothing was touched. A last convolution test repeats the
 * calculations with one and eight threads and demands identical bits.
 */
#include "hebase/utils/Assert.h"
#include "math/DoubleTensor.h"
#include "math/Padding2d.h"

#include "TestUtils.h"

#include <gtest/gtest.h>

#include <omp.h>

#include <bit>
#include <cstdint>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>

using namespace vostrine;
using vostrine::testing::messageOf;

namespace {

// NaN spreads through any sum, so placing it in elements that must not be read exposes a stray
// read.
const double NaN = std::numeric_limits<double>::quiet_NaN();

/// An order-4 tensor (rows, columns, channels, batch) with value(r, c, ch, b).
DoubleTensor tensor4(const std::vector<int>& shape,
                     const std::function<double(int, int, int, int)>& value)
{
  DoubleTensor t(shape);
  for (int b = 0; b < shape[3]; ++b)
    for (int ch = 0; ch < shape[2]; ++ch)
      for (int c = 0; c < shape[1]; ++c)
        for (int r = 0; r < shape[0]; ++r)
          t.at(r, c, ch, b) = value(r, c, ch, b);
  return t;
}

/// A single-channel, single-image tensor from its rows.
DoubleTensor image2d(const std::vector<std::vector<double>>& rows)
{
  // The width comes from the first row, so there must be at least one row and the others must be
  // no shorter.
  const int numRows = static_cast<int>(rows.size());
  const int numCols = static_cast<int>(rows[0].size());
  return tensor4({numRows, numCols, 1, 1}, [&](int r, int c, int, int) { return rows[r][c]; });
}

/// The rows of channel ch of image b.
std::vector<std::vector<double>> rowsOf(const DoubleTensor& t, int ch = 0, int b = 0)
{
  std::vector<std::vector<double>> rows(t.getDimSize(0));
  for (int r = 0; r < t.getDimSize(0); ++r)
    for (int c = 0; c < t.getDimSize(1); ++c)
      rows[r].push_back(t.at(r, c, ch, b));
  return rows;
}

/// 5 x 5 image of 1 .. 25, row by row.
DoubleTensor image5x5()
{
  return tensor4({5, 5, 1, 1}, [](int r, int c, int, int) { return 5 * r + c + 1; });
}

// As a filter, a tensor of ones turns convolution into a plain window sum.
DoubleTensor ones(const std::vector<int>& shape)
{
  DoubleTensor t(shape);
  t.init(shape, 1.0);
  return t;
}

// The path is fixed here, so the batchNorm and flatten assertions tested below are also expected
// to come from the convolution source.
void expectAssertion(const std::function<void()>& f,
                     const std::string& function,
                     const std::string& condition)
{
  vostrine::testing::expectAssertion(f, "math/DoubleTensorConvolution.cpp", function, condition);
}

} // namespace

TEST(ConvolutionTest, ValidConvolutionSumsEachWindow)
{
  DoubleTensor result;
  // Without padding a 5 x 5 image and a 3 x 3 filter give 5 - 3 + 1 = 3 positions each way. The
  // first window sums 1+2+3+6+7+8+11+12+13 = 63; a step right adds 9 and a step down adds 45.
  image5x5().calcConvolution(result, ones({3, 3, 1, 1}), std::nullopt, 1, 1, Padding2d(), true);
  EXPECT_EQ(result.getShape(), (std::vector<int>{3, 3, 1, 1}));
  EXPECT_EQ(rowsOf(result),
            (std::vector<std::vector<double>>{{63, 72, 81}, {108, 117, 126}, {153, 162, 171}}));
}

TEST(ConvolutionTest, PaddedBorderSumsOnlyTapsInsideTheImage)
{
  DoubleTensor result;
  // One element of padding on each side keeps the 5 x 5 size. Taps over the padding add nothing,
  // so a corner sums four elements and a top edge six.
  image5x5().calcConvolution(result, ones({3, 3, 1, 1}), std::nullopt, 1, 1, Padding2d(1, 1, 1, 1),
                             true);
  ASSERT_EQ(result.getShape(), (std::vector<int>{5, 5, 1, 1}));
  EXPECT_EQ(result.at(0, 0, 0, 0), 1 + 2 + 6 + 7);
  EXPECT_EQ(result.at(0, 2, 0, 0), 2 + 3 + 4 + 7 + 8 + 9);
  EXPECT_EQ(result.at(2, 2, 0, 0), 117);
  EXPECT_EQ(result.at(4, 4, 0, 0), 19 + 20 + 24 + 25);
  EXPECT_EQ(result.at(4, 0, 0, 0), 16 + 17 + 21 + 22);
}

TEST(ConvolutionTest, StrideSkipsTheLastRow)
{
  DoubleTensor image = image5x5();
  for (int c = 0; c < 5; ++c)
    image.at(4, c, 0, 0) = NaN; // never read
  DoubleTensor result;
  // Height 2 and stride 2 on five rows give (5 - 2) / 2 + 1 = 2 output rows, from rows 0-1 and
  // 2-3. Row 4 is left over, and one read of it would turn a sum into NaN.
  image.calcConvolution(result, ones({2, 1, 1, 1}), std::nullopt, 2, 1, Padding2d(), true);
  EXPECT_EQ(rowsOf(result),
            (std::vector<std::vector<double>>{{7, 9, 11, 13, 15}, {27, 29, 31, 33, 35}}));
}

TEST(ConvolutionTest, AsymmetricPaddingAndStridesKeepRowsAndColumnsApart)
{
  // Image rows 0..2 and columns 0..3 hold 10r + c; filter taps (i, j) weigh
  // 1, 2 / 3, 4; padding one column on the left and one row below.
  const DoubleTensor image =
      tensor4({3, 4, 1, 1}, [](int r, int c, int, int) { return 10 * r + c; });
  const DoubleTensor filter = image2d({{1, 2}, {3, 4}});
  DoubleTensor result;
  // The padded image is 4 x 5, giving (4 - 2) / 2 + 1 = 2 rows and (5 - 2) / 3 + 1 = 2 columns.
  // The top right window covers image columns 2 and 3: 1*2 + 2*3 + 3*12 + 4*13 = 96. The bottom
  // right one has only row 2 inside: 22 + 2*23 = 68. Exchanged strides or padding sides would
  // change these numbers.
  image.calcConvolution(result, filter, std::nullopt, 2, 3, Padding2d(1, 0, 0, 1), true);
  EXPECT_EQ(rowsOf(result), (std::vector<std::vector<double>>{{40, 96}, {40, 68}}));

  // The window start counts from the padded edge: column 3 less one column of left padding is
  // image column 2, which is the window of 96 above.
  EXPECT_EQ(image.calcConvolutionForPixel(filter, 0, 3, 0, 0, 1, 0, true), 96);
}

TEST(ConvolutionTest, ChannelsFiltersBatchAndBiases)
{
  // 1 x 1 filters mix the two channels: output f = sum_k image_k * w(k, f) + bias f.
  const DoubleTensor image = tensor4(
      {2, 2, 2, 2}, [](int r, int c, int ch, int b) { return 1 + r + 2 * c + 4 * ch + 8 * b; });
  const double w[2][2] = {{1, -1}, {10, 2}}; // w[k][f]
  const DoubleTensor filters =
      tensor4({1, 1, 2, 2}, [&](int, int, int k, int f) { return w[k][f]; });
  DoubleTensor biases({2});
  biases.init({0.5, -3}, true);

  DoubleTensor result;
  image.calcConvolution(result, filters, biases, 1, 1, Padding2d(), true);
  ASSERT_EQ(result.getShape(), (std::vector<int>{2, 2, 2, 2}));
  for (int b = 0; b < 2; ++b)
    for (int f = 0; f < 2; ++f)
      for (int c = 0; c < 2; ++c)
        for (int r = 0; r < 2; ++r) {
          const double expected =
              image.at(r, c, 0, b) * w[0][f] + image.at(r, c, 1, b) * w[1][f] + biases.at(f);
          EXPECT_EQ(result.at(r, c, f, b), expected) << r << c << f << b;
        }
  // The loop takes its expectation from the image, so this line pins one element to plain numbers:
  // -12 + 32 - 3 = 17.
  EXPECT_EQ(result.at(1, 1, 1, 1), (1 + 1 + 2 + 8) * -1 + (1 + 1 + 2 + 4 + 8) * 2 - 3);
}

TEST(ConvolutionTest, DepthwiseConvolutionKeepsChannelsApart)
{
  const DoubleTensor image =
      tensor4({2, 3, 2, 1}, [](int r, int c, int ch, int) { return 1 + r + 2 * c + 10 * ch; });
  // The weight is 2 for channel 0 and 3 for channel 1. With sumOverChannels false each image
  // channel meets only its own weight and becomes its own output channel, so 6 gives 12 and 16
  // gives 48 at (1, 2).
  const DoubleTensor filter = tensor4({1, 1, 2, 1}, [](int, int, int k, int) { return k + 2.0; });
  DoubleTensor result;
  image.calcConvolution(result, filter, std::nullopt, 1, 1, Padding2d(), false);
  ASSERT_EQ(result.getShape(), (std::vector<int>{2, 3, 2, 1}));
  EXPECT_EQ(result.at(1, 2, 0, 0), 2 * image.at(1, 2, 0, 0));
  EXPECT_EQ(result.at(1, 2, 1, 0), 3 * image.at(1, 2, 1, 0));

  DoubleTensor biases({2});
  biases.init({100, 200}, true);
  // Here there is one bias for each image channel: 3 * 11 + 200 = 233. The result tensor still
  // holds the previous output, which must be replaced and not added to.
  image.calcConvolution(result, filter, biases, 1, 1, Padding2d(), false);
  EXPECT_EQ(result.at(0, 0, 1, 0), 3 * image.at(0, 0, 1, 0) + 200);

  // The fourth dimension counts the filters, and it is the 2 quoted in the message.
  const DoubleTensor twoFilters = ones({3, 3, 2, 2});
  EXPECT_EQ(messageOf<std::invalid_argument>([&] {
              image.calcConvolution(result, twoFilters, std::nullopt, 1, 1, Padding2d(1, 1, 1, 1),
                                    false);
            }),
            "When sumOverChannels=false only one filter is allowed. Supplied 2");
}

TEST(ConvolutionTest, RefusesBadArgumentsBeforeTouchingTheResult)
{
  const DoubleTensor image = image5x5();
  // Two filters call for two biases, which makes oneBias too short and twoBiases right.
  const DoubleTensor filter = ones({3, 3, 1, 2});
  DoubleTensor twoBiases({2});
  DoubleTensor oneBias({1});
  struct Case
  {
    const char* name;
    int strideRows, strideCols;
    Padding2d padding;
    const DoubleTensor* filters;
    const DoubleTensor* biases;
  };
  // Eight rows exceed the padded height of 5 + 1 + 1 = 7 in the table, and six columns exceed the
  // unpadded width of 5.
  const DoubleTensor tall = ones({8, 1, 1, 1});
  const DoubleTensor wide = ones({1, 6, 1, 1});
  const Case cases[] = {
      {"zero row stride", 0, 1, Padding2d(), &filter, nullptr},
      {"negative row stride", -1, 1, Padding2d(), &filter, nullptr},
      {"zero column stride", 1, 0, Padding2d(), &filter, nullptr},
      {"negative column stride", 1, -2, Padding2d(), &filter, nullptr},
      {"negative padding", 1, 1, Padding2d(0, 0, -1, 0), &filter, nullptr},
      {"short biases", 1, 1, Padding2d(), &filter, &oneBias},
      {"filter taller than the padded image", 1, 1, Padding2d(0, 0, 1, 1), &tall, nullptr},
      {"filter wider than the padded image", 1, 1, Padding2d(), &wide, nullptr},
  };
  for (const Case& c : cases) {
    // The result starts with a shape and values that a convolution would replace, so an early
    // resize or write is detected.
    DoubleTensor result = ones({2, 2});
    std::optional<DoubleTensor> biases;
    if (c.biases)
      biases = *c.biases;
    EXPECT_THROW(image.calcConvolution(result, *c.filters, biases, c.strideRows, c.strideCols,
                                       c.padding, true),
                 std::invalid_argument)
        << c.name;
    EXPECT_EQ(result.getShape(), (std::vector<int>{2, 2})) << c.name;
    EXPECT_EQ(result.getFlattened(true), std::vector<double>(4, 1.0)) << c.name;
  }
  DoubleTensor result;
  // Calls that must pass, close to the refused ones: with padding 1 and 2 the height is exactly 8,
  // so the tall filter fits once.
  EXPECT_NO_THROW(image.calcConvolution(result, filter, twoBiases, 1, 1, Padding2d(), true));
  EXPECT_NO_THROW(
      image.calcConvolution(result, tall, std::nullopt, 1, 1, Padding2d(0, 0, 1, 2), true));
}

TEST(ConvolutionTest, RefusesTensorsOfTheWrongShape)
{
  DoubleTensor result;
  const DoubleTensor image = image5x5();
  expectAssertion(
      [&] {
        ones({5, 5, 1}).calcConvolution(result, ones({3, 3, 1, 1}), std::nullopt, 1, 1, Padding2d(),
                                        true);
      },
      "calcConvolution", "order() == 4");
  expectAssertion(
      [&] {
        image.calcConvolution(result, ones({3, 3, 1}), std::nullopt, 1, 1, Padding2d(), true);
      },
      "calcConvolution", "filters.order() == 4");
  expectAssertion(
      [&] {
        image.calcConvolution(result, ones({3, 3, 2, 1}), std::nullopt, 1, 1, Padding2d(), true);
      },
      "calcConvolution",
      "filters.getDimSize(2) == getDimSize(2) Expecting number of channels equal in filters and "
      "image");
  // The image has one channel and one batch entry, so index 1 is past the end for either.
  EXPECT_THROW(image.calcConvolutionForPixel(ones({3, 3, 1, 1}), 0, 0, 1, 0, 0, 0, true),
               std::out_of_range);
  EXPECT_THROW(image.calcConvolutionForPixel(ones({3, 3, 1, 1}), 0, 0, 0, 1, 0, 0, true),
               std::out_of_range);
}

TEST(ConvolutionTest, ResultMayAliasTheImage)
{
  DoubleTensor image = image5x5();
  DoubleTensor expected;
  image.calcConvolution(expected, ones({3, 3, 1, 1}), std::nullopt, 1, 1, Padding2d(1, 1, 1, 1),
                        true);
  // The padding keeps the shape, so the output would fit straight into the image. Writing it there
  // during the calculation would let later windows read sums in place of pixels, hence the
  // comparison with a separately stored result.
  image.calcConvolution(image, ones({3, 3, 1, 1}), std::nullopt, 1, 1, Padding2d(1, 1, 1, 1), true);
  EXPECT_EQ(image.getFlattened(true), expected.getFlattened(true));
}

TEST(PoolingTest, SumAndAverageWithPadding)
{
  // 3 x 3 image of 1 .. 9, 2 x 2 windows, stride 2, one row above and one column left.
  const DoubleTensor image =
      tensor4({3, 3, 1, 1}, [](int r, int c, int, int) { return 3 * r + c + 1; });
  DoubleTensor sum;
  DoubleTensor average;
  // The four windows hold {1}, {2,3}, {4,7} and {5,6,8,9} once the padding is left out.
  image.calcSumPooling(sum, 2, 2, 2, 2, Padding2d(1, 0, 1, 0));
  // The divisor is the number of elements inside the image, not the window area: 5 / 2 = 2.5 in
  // the top right and 28 / 4 = 7 in the bottom right.
  image.calcAveragePooling(average, 2, 2, 2, 2, Padding2d(1, 0, 1, 0));
  EXPECT_EQ(rowsOf(sum), (std::vector<std::vector<double>>{{1, 5}, {11, 28}}));
  EXPECT_EQ(rowsOf(average), (std::vector<std::vector<double>>{{1, 2.5}, {5.5, 7}}));
}

TEST(PoolingTest, WindowsOverlappingThePaddingDivideByTheElementsInside)
{
  const DoubleTensor image = image5x5();
  // Unlike the convolution call for one pixel, the start is given in image coordinates, so a
  // window over the padding begins at a negative row or column.
  EXPECT_EQ(image.calcPoolingForPixel(true, 2, 2, -1, 0, 0, 0), (1 + 2) / 2.0);
  EXPECT_EQ(image.calcPoolingForPixel(false, 2, 2, -3, -3, 0, 0), 0);
  // A window wholly outside has no elements: its sum is 0 and its average is 0 / 0. NaN is unequal
  // to itself, so EXPECT_EQ could not test for it.
  EXPECT_TRUE(std::isnan(image.calcPoolingForPixel(true, 2, 2, -3, -3, 0, 0)));
  EXPECT_THROW(image.calcPoolingForPixel(true, 2, 2, 0, 0, 1, 0), std::out_of_range);
}

TEST(PoolingTest, KeepsChannelsAndBatch)
{
  const DoubleTensor image = tensor4(
      {2, 4, 3, 2}, [](int r, int c, int ch, int b) { return r + 2 * c + 8 * ch + 24 * b; });
  DoubleTensor result;
  image.calcSumPooling(result, 2, 2, 2, 2, Padding2d());
  ASSERT_EQ(result.getShape(), (std::vector<int>{1, 2, 3, 2}));
  for (int b = 0; b < 2; ++b)
    for (int ch = 0; ch < 3; ++ch)
      for (int c = 0; c < 2; ++c) {
        // Output column c covers image columns 2c and 2c + 1 over both rows, within one channel
        // and one image.
        double expected = 0;
        for (int i = 0; i < 2; ++i)
          for (int j = 0; j < 2; ++j)
            expected += image.at(i, 2 * c + j, ch, b);
        EXPECT_EQ(result.at(0, c, ch, b), expected);
      }
}

TEST(PoolingTest, RefusesBadArguments)
{
  const DoubleTensor image = image5x5();
  struct Case
  {
    const char* name;
    int filterRows, filterCols, strideRows, strideCols;
    Padding2d padding;
  };
  const Case cases[] = {
      {"zero row stride", 2, 2, 0, 1, Padding2d()},
      {"negative column stride", 2, 2, 1, -1, Padding2d()},
      {"empty window", 0, 2, 1, 1, Padding2d()},
      {"negative window", 2, -1, 1, 1, Padding2d()},
      {"window larger than the padded image", 6, 2, 1, 1, Padding2d()},
      {"negative padding", 2, 2, 1, 1, Padding2d(-1, 0, 0, 0)},
  };
  for (const Case& c : cases) {
    // A shape that pooling would replace, so a resize before the refusal shows.
    DoubleTensor result = ones({2, 2});
    EXPECT_THROW(image.calcAveragePooling(result, c.filterRows, c.filterCols, c.strideRows,
                                          c.strideCols, c.padding),
                 std::invalid_argument)
        << c.name;
    EXPECT_EQ(result.getShape(), (std::vector<int>{2, 2})) << c.name;
  }
  DoubleTensor result;
  expectAssertion(
      [&] {
        // The check sits in calcPooling, so that name is expected although the call enters through
        // calcSumPooling.
        ones({5, 5}).calcSumPooling(result, 2, 2, 1, 1, Padding2d());
      },
      "calcPooling", "order() == 4");
}

TEST(ConvolutionTest, SameResultsAtOneAndEightThreads)
{
  // omp_set_num_threads changes a setting that outlives this test, so this object is created
  // before the first call and lives until the end.
  const vostrine::testing::ThreadCount restore;
  // Sine and cosine values make sums whose rounding depends on the order of addition. Small
  // integers would add exactly and hide a change of order between thread counts.
  const DoubleTensor image = tensor4({13, 11, 3, 3}, [](int r, int c, int ch, int b) {
    return std::sin(r * 1.3 + c * 0.7 + ch * 2.1 + b * 0.37);
  });
  const DoubleTensor filters = tensor4({3, 4, 3, 5}, [](int i, int j, int k, int f) {
    return std::cos(i * 0.9 + j * 1.7 + k * 0.3 + f * 2.9);
  });
  DoubleTensor biases({5});
  biases.init({0.1, -0.2, 0.3, -0.4, 0.5}, true);

  // One result tensor serves all four calculations, so each output is copied before the next call
  // overwrites it.
  const auto runAll = [&] {
    std::vector<std::vector<double>> outputs;
    DoubleTensor result;
    image.calcConvolution(result, filters, biases, 2, 1, Padding2d(1, 2, 2, 0), true);
    outputs.push_back(result.getFlattened(true));
    image.calcConvolution(result,
                          tensor4({2, 2, 3, 1}, [](int i, int j, int k, int) { return i - j + k; }),
                          std::nullopt, 1, 3, Padding2d(0, 1, 1, 1), false);
    outputs.push_back(result.getFlattened(true));
    image.calcAveragePooling(result, 3, 2, 2, 2, Padding2d(1, 1, 1, 1));
    outputs.push_back(result.getFlattened(true));
    image.calcSumPooling(result, 2, 3, 1, 2, Padding2d());
    outputs.push_back(result.getFlattened(true));
    return outputs;
  };
  omp_set_num_threads(1);
  const auto single = runAll();
  omp_set_num_threads(8);
  const auto parallel = runAll();
  // Sizes are asserted before indexing, since a shorter parallel output would be read past its
  // end.
  ASSERT_EQ(single.size(), parallel.size());
  for (size_t i = 0; i < single.size(); ++i) {
    ASSERT_EQ(single[i].size(), parallel[i].size()) << i;
    // Comparing bit patterns is stricter than == for zeros, as 0.0 and -0.0 count as different,
    // and it lets identical NaNs match.
    for (size_t k = 0; k < single[i].size(); ++k)
      ASSERT_EQ(std::bit_cast<uint64_t>(single[i][k]), std::bit_cast<uint64_t>(parallel[i][k]))
          << i << " " << k;
  }
}

TEST(BatchNormTest, NormalisesAlongOneDimension)
{
  DoubleTensor identity({2, 3});
  identity.init({1, 2, 3, 4, 5, 6}, false);
  // Mean 0, variance 1, scale 1, bias 0 and nothing added to the variance must return the input
  // exactly.
  identity.batchNorm(1, {0, 0, 0}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, 0);
  EXPECT_EQ(identity.getFlattened(false), (std::vector<double>{1, 2, 3, 4, 5, 6}));

  DoubleTensor t({2, 2});
  t.init({1, 2, 3, 4}, false); // rows (1,2), (3,4)
  // The last argument is added to the variance before the square root: sqrt(3 + 1) = 2 and sqrt(15
  // + 1) = 4. Such divisors keep the results exact, so EXPECT_EQ can be used.
  t.batchNorm(1, {1, 2}, {3, 15}, {2, 3}, {10, -1}, 1);
  // column 0: (x - 1) * 2 / 2 + 10; column 1: (x - 2) * 3 / 4 - 1
  EXPECT_EQ(t.getFlattened(false), (std::vector<double>{10, -1, 12, 0.5}));

  DoubleTensor rows({2, 2});
  rows.init({1, 2, 3, 4}, false);
  // Along dimension 0 each row has its own mean. The variance is zero, so the divisor is sqrt(0 +
  // 4) = 2 and row (3, 4) becomes (0, 0.5).
  rows.batchNorm(0, {1, 3}, {0, 0}, {1, 1}, {0, 0}, 4);
  EXPECT_EQ(rows.getFlattened(false), (std::vector<double>{0, 0.5, 0, 0.5}));
}

TEST(BatchNormTest, ChecksEverySizeBeforeChangingAnything)
{
  DoubleTensor t({2, 3});
  t.init({1, 2, 3, 4, 5, 6}, false);
  const std::vector<double> good = {0, 0, 0};
  // Dimension 1 has three features, so this list is one short. Each call passes it in one place
  // only, which ties the failure to that argument.
  const std::vector<double> shortList = {0, 0};
  expectAssertion([&] { t.batchNorm(1, shortList, good, good, good, 0); },
                  "batchNorm", "means.size() == numFeatures");
  expectAssertion([&] { t.batchNorm(1, good, shortList, good, good, 0); },
                  "batchNorm", "vars.size() == numFeatures");
  expectAssertion([&] { t.batchNorm(1, good, good, shortList, good, 0); },
                  "batchNorm", "scales.size() == numFeatures");
  expectAssertion([&] { t.batchNorm(1, good, good, good, shortList, 0); },
                  "batchNorm", "biases.size() == numFeatures");
  expectAssertion([&] { t.batchNorm(2, good, good, good, good, 0); }, "batchNorm", "order() > dim");
  expectAssertion([&] { t.batchNorm(-1, good, good, good, good, 0); }, "batchNorm", "dim >= 0");
  // The zero variances and scales would have turned any normalised element into NaN, so equality
  // here shows that no refused call had begun its work.
  EXPECT_EQ(t.getFlattened(false), (std::vector<double>{1, 2, 3, 4, 5, 6}));
}

TEST(FlattenTest, FoldsIntoAMatrix)
{
  // Sizes before the axis multiply into the rows and the rest into the columns: axis 2 of [2,3,4]
  // gives 6 x 4. With no sizes on one side the product is 1, so axis 0 gives one row and axis 3,
  // equal to the order, one column.
  const std::pair<int, std::vector<int>> cases[] = {
      {0, {1, 24}}, {1, {2, 12}}, {2, {6, 4}}, {3, {24, 1}}};
  std::vector<double> values(24);
  for (int i = 0; i < 24; ++i)
    values[i] = i;
  for (const auto& [axis, shape] : cases)
    for (bool storageOrder : {true, false}) {
      DoubleTensor t;
      t.init({2, 3, 4}, values, false);
      // Flattening must keep the sequence of elements in the chosen order; the sequence in the
      // other order may change.
      const std::vector<double> kept = t.getFlattened(storageOrder);
      t.flatten(axis, storageOrder);
      EXPECT_EQ(t.getShape(), shape) << axis;
      EXPECT_EQ(t.getFlattened(storageOrder), kept) << axis << " " << storageOrder;
    }
  DoubleTensor t({2, 3});
  // For order 2 the axis may be 0, 1 or 2, so 3 and -1 are the nearest values to be refused.
  expectAssertion([&] { t.flatten(3, true); }, "flatten", "axis <= order()");
  expectAssertion([&] { t.flatten(-1, true); }, "flatten", "axis >= 0");
}
