/*
 * Multiplies a list of tile tensors as a balanced binary tree, so that n factors cost about
 * log2(n) multiplications in depth instead of n - 1.
 */
#include "math/functions/FunctionEvaluator.h"

#include "math/MathUtils.h"
#include "math/tiletensor/CTileTensor.h"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vostrine {

namespace {

/// The first power-of-two block of [start, end) times the product of the rest.
CTileTensor productOf(const std::vector<CTileTensor>& tensors, int start, int end)
{
  if (end - start == 1)
    return tensors[start];
  // Splitting at a power of two keeps the depth minimal: 7 tensors split into 4 and 3, and 5 into
  // 4 and 1.
  const int mid = start + static_cast<int>(MathUtils::roundDownToPowerOf2(end - start - 1));
  CTileTensor res = productOf(tensors, start, mid);
  if (mid + 1 == end)
    res.multiply(tensors[mid]);
  else
    res.multiply(productOf(tensors, mid, end));
  return res;
}

} // namespace

CTileTensor FunctionEvaluator::multiplyMany(const std::vector<CTileTensor>& tensors)
{
  if (tensors.empty())
    throw std::invalid_argument("FunctionEvaluator::multiplyMany: no tensors to multiply");
  CTileTensor res(tensors.front().getHeContext());
  multiplyMany(res, tensors, 0, static_cast<int>(tensors.size()));
  return res;
}

void FunctionEvaluator::multiplyMany(CTileTensor& res,
                                     const std::vector<CTileTensor>& tensors,
                                     int start,
                                     int end)
{
  // A non-empty range is what lets productOf's recursion stop at a single tensor.
  if (start < 0 || start >= end || end > static_cast<int>(tensors.size()))
    throw std::invalid_argument("FunctionEvaluator::multiplyMany: [" + std::to_string(start) +
                                ", " + std::to_string(end) +
                                ") is not a non-empty range of a list of " +
                                std::to_string(tensors.size()) + " tensors");
  // The product is complete before res is written, so res may be one of the factors.
  CTileTensor product = productOf(tensors, start, end);
  res = std::move(product);
}

} // namespace vostrine
