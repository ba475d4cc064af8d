#ifndef VOSTRINE_MATH_TILETENSOR_TTCONVOLUTION_H
#define VOSTRINE_MATH_TILETENSOR_TTCONVOLUTION_H

#include <vector>

namespace vostrine {

class CTile;
class CTileTensor;
class TileTensor;

/// Two-dimensional convolution of an encrypted image with a bank of filters,
/// on tile tensors, without padding:
///   image   [a/1, b/1, n/s]          one tile per pixel, channels in the slots
///   filters [c/1, d/1, e/1, *f/s]    f >= n, one weight per tile, ciphertext or plaintext
///   biases  [1/1, 1/1, e/1, *g/s]    g >= n, optional
/// The result is [1/1, N/1, n/s] with N = outRows * outCols * e, output
/// (i, j, k) at (i * outCols + j) * e + k. Each output tile is a sum of raw
/// products, relinearized and rescaled once (one chain index), plus the bias;
/// the outputs are computed as OpenMP tasks.
class TTConvolution
{
public:
  /// biases may be null.
  static CTileTensor getConvolution(const CTileTensor& image,
                                    const TileTensor& filters,
                                    const TileTensor* biases,
                                    int strideRows,
                                    int strideCols);

  /// Every check of getConvolution, on the calling thread.
  static void validateConvolution(const CTileTensor& image,
                                  const TileTensor& filters,
                                  const TileTensor* biases,
                                  int strideRows,
                                  int strideCols);

  /// The packed result holding outputs (taken) in flat order.
  static CTileTensor buildConvolutionOutput(const CTileTensor& image,
                                            std::vector<CTile> outputs,
                                            const TileTensor& filters,
                                            const TileTensor* biases);
};

} // namespace vostrine

#endif
