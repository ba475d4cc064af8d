#ifndef VOSTRINE_MATH_TENSORPROJECTOR_H
#define VOSTRINE_MATH_TENSORPROJECTOR_H

#include <vector>

namespace vostrine {

/// Maps a flat index of a full shape onto the flat indexes of the same element
/// in two operands whose sizes are each 1 (broadcast) or the full size. Flat
/// indexes are in first order (dimension 0 fastest). Immutable, so one
/// projector may be used from many threads at once.
class TensorProjector
{
public:
  /// Throws std::invalid_argument when the shapes differ in length or an
  /// operand size is neither 1 nor the full size.
  TensorProjector(const std::vector<int>& srcShape,
                  const std::vector<int>& shape1,
                  const std::vector<int>& shape2);

  /// index must lie in [0, product of srcShape).
  void project(int index, int& index1, int& index2) const;

private:
  std::vector<int> srcShape;
  std::vector<int> shape1;
  std::vector<int> steps1;
  std::vector<int> shape2;
  std::vector<int> steps2;
};

} // namespace vostrine

#endif
