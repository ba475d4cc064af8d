/*
 * Routes convolutions, matrix products and bitwise operations on encrypted tile tensors to the
 * code that carries them out, after checking that the shapes or contexts fit. Convolution refuses
 * a diagonalized input, while matrix multiplication uses that property of the other operand to
 * choose its algorithm.
 */
#include "math/tiletensor/CTileTensor.h"

#include "hebase/HeContext.h"
#include "hebase/utils/TimerSection.h"
#include "math/tiletensor/BitwiseEvaluator.h"
#include "math/tiletensor/TTConvolution.h"
#include "math/tiletensor/TTDiagMatMul.h"

#include <stdexcept>
#include <string>

namespace vostrine {

CTileTensor CTileTensor::getConvolution(const CTileTensor& filters,
                                        const CTileTensor* biases,
                                        int strideRows,
                                        int strideCols) const
{
  if (shape.isDiagonalized())
    shape.reportError("This convolution method currently doesn't work with a diagonal shape", -1);
  return TTConvolution::getConvolution(*this, filters, biases, strideRows, strideCols);
}

CTileTensor CTileTensor::getMatrixMultiplication(const TileTensor& other, int sumDim) const
{
  // The operands trade places here, and the virtual type of other decides how the product runs.
  if (!other.getShape().isDiagonalized())
    return other.getMultiplyAndSum(*this, sumDim);
  if (sumDim != 0)
    other.getShape().reportError(
        "'other' has diagonalized shape: sumDim must be 0. Instead found " + std::to_string(sumDim),
        -1);
  CTileTensor result(*he);
  // The diagonalized operand is the matrix and this tensor is the vector.
  TTDiagMatMul(other.getShape()).computeMatrixVectorMultiplication(result, other, *this);
  return result;
}

void CTileTensor::applyBitwiseMethod(const CTileTensor& other,
                                     const BitwiseEvaluator& evaluator,
                                     BitwiseMethod method,
                                     ActionType actionType)
{
  TimerSection timer("CTileTensor::applyBitwiseMethod");
  if (method == nullptr)
    throw std::invalid_argument("applyBitwiseMethod: no method given");
  he->validateSameContext(evaluator.getHeContext());
  // The callback owns this clone through the captured pointer, so it does not depend on the
  // lifetime of the caller's evaluator.
  std::shared_ptr<const BitwiseEvaluator> copy = evaluator.clone();
  binaryOperation(other, actionType, nullptr,
                  [copy, method](CTile& tile, const Tile& otherTile) {
                    // The cast to a reference throws std::bad_cast if the other tile is not a
                    // ciphertext.
                    tile = (copy.get()->*method)(tile, dynamic_cast<const CTile&>(otherTile));
                  });
}

} // namespace vostrine
