// The plaintext reference convolution, pooling and batch normalisation of
// DoubleTensor. Images are indexed (row, column, channel, batch), filters
// (row, column, channel, filter).

#include "math/DoubleTensor.h"

#include "hebase/utils/Assert.h"
#include "hebase/utils/parallel/ParallelUtils.h"
#include "math/MathUtils.h"
#include "math/TensorIterator.h"

#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>

namespace vostrine {

namespace {

/// The sizes of an order-4 tensor and its storage positions (dimension 0 fastest).
struct Geometry4d
{
  int rows;
  int cols;
  int channels;
  int batch;

  explicit Geometry4d(const DoubleTensor& t)
      : rows(t.getDimSize(0)),
        cols(t.getDimSize(1)),
        channels(t.getDimSize(2)),
        batch(t.getDimSize(3))
  {
  }

  // Nests the indices so that the row varies fastest and the batch slowest, matching the order of
  // data(). With rows 4, cols 5 and channels 3, pos(1, 2, 1, 0) is 1 + 4 * (2 + 5 * 1) = 29. The
  // casts keep the products out of int range limits. Nothing is checked here: an index outside its
  // dimension gives the position of another element or one past the data.
  size_t pos(int r, int c, int ch, int b) const
  {
    return static_cast<size_t>(r) +
           static_cast<size_t>(rows) *
               (static_cast<size_t>(c) +
                static_cast<size_t>(cols) *
                    (static_cast<size_t>(ch) + static_cast<size_t>(channels) * b));
  }

  // Tests the spatial indices alone; the channel and the batch must already be valid.
  bool containsPixel(int r, int c) const { return r >= 0 && r < rows && c >= 0 && c < cols; }
};

/// An output index (row, column, channel, batch) of a flat iteration number
/// that runs with the batch outermost and the column innermost.
struct OutputIndex
{
  int row;
  int col;
  int channel;
  int batch;

  // Peels off the batch, then the channel, then the row. For an output of 2 rows, 3 columns, 2
  // channels and batch 2, t = 23 gives perChannel 6 and perBatch 12, so batch 1 with 11 left,
  // channel 1, row 5 / 3 = 1 and column 2. The column can be taken from inBatch directly because
  // perChannel is a multiple of cols. Every size must be nonzero, which holds whenever there is an
  // element to visit.
  OutputIndex(long long t, const Geometry4d& out)
  {
    const long long perChannel = static_cast<long long>(out.rows) * out.cols;
    const long long perBatch = perChannel * out.channels;
    batch = static_cast<int>(t / perBatch);
    const long long inBatch = t % perBatch;
    channel = static_cast<int>(inBatch / perChannel);
    row = static_cast<int>(inBatch % perChannel / out.cols);
    col = static_cast<int>(inBatch % out.cols);
  }
};

/// Runs body(t) for every element of an output geometry and stores its
/// results in a new tensor of that shape.
template <typename Body>
DoubleTensor computeOutput(const Geometry4d& out, const Body& body)
{
  DoubleTensor result({out.rows, out.cols, out.channels, out.batch});
  double* values = result.data();
  const long long count =
      static_cast<long long>(out.rows) * out.cols * out.channels * out.batch;
  // Distinct t give distinct indices and so distinct positions, which lets the iterations write
  // without locking. It also means body must not change state that the iterations share.
  parallelFor(count, [&](long long t) {
    const OutputIndex index(t, out);
    values[out.pos(index.row, index.col, index.channel, index.batch)] = body(index);
  });
  return result;
}

/// The output size of one spatial dimension, refusing non-positive window
/// sizes and windows larger than the padded input.
int outputSize(int inputSize, int windowSize, int stride, int padBefore, int padAfter)
{
  if (windowSize <= 0)
    throw std::invalid_argument("Window size must be positive, got " +
                                std::to_string(windowSize));
  if (stride <= 0)
    throw std::invalid_argument("Stride must be positive, got " + std::to_string(stride));
  const int result =
      MathUtils::getConvolutionOutputSize(inputSize, windowSize, stride, padBefore, padAfter);
  // Summed in 64 bits so that large paddings cannot overflow int. An input of 2 without padding
  // refuses a window of 5, while padding 2 on one side and 1 on the other makes it just fit.
  if (static_cast<long long>(inputSize) + padBefore + padAfter < windowSize)
    throw std::invalid_argument("Window of size " + std::to_string(windowSize) +
                                " is larger than the padded input of size " +
                                std::to_string(static_cast<long long>(inputSize) + padBefore +
                                               padAfter));
  return result;
}

// The inputs of one convolution, gathered so that the full computation and the single-pixel one
// share the same arithmetic. It borrows the data pointers, so both tensors must outlive it and
// keep their storage. Its users first check that image and filters have the same number of
// channels, since pixel() applies one channel index to both.
struct Convolution
{
  const double* image;
  Geometry4d imageGeometry;
  const double* filters;
  Geometry4d filterGeometry;
  bool sumOverChannels;

  /// filterIndex is the channel when not summing over channels.
  double pixel(int rowStart, int colStart, int b, int filterIndex, int padLeft, int padUp) const
  {
    double sum = 0;
    for (int i = 0; i < filterGeometry.rows; ++i) {
      // rowStart counts from the top of the padded image, so padUp is taken off to get an image
      // row. With padUp 1, window row 0 at rowStart 0 lands on row -1 and is skipped, which has
      // the effect of padding with zeros.
      const int row = rowStart + i - padUp;
      if (row < 0 || row >= imageGeometry.rows)
        continue;
      for (int j = 0; j < filterGeometry.cols; ++j) {
        const int col = colStart + j - padLeft;
        if (col < 0 || col >= imageGeometry.cols)
          continue;
        if (sumOverChannels) {
          for (int k = 0; k < filterGeometry.channels; ++k)
            sum += image[imageGeometry.pos(row, col, k, b)] *
                   filters[filterGeometry.pos(i, j, k, filterIndex)];
        } else {
          // Channel filterIndex of the image meets the same channel of filter 0, so channels never
          // mix.
          sum += image[imageGeometry.pos(row, col, filterIndex, b)] *
                 filters[filterGeometry.pos(i, j, filterIndex, 0)];
        }
      }
    }
    return sum;
  }
};

// Sums or averages the window whose corner is given in image coordinates: the caller has already
// subtracted the padding, unlike for Convolution::pixel, so the starts may be negative. Pixels
// outside the image are neither summed nor counted.
double poolPixel(const double* image,
                 const Geometry4d& geometry,
                 bool average,
                 int filterRows,
                 int filterCols,
                 int rowStart,
                 int colStart,
                 int channel,
                 int b)
{
  double sum = 0;
  int count = 0;
  for (int i = 0; filterCols > 0 && i < filterRows; ++i) {
    for (int j = 0; j < filterCols; ++j) {
      if (!geometry.containsPixel(rowStart + i, colStart + j))
        continue;
      sum += image[geometry.pos(rowStart + i, colStart + j, channel, b)];
      ++count;
    }
  }
  // The divisor is the number of image pixels hit, not the window's area: a 2x2 window starting at
  // (-1, -1) covers one pixel of a larger image and returns that pixel unchanged.
  return average ? sum / count : sum;
}

// Guards the single-pixel entry points, whose channel and batch indices come straight from the
// caller and would otherwise reach pos() unchecked.
void checkIndex(int index, int size, const std::string& what)
{
  if (index < 0 || index >= size)
    throw std::out_of_range(what + " " + std::to_string(index) + " outside [0, " +
                            std::to_string(size) + ")");
}

} // namespace

// Output channel c comes from filter c when summing over channels, otherwise from image channel c.
// An image of [5,5,3,2] with filters [3,3,3,8] gives 8 channels when summing; with filters
// [3,3,3,1] and no summing it gives 3. The batch size stays 2 in both cases.
void DoubleTensor::calcConvolution(DoubleTensor& result,
                                   const DoubleTensor& filters,
                                   const std::optional<DoubleTensor>& biases,
                                   int strideRows,
                                   int strideCols,
                                   const Padding2d& padding,
                                   bool sumOverChannels) const
{
  always_assert(order() == 4);
  always_assert(filters.order() == 4);
  always_assert_msg(filters.getDimSize(2) == getDimSize(2),
                    "Expecting number of channels equal in filters and image");
  const Geometry4d image(*this);
  const Geometry4d filter(filters);
  Geometry4d out = image;
  out.rows = outputSize(image.rows, filter.rows, strideRows, padding.up, padding.down);
  out.cols = outputSize(image.cols, filter.cols, strideCols, padding.left, padding.right);
  out.channels = filter.batch;
  if (!sumOverChannels) {
    // Without summing, pixel() reads filter 0 alone, so further filters would be silently ignored.
    if (filter.batch != 1)
      throw std::invalid_argument(
          "When sumOverChannels=false only one filter is allowed. Supplied " +
          std::to_string(filter.batch));
    out.channels = image.channels;
  }
  // Biases are read by storage position, so their shape does not matter and surplus values are
  // ignored; too few would be read past the end.
  if (biases && biases->size() < out.channels)
    throw std::invalid_argument("Expecting a bias for each of the " +
                                std::to_string(out.channels) + " output channels, got " +
                                std::to_string(biases->size()));

  const Convolution convolution{data(), image, filters.data(), filter, sumOverChannels};
  const double* biasValues = biases ? biases->data() : nullptr;
  // Computed aside, so that result may be this tensor, the filters or the biases.
  DoubleTensor output = computeOutput(out, [&](const OutputIndex& index) {
    // The stride turns an output index into a window start in the padded image; pixel() removes
    // the padding itself.
    const double v = convolution.pixel(index.row * strideRows,
                                       index.col * strideCols,
                                       index.batch,
                                       index.channel,
                                       padding.left,
                                       padding.up);
    return biasValues ? v + biasValues[index.channel] : v;
  });
  result = std::move(output);
}

// One output element of the convolution, without bias. The starts are positions in the padded
// image with the stride already applied; they need no range check because pixels outside the image
// are skipped. Without summing, filterIndex names a channel and is checked against the image's
// channels.
double DoubleTensor::calcConvolutionForPixel(const DoubleTensor& filters,
                                             int rowStart,
                                             int colStart,
                                             int batchIndex,
                                             int filterIndex,
                                             int padLeft,
                                             int padUp,
                                             bool sumOverChannels) const
{
  always_assert(order() == 4);
  always_assert(filters.order() == 4);
  always_assert_msg(filters.getDimSize(2) == getDimSize(2),
                    "Expecting number of channels equal in filters and image");
  const Geometry4d image(*this);
  const Geometry4d filter(filters);
  checkIndex(batchIndex, image.batch, "Batch index");
  checkIndex(filterIndex, sumOverChannels ? filter.batch : image.channels, "Filter index");
  const Convolution convolution{data(), image, filters.data(), filter, sumOverChannels};
  return convolution.pixel(rowStart, colStart, batchIndex, filterIndex, padLeft, padUp);
}

void DoubleTensor::calcSumPooling(DoubleTensor& result,
                                  int filterRows,
                                  int filterCols,
                                  int strideRows,
                                  int strideCols,
                                  const Padding2d& padding) const
{
  calcPooling(result, false, filterRows, filterCols, strideRows, strideCols, padding);
}

void DoubleTensor::calcAveragePooling(DoubleTensor& result,
                                      int filterRows,
                                      int filterCols,
                                      int strideRows,
                                      int strideCols,
                                      const Padding2d& padding) const
{
  calcPooling(result, true, filterRows, filterCols, strideRows, strideCols, padding);
}

// Pools each channel of each batch entry separately, so only the rows and columns change size. The
// output is completed before it is assigned, which allows result to be this tensor.
void DoubleTensor::calcPooling(DoubleTensor& result,
                               bool average,
                               int filterRows,
                               int filterCols,
                               int strideRows,
                               int strideCols,
                               const Padding2d& padding) const
{
  always_assert(order() == 4);
  const Geometry4d image(*this);
  Geometry4d out = image;
  out.rows = outputSize(image.rows, filterRows, strideRows, padding.up, padding.down);
  out.cols = outputSize(image.cols, filterCols, strideCols, padding.left, padding.right);

  const double* values = data();
  DoubleTensor output = computeOutput(out, [&](const OutputIndex& index) {
    // poolPixel expects image coordinates, hence the subtraction: with stride 2 and padding.up 1,
    // output rows 0 and 1 start at image rows -1 and 1.
    return poolPixel(values,
                     image,
                     average,
                     filterRows,
                     filterCols,
                     index.row * strideRows - padding.up,
                     index.col * strideCols - padding.left,
                     index.channel,
                     index.batch);
  });
  result = std::move(output);
}

// Takes starts in image coordinates, negative ones included, whereas calcConvolutionForPixel takes
// them in the padded image. The window size is not checked; a sum over a non-positive window is 0.
double DoubleTensor::calcPoolingForPixel(bool average,
                                         int filterRows,
                                         int filterCols,
                                         int rowStart,
                                         int colStart,
                                         int channel,
                                         int batchIndex) const
{
  always_assert(order() == 4);
  const Geometry4d image(*this);
  checkIndex(channel, image.channels, "Channel");
  checkIndex(batchIndex, image.batch, "Batch index");
  return poolPixel(
      data(), image, average, filterRows, filterCols, rowStart, colStart, channel, batchIndex);
}

// Normalises in place, with the index along dim choosing the mean, variance, scale and bias. For x
// = 5, mean 3, variance 4, scale 2, bias 1 and epsilon 0 the result is (2 * 2) / 2 + 1 = 3.
// epsilon is added under the root, where it keeps a zero variance from dividing by zero.
void DoubleTensor::batchNorm(int dim,
                             const std::vector<double>& means,
                             const std::vector<double>& vars,
                             const std::vector<double>& scales,
                             const std::vector<double>& biases,
                             double epsilon)
{
  always_assert(order() > dim);
  always_assert(dim >= 0);
  const size_t numFeatures = getDimSize(dim);
  always_assert(means.size() == numFeatures);
  always_assert(vars.size() == numFeatures);
  always_assert(scales.size() == numFeatures);
  always_assert(biases.size() == numFeatures);
  // The loop below touches an element before it first calls next(), so an empty tensor has to
  // leave here.
  if (size() == 0)
    return;
  double* values = data();
  TensorIterator it(getShape(), true);
  do {
    const int c = it.getIndex(dim);
    double& x = values[it.getPos()];
    x = ((x - means[c]) * scales[c]) / std::sqrt(vars[c] + epsilon) + biases[c];
  } while (it.next());
}

// Makes a matrix by multiplying the sizes before axis into rows and the rest into columns: [2,3,4]
// becomes [2,12] at axis 1. An empty product is 1, so axis 0 gives a single row and axis order() a
// single column.
void DoubleTensor::flatten(int axis, bool storageOrder)
{
  always_assert(axis <= order());
  always_assert(axis >= 0);
  const std::vector<int> shape = getShape();
  long long rows = 1;
  long long cols = 1;
  for (int d = 0; d < order(); ++d)
    (d < axis ? rows : cols) *= shape[d];
  reshape({static_cast<int>(rows), static_cast<int>(cols)}, false, storageOrder);
}

} // namespace vostrine
