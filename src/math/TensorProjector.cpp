/*
 * Maps a flat index of a full shape to the matching flat indexes in two operands that may be
 * broadcast. The constructor checks the shapes and stores a step per dimension for each operand;
 * project then splits the index into coordinates and adds them up with those steps.
 */
#include "math/TensorProjector.h"

#include <stdexcept>

namespace vostrine {

namespace {

bool fits(int operandSize, int fullSize) { return operandSize == 1 || operandSize == fullSize; }

} // namespace

TensorProjector::TensorProjector(const std::vector<int>& srcShape,
                                 const std::vector<int>& shape1,
                                 const std::vector<int>& shape2)
    : srcShape(srcShape), shape1(shape1), shape2(shape2)
{
  if (shape1.size() != srcShape.size() || shape2.size() != srcShape.size())
    throw std::invalid_argument("Internal error: mismatching sizes");
  int step1 = 1;
  int step2 = 1;
  for (size_t i = 0; i < srcShape.size(); ++i) {
    // project divides by the full sizes, so they must be positive.
    if (srcShape[i] <= 0 || !fits(shape1[i], srcShape[i]) || !fits(shape2[i], srcShape[i]))
      throw std::invalid_argument(
          "Internal error: projected tensors are incompatible with src tensor");
    steps1.push_back(step1);
    steps2.push_back(step2);
    step1 *= shape1[i];
    step2 *= shape2[i];
  }
}

void TensorProjector::project(int index, int& index1, int& index2) const
{
  index1 = 0;
  index2 = 0;
  // Once index is 0 the remaining coordinates are 0 too and add nothing, so the loop may stop
  // early.
  for (size_t i = 0; index > 0 && i < srcShape.size(); ++i) {
    const int coordinate = index % srcShape[i];
    index /= srcShape[i];
    // A broadcast dimension has only coordinate 0. With full shape {2,3} and operand {1,3}, index
    // 5 has coordinates 1 and 2; the 1 is dropped and 2 * 1 gives operand index 2.
    if (shape1[i] != 1)
      index1 += coordinate * steps1[i];
    if (shape2[i] != 1)
      index2 += coordinate * steps2[i];
  }
}

} // namespace vostrine
