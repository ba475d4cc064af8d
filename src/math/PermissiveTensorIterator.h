#ifndef VOSTRINE_MATH_PERMISSIVETENSORITERATOR_H
#define VOSTRINE_MATH_PERMISSIVETENSORITERATOR_H

#include "math/TensorIterator.h"

namespace vostrine {

/// A TensorIterator that accepts values outside a dimension's range: it then
/// keeps its last in-range state and reports itself invalid until every
/// dimension is back in range. Resizing copies elements only while it is valid.
class PermissiveTensorIterator : public TensorIterator
{
public:
  PermissiveTensorIterator(const std::vector<int>& dims, bool firstOrder);
  ~PermissiveTensorIterator() override = default;

  void set(int dim, int value) override;
  void debugPrint(std::ostream& out) const override;
  bool isValid() const override { return numInvalidDims == 0; }

private:
  std::vector<bool> validDims;
  int numInvalidDims = 0;
};

} // namespace vostrine

#endif
